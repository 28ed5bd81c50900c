#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those that are missing, and
# the packages named as arguments (CI adds bazel-bootstrap and bazel-platforms, for the tests that
# run the suite under Bazel, and slurm-wlm and munge, for those that run it on a Slurm cluster of
# their own; without them those tests skip).
set -euo pipefail

packages=(cmake make g++ clang libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
          ncurses-bin ncurses-term libxml2-utils libxml2-dev jq python3 python3-junitparser
          libdw-dev libelf-dev zlib1g-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
