#!/usr/bin/env bash
# Checks the project's habits: every C++ file formatted as .clang-format says, and no clang-tidy
# warning (the checks of .clang-tidy) in the product code: test_runner/, hardware_suite/ and
# stand_in_runners/, their unit tests aside. Exits non-zero on the first kind of difference found.
# BUILD_DIR names the build whose compile_commands.json clang-tidy reads (default BUILD-style).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=${BUILD_DIR:-BUILD-style}

echo "clang-format: checking $(git ls-files '*.cc' '*.h' | wc -l) files"
if ! git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "clang-format: the files above differ; run: git ls-files '*.cc' '*.h' | xargs clang-format -i" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DBUILD_TESTING=OFF >/dev/null
mapfile -t product < <(git ls-files 'test_runner/*.cc' 'hardware_suite/*.cc' 'stand_in_runners/*.cc' |
                       grep -v '_test\.cc$')
echo "clang-tidy: checking ${#product[@]} files"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\0' "${product[@]}" |
  xargs -0 -P2 -n4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1 || true
if grep -q -E '(warning|error):' "$log"; then
  grep -E -A3 '(warning|error):' "$log" >&2
  echo "clang-tidy: warnings above" >&2
  exit 1
fi
echo "style: clean"
