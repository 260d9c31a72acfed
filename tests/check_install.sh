#!/usr/bin/env bash
# `cmake --install` of a build directory into a fresh prefix puts the three
# programs in <prefix>/bin, executable; the installed driftseg runs.
#   tests/check_install.sh <build-dir> <version>
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d /tmp/driftseg-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for p in driftseg driftseg-simulate driftseg-plot; do
  if [ ! -f "$prefix/bin/$p" ] || [ ! -x "$prefix/bin/$p" ]; then
    echo "not installed as an executable: $prefix/bin/$p" >&2
    exit 1
  fi
done
got=$("$prefix/bin/driftseg" --version)
if [ "$got" != "driftseg $version" ]; then
  echo "installed driftseg --version printed '$got', not 'driftseg $version'" >&2
  exit 1
fi
echo "installed: $(ls "$prefix/bin" | tr '\n' ' ')"
