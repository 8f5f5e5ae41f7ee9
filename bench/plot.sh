#!/bin/sh
# Times the three stores at N = 10,000 to 1,000,000 bulletins with kovbench
# and plots time against N, one panel per workload, with gnuplot.
#
#   bench/plot.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR is a build configured with -DKOV_BENCH=ON (default build-bench);
# OUT_DIR gets scale.csv and scale.png (default bench/results).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
out=${2:-$here/results}
reps=${KOVBENCH_REPS:-3}
mkdir -p "$out"
csv=$out/scale.csv
if [ "${KOVBENCH_PLOT_ONLY:-0}" != 1 ]; then
    : > "$csv"
    for n in 10000 30000 100000 300000 1000000; do
        "$build/bin/kovbench" -n"$n" -r"$reps" --csv="$csv"
    done
fi
# One file per workload, so that gnuplot joins its points.
for w in 0 1 2 3 4 5; do
    awk -F, -v w="$w" '$2 == w' "$csv" | sort -t, -k1,1n > "$out/scale-$w.csv"
done

# scale.csv: N, workload number, then the median seconds of kov, SQLite, LMDB.
gnuplot <<GNUPLOT
set terminal pngcairo size 1400,900 font ",10"
set output "$out/scale.png"
set datafile separator ","
set logscale xy
set format x "%.0s%c"
set xlabel "bulletins (N)"
set ylabel "median time (ms)"
set key top left
set grid
set multiplot layout 2,3 title "kovbench: time against N (log-log), median of $reps runs"
titles = "'import N' 'walk forward and back' 'find 10,000 random' 'delete oldest half' 'pack (a third deleted)' 'posting cycle x1000'"
do for [w=0:5] {
    set title word(titles, w + 1)
    file = sprintf("$out/scale-%d.csv", w)
    plot file using 1:(\$3 * 1000) with linespoints lw 2 title "kov", \
         file using 1:(\$4 * 1000) with linespoints lw 2 title "SQLite", \
         file using 1:(\$5 * 1000) with linespoints lw 2 title "LMDB"
}
unset multiplot
GNUPLOT
rm -f "$out"/scale-[0-5].csv
echo "wrote $out/scale.png and $csv"
