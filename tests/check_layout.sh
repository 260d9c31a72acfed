#!/usr/bin/env bash
# The floor check itself: the real tree passes, and a small tree with each
# kind of fault (a loose file, an include running up, passes and io including
# each other, a bare include of another folder's file) is refused line by line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
check=$here/scripts/check-layout
"$check" "$here/src"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/src/{base,model,passes,io,fit,run}
printf '#include "base/a.h"\n#include "model/m.h"\n' >"$tmp/src/passes/p.cpp"
printf '#include "fit/f.h"\n' >"$tmp/src/model/m.h"
printf '#include "passes/q.h"\n' >"$tmp/src/io/i.cpp"
printf '\n' >"$tmp/src/passes/q.h"
printf '#include "m.h"\n' >"$tmp/src/fit/f.h"
printf '\n' >"$tmp/src/base/a.h"
printf '\n' >"$tmp/src/loose.cpp"
set +e
got=$("$check" "$tmp/src")
status=$?
set -e
want='src/fit/f.h:1: includes "m.h", not a file of fit/ (write it from src/)
src/io/i.cpp:1: includes "passes/q.h": passes/ is beside it, and io/ may include only its own folder and lower floors
src/loose.cpp: a source file outside the stage folders (base, model, passes, io, fit, run)
src/model/m.h:1: includes "fit/f.h": fit/ is above it, and model/ may include only its own folder and lower floors'
if [ "$status" -ne 1 ] || [ "$(sort <<<"$got")" != "$(sort <<<"$want")" ]; then
  echo "check-layout gave status $status and:"
  echo "$got"
  exit 1
fi
echo "check-layout: the tree keeps its floors, and the faults of the fixture are found"
