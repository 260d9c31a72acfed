#!/usr/bin/env bash
# The measurement behind the default of -segmerge: segments and breakpoint
# recall and precision (within 2 markers) for several values, on the two real
# profiles of examples/ against circular binary segmentation's tables, and on
# simulated profiles against the path that made them.
#
#   bench/segments.sh [build-dir] [segmerge values...]
#
# Each profile is fitted once per value with default settings (-nR as the
# simulation had); one line per profile and value goes to standard output,
# then per value the simulated profiles pooled (breakpoints found over all
# true ones, true over all found); the runs go to <build-dir>/bench-segments/.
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

# Simulated profiles: the two of examples/, then ten more: rare and frequent
# moves, one and two regimes, with drifts and without, noise from 0.15 to
# 0.8, and two on a grid of copy ratios (0.4 to 1.8, noise 0.06, no
# covariate), with and without drifts.
cp "$here"/examples/sample1.txt "$here"/examples/sample1.truth.tsv \
   "$here"/examples/sample2.txt "$here"/examples/sample2.truth.tsv "$out"/
simulate() {
  local name=$1
  shift
  "$sim" "$@" --out "$out/$name.txt" --truth "$out/$name.truth.tsv" >/dev/null
}
simulate cn1 --seed 41 --n 20000 --alpha 0.995,0.003,0.001,0.001 --outlier 0.01
simulate cn2 --seed 42 --n 20000 --alpha 0.99,0.006,0.002,0.002 --sigma 0.5 --outlier 0.02
simulate cn3 --seed 43 --n 30000 --nS 60 --smin 0 --smax 6 --nR 2 --bstay 0.999 \
  --alpha 0.995,0.003,0.001,0.001 --sigma 0.25
simulate cn4 --seed 44 --n 10000 --nS 40 --smin 0 --smax 8
simulate nodrift1 --seed 51 --n 20000 --alpha 0.995,0.005,0,0 --outlier 0.01
simulate nodrift2 --seed 52 --n 20000 --nR 2 --bstay 0.999 --alpha 0.997,0.003,0,0 --sigma 0.4
simulate lownoise --seed 53 --n 20000 --alpha 0.99,0.004,0.003,0.003 --sigma 0.15 --outlier 0.01
simulate highnoise --seed 54 --n 20000 --alpha 0.99,0.004,0.003,0.003 --sigma 0.8 --outlier 0.01
simulate ratios --seed 55 --n 20000 --nS 60 --smin 0.4 --smax 1.8 --alpha 0.996,0.004,0,0 \
  --sigma 0.06 --rho 0 --rxsd 0 --outlier 0.005
simulate ratiodrift --seed 56 --n 20000 --nS 60 --smin 0.4 --smax 1.8 \
  --alpha 0.994,0.003,0.0015,0.0015 --sigma 0.06 --rho 0 --rxsd 0 --outlier 0.005
simulated=(sample1 sample2 cn1 cn2 cn3 cn4 nodrift1 nodrift2 lownoise highnoise ratios ratiodrift)
real=(coriell-05296 coriell-13330)
for p in "${real[@]}"; do cp "$here/examples/$p.txt" "$here/examples/$p.cbs.seg" "$out/"; done

regimes() { case $1 in sample2 | cn3 | nodrift2) echo 2 ;; *) echo 1 ;; esac; }

printf '%-14s %-9s %s\n' profile segmerge "result (reference: CBS for the real profiles, the simulated path otherwise)"
for v in "${values[@]}"; do
  pooled=""
  for p in "${real[@]}" "${simulated[@]}"; do
    dir=$out/$p-$v
    mkdir -p "$dir"
    (cd "$out" && "$bin" -data "$p.txt" -seed 1 -nR "$(regimes "$p")" -segmerge "$v" \
       -oprefix "$p-$v/" >"$dir/log" 2>&1)
    ref=$out/$p.truth.tsv
    [ -f "$ref" ] || ref=$out/$p.cbs.seg
    line=$("$compare" "$out/$p.txt" "$ref" "$dir/$p.txt.seg")
    printf '%-14s %-9s %s\n' "$p" "$v" "$line"
    [ -f "$out/$p.truth.tsv" ] && pooled+="$line"$'\n'
  done
  # "... recall 0.939 (31/33)  precision 0.423 (30/71)": sum the counts.
  printf '%s' "$pooled" | tr '()/' '   ' | awk -v v="$v" '
    { for (i = 1; i <= NF; ++i) {
        if ($i == "recall") { rf += $(i + 2); rt += $(i + 3) }
        if ($i == "precision") { pf += $(i + 2); pt += $(i + 3) } } }
    END { printf "%-14s %-9s recall %.3f (%d/%d)  precision %.3f (%d/%d)\n", "simulated", v,
          rf / rt, rf, rt, pf / pt, pf, pt }'
done
