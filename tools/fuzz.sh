#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each
# over a copy of its committed corpus for the given number of seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash tools/install-deps.sh
cmake -S . -B BUILD-fuzz -DNAVO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build BUILD-fuzz -j2
for source in fuzz/*_fuzz.cc; do
  name=$(basename "$source" _fuzz.cc)
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "fuzzing $name for ${seconds}s"
  (cd "$work" && "$OLDPWD/BUILD-fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix="$OLDPWD/BUILD-fuzz/${name}-" "$work" 2>&1 | tail -n 12)
  rm -rf "$work"
done
