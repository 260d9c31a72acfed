#!/usr/bin/env bash
# A build configured with -DBUILD_TESTING=OFF needs no GoogleTest (it is
# hidden from CMake here) and builds the program; it has no test targets.
#   tests/check_build_without_tests.sh <source-dir> <c++ compiler>
set -euo pipefail
src=$1
cxx=$2
dir=$(mktemp -d /tmp/driftseg-notests-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log" >&2; exit 1; }
if cmake --build "$dir" --target help | grep -q 'test_'; then
  echo "a build without tests still has test targets" >&2
  exit 1
fi
cmake --build "$dir" -j 4 --target driftseg >"$dir/build.log" 2>&1 || { tail -n 30 "$dir/build.log" >&2; exit 1; }
"$dir/driftseg" --version
