#!/usr/bin/env bash
# The measurement behind the default of -segmerge: segments and breakpoint
# recall and precision (within 2 markers) for several values, on the real
# profile of examples/ against circular binary segmentation's table, and on
# simulated profiles against the path that made them.
#
#   bench/segments.sh [build-dir] [segmerge values...]
#
# Each profile is fitted once per value with default settings (-nR as the
# simulation had); the table goes to standard output, the runs to
# <build-dir>/bench-segments/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
values=("$@")
[ ${#values[@]} -gt 0 ] || values=(0 0.8 1 1.1 1.2 1.5 2)
bin=$build/driftseg
sim=$build/driftseg-simulate
compare=$here/scripts/seg-compare
out=$build/bench-segments
rm -rf "$out"
mkdir -p "$out"

# Simulated profiles: the two of examples/, then four more (rare and frequent
# moves, low and high noise, two regimes).
cp "$here"/examples/sample1.txt "$here"/examples/sample1.truth.tsv \
   "$here"/examples/sample2.txt "$here"/examples/sample2.truth.tsv "$out"/
"$sim" --seed 41 --n 20000 --alpha 0.995,0.003,0.001,0.001 --outlier 0.01 \
  --out "$out/cn1.txt" --truth "$out/cn1.truth.tsv" >/dev/null
"$sim" --seed 42 --n 20000 --alpha 0.99,0.006,0.002,0.002 --sigma 0.5 --outlier 0.02 \
  --out "$out/cn2.txt" --truth "$out/cn2.truth.tsv" >/dev/null
"$sim" --seed 43 --n 30000 --nS 60 --smin 0 --smax 6 --nR 2 --bstay 0.999 \
  --alpha 0.995,0.003,0.001,0.001 --sigma 0.25 --out "$out/cn3.txt" --truth "$out/cn3.truth.tsv" \
  >/dev/null
"$sim" --seed 44 --n 10000 --nS 40 --smin 0 --smax 8 --out "$out/cn4.txt" \
  --truth "$out/cn4.truth.tsv" >/dev/null
cp "$here/examples/coriell-05296.txt" "$here/examples/coriell-05296.cbs.seg" "$out/"

regimes() { case $1 in sample2 | cn3) echo 2 ;; *) echo 1 ;; esac; }

printf '%-14s %-9s %s\n' profile segmerge "result (reference: CBS for the real profile, the simulated path otherwise)"
for v in "${values[@]}"; do
  for p in coriell-05296 sample1 sample2 cn1 cn2 cn3 cn4; do
    dir=$out/$p-$v
    mkdir -p "$dir"
    (cd "$out" && "$bin" -data "$p.txt" -seed 1 -nR "$(regimes "$p")" -segmerge "$v" \
       -oprefix "$p-$v/" >"$dir/log" 2>&1)
    ref=$out/$p.truth.tsv
    [ "$p" = coriell-05296 ] && ref=$out/coriell-05296.cbs.seg
    printf '%-14s %-9s %s\n' "$p" "$v" "$("$compare" "$out/$p.txt" "$ref" "$dir/$p.txt.seg")"
  done
done
