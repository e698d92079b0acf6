#!/usr/bin/env bash
# run.sh: builds the programs and benchmarks in release mode and prints one
# table (Markdown) of what they cost.
#
#   bash bench/run.sh [IMAGE1.pgm IMAGE2.pgm]
#
# Without arguments the two images are a generated pair: an 800 x 640 scene
# and the same scene turned by 12 degrees and scaled by 1.15.
#
# Rows of the table:
#   - kestrel with default options on each image, and mutualsearch -s on the
#     two point files so made: median wall time and median CPU time (user +
#     system) over BENCH_RUNS runs, peak resident memory (the largest of the
#     runs; both from wait4, by bench_runstat), and the instruction count under callgrind
#     (one run; for kestrel on image 1 and for mutualsearch).
#     The mutualsearch run is also measured with its match picture (-im1,
#     -im2, -o) and listing every distance (-d), without instruction counts.
#   - the cost of reading the two point files as mutualsearch does at its
#     start, timed inside fresh processes (bench_stages --points, thread CPU
#     time, median over BENCH_RUNS processes), and its share of the
#     mutualsearch -s run's CPU time (and of that run with its picture); the
#     same reading taken apart (bench_stages --points-apart): the files'
#     bytes alone, and the scan of their text alone; and the start-up of
#     mutualsearch alone (a run on two empty point files).
#   - kestrel on generated images of about 1, 4 and 16 megapixels (fewer runs
#     for the largest, BENCH_RUNS_LARGE), to show how time and memory grow.
#   - the stages of kestrel on image 1, timed inside one process by
#     bench_stages (wall and thread CPU time, medians), and the share of
#     writing the point file in them.
#   - the kernels (bench_kernels, Google Benchmark, on image 1), CPU time per
#     item (Google Benchmark's items per second, which count CPU time).
#
# Settings (environment):
#   BENCH_BUILD_DIR   build directory (default: <repo>/build-bench)
#   BENCH_RUNS        runs per program measurement (default 11)
#   BENCH_RUNS_LARGE  runs for the 16-megapixel image (default 5)
#   BENCH_JOBS        parallel build jobs (default 2)
#   BENCH_NO_CALLGRIND=1  leaves out the instruction counts
#
# Missing tools (cmake, g++, Google Benchmark, valgrind) are
# installed with apt-get when running as root; otherwise the script says
# which are missing and stops.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}
runs=${BENCH_RUNS:-11}
runs_large=${BENCH_RUNS_LARGE:-5}
jobs=${BENCH_JOBS:-2}

if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  echo "usage: bash bench/run.sh [IMAGE1.pgm IMAGE2.pgm]" >&2
  exit 2
fi

# --- tools ---
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if [ "${BENCH_NO_CALLGRIND:-0}" != 1 ]; then command -v valgrind >/dev/null 2>&1 || missing+=(valgrind); fi
if command -v dpkg-query >/dev/null 2>&1; then
  dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" || missing+=(libbenchmark-dev)
fi
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${missing[*]}" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  else
    echo "missing: ${missing[*]} (run as root to install them with apt-get)" >&2
    exit 1
  fi
fi

# --- build ---
echo "building in $build ..." >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_BENCH=ON -DKESTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kestrel mutualsearch scene bench_stages bench_kernels bench_runstat >/dev/null
bin=$build/bin

work=$(mktemp -d /tmp/kestrel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

if [ $# -eq 2 ]; then
  img1=$(realpath "$1")
  img2=$(realpath "$2")
else
  "$bin/scene" "$work/scene1.pgm" 800 640 --seed 1
  "$bin/scene" "$work/scene2.pgm" 800 640 --seed 1 --angle 12 --scale 1.15
  img1=$work/scene1.pgm
  img2=$work/scene2.pgm
fi

# --- measuring ---
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }

# The width x height of a PGM file, from its header.
pgm_size() { head -c 200 "$1" | LC_ALL=C sed 's/#.*//' | LC_ALL=C tr -s ' \t\r\n' '\n' | LC_ALL=C grep -a -v '^$' | sed -n '2p;3p' | paste -sd 'x'; }

# measure RUNS COMMAND...: runs the command RUNS times (output discarded,
# by bench_runstat) and sets wall_ms and cpu_ms (medians; CPU = user +
# system, in microseconds from wait4), mem_mb (largest peak resident set) and
# status (of the last run). A status other than 0 stops the script unless
# BENCH_ALLOW_FAILURE=1.
measure() {
  local n=$1
  shift
  read -r wall_ms cpu_ms mem_mb status < <("$bin/bench_runstat" "$n" "$@")
  if [ "$status" != 0 ] && [ "${BENCH_ALLOW_FAILURE:-0}" != 1 ]; then
    echo "failed (status $status): $*" >&2
    exit 1
  fi
}

# instructions COMMAND...: the instruction count callgrind collects for one run.
instructions() {
  if [ "${BENCH_NO_CALLGRIND:-0}" = 1 ]; then
    echo "-"
    return
  fi
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>"$work/callgrind.log"
  grep -o 'Collected : [0-9]*' "$work/callgrind.log" | awk '{ print $3 }' | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'
}

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 | $7 |"); }
fmt_ms() { awk -v v="$1" 'BEGIN { printf (v < 10 ? "%.2f ms" : "%.0f ms"), v }'; }
fmt_mb() { awk -v v="$1" 'BEGIN { printf "%.1f MB", v }'; }

name1=$(basename "$img1")
name2=$(basename "$img2")

# --- the programs on the two images ---
for pair in "1:$img1:$name1" "2:$img2:$name2"; do
  IFS=: read -r k img name <<<"$pair"
  echo "kestrel on $name ..." >&2
  measure "$runs" "$bin/kestrel" -q -i "$img" -o "$work/points$k.kestrel"
  count=$(sed -n 2p "$work/points$k.kestrel")
  ins="-"
  if [ "$k" = 1 ]; then ins=$(instructions "$bin/kestrel" -q -i "$img" -o "$work/callgrind.kestrel"); fi
  row "kestrel (defaults)" "$name, $(pgm_size "$img"), $count points" "$runs" "$(fmt_ms "$wall_ms")" "$(fmt_ms "$cpu_ms")" "$(fmt_mb "$mem_mb")" "$ins"
done

echo "mutualsearch -s ..." >&2
measure "$runs" "$bin/mutualsearch" -s -k1 "$work/points1.kestrel" -k2 "$work/points2.kestrel"
matched=$("$bin/mutualsearch" -s -k1 "$work/points1.kestrel" -k2 "$work/points2.kestrel" 2>/dev/null | tail -n 1 | tr -dc '0-9')
ins=$(instructions "$bin/mutualsearch" -s -k1 "$work/points1.kestrel" -k2 "$work/points2.kestrel")
row "mutualsearch -s" "points of $name1 and $name2, $matched matches" "$runs" "$(fmt_ms "$wall_ms")" "$(fmt_ms "$cpu_ms")" "$(fmt_mb "$mem_mb")" "$ins"
match_cpu=$cpu_ms
# The same with its match picture, as the usage line runs it: both images
# read, the picture composed, drawn and written.
measure "$runs" "$bin/mutualsearch" -s -k1 "$work/points1.kestrel" -k2 "$work/points2.kestrel" \
  -im1 "$img1" -im2 "$img2" -o "$work/matches.pgm"
picture_cpu=$cpu_ms
row "mutualsearch -s, with its match picture" "the same, with $name1 and $name2 drawn into one $(pgm_size "$work/matches.pgm") picture" "$runs" "$(fmt_ms "$wall_ms")" "$(fmt_ms "$cpu_ms")" "$(fmt_mb "$mem_mb")" "-"
# Every distance listed (-d): one line per pair of points.
measure "$runs" "$bin/mutualsearch" -d -k1 "$work/points1.kestrel" -k2 "$work/points2.kestrel"
pairs=$(echo $(( $(sed -n 2p "$work/points1.kestrel") * $(sed -n 2p "$work/points2.kestrel") )) | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')
row "mutualsearch -d" "points of $name1 and $name2, $pairs distances listed" "$runs" "$(fmt_ms "$wall_ms")" "$(fmt_ms "$cpu_ms")" "$(fmt_mb "$mem_mb")" "-"

# The start-up of mutualsearch alone: a run on two empty point files reads
# them and stops (with the usage text, status 1).
echo "reading the point files ..." >&2
printf '%s\n0\n' "$(sed -n 1p "$work/points1.kestrel")" >"$work/empty.kestrel"
BENCH_ALLOW_FAILURE=1 measure "$runs" "$bin/mutualsearch" -s -k1 "$work/empty.kestrel" -k2 "$work/empty.kestrel"
start_cpu=$cpu_ms
# Reading both point files as mutualsearch does, once per fresh process.
for ((r = 0; r < runs; r++)); do
  "$bin/bench_stages" --points "$work/points1.kestrel" "$work/points2.kestrel"
done >"$work/reads"
reading=$(awk '$1 == "points-read" { print $3 }' "$work/reads" | sort -g |
  awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
share=$(awk -v r="$reading" -v m="$match_cpu" 'BEGIN { printf("%.0f%%", (m > 0 ? 100 * r / m : 0)) }')
picture_share=$(awk -v r="$reading" -v m="$picture_cpu" 'BEGIN { printf("%.0f%%", (m > 0 ? 100 * r / m : 0)) }')
# The same reading taken apart: the files' bytes alone, and the scan of
# their text alone (read into memory beforehand), each process fresh.
for ((r = 0; r < runs; r++)); do
  "$bin/bench_stages" --points-apart "$work/points1.kestrel" "$work/points2.kestrel"
done >"$work/apart"
median_of() {
  awk -v key="$1" '$1 == key { print $3 }' "$work/apart" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
copying=$(median_of points-copy)
scanning=$(median_of points-scan)
row "mutualsearch: start-up alone (two empty point files)" "-" "$runs" "-" "$(fmt_ms "$start_cpu")" "-" "-"
row "mutualsearch: reading both point files (inside a fresh process each run)" "points of $name1 and $name2: $share of the mutualsearch -s CPU time ($picture_share with its match picture)" "$runs" "-" "$(fmt_ms "$reading")" "-" "-"
row "mutualsearch: reading both point files, their bytes alone (opened and read in the reader's pieces, inside a fresh process each run)" "points of $name1 and $name2" "$runs" "-" "$(fmt_ms "$copying")" "-" "-"
row "mutualsearch: reading both point files, the scan of their text alone (read into memory beforehand, inside a fresh process each run)" "points of $name1 and $name2" "$runs" "-" "$(fmt_ms "$scanning")" "-" "-"

# --- growth with image size ---
for size in "1155 866 $runs" "2310 1732 $runs" "4620 3464 $runs_large"; do
  read -r w h n <<<"$size"
  echo "kestrel on a generated ${w}x${h} image ..." >&2
  "$bin/scene" "$work/big.pgm" "$w" "$h" --seed 3
  measure "$n" "$bin/kestrel" -q -i "$work/big.pgm" -o "$work/big.kestrel"
  count=$(sed -n 2p "$work/big.kestrel")
  mp=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.1f", w * h / 1e6 }')
  row "kestrel (defaults)" "generated ${w}x${h} (${mp} MP), $count points" "$n" "$(fmt_ms "$wall_ms")" "$(fmt_ms "$cpu_ms")" "$(fmt_mb "$mem_mb")" "-"
  rm -f "$work/big.pgm" "$work/big.kestrel"
done

# --- stages of kestrel ---
echo "stages of kestrel on $name1 ..." >&2
"$bin/bench_stages" "$img1" "$runs" >"$work/stages"
stage_name() {
  case $1 in
    read) echo "reading the image (not in kestrel's own time)" ;;
    integral) echo "integral image" ;;
    detect) echo "response maps + extremum search" ;;
    setup) echo "descriptor engine set-up" ;;
    orientation) echo "orientation, all points" ;;
    descriptor) echo "descriptors, all points" ;;
    collect) echo "gathering the points into the returned features" ;;
    write) echo "writing the point file" ;;
  esac
}
while read -r stage wall cpu; do
  [ "$stage" = "#" ] && continue
  [ "$stage" = "points" ] && continue
  row "kestrel stage: $(stage_name "$stage")" "$name1" "$runs" "$(fmt_ms "$wall")" "$(fmt_ms "$cpu")" "-" "-"
done <"$work/stages"
write_share=$(awk '$1 == "write" { w = $3 } $1 != "#" && $1 != "points" && $1 != "read" { t += $3 } END { printf("%.0f%%", (t > 0 ? 100 * w / t : 0)) }' "$work/stages")
row "kestrel: writing the point file, share of kestrel's own stages (all but reading the image)" "$name1" "$runs" "-" "$write_share" "-" "-"

# --- kernels ---
echo "kernels ..." >&2
"$bin/bench_kernels" --image="$img1" --benchmark_format=csv 2>/dev/null >"$work/kernels.csv"
kernel_name() {
  case $1 in
    BM_Hessian) echo "Image::getHessian, 9x9 filter" ;;
    BM_IntegralImage/0) echo "integral image build" ;;
    BM_IntegralImage/1) echo "integral image build, doubled" ;;
    BM_Orientation) echo "assignOrientation" ;;
    BM_Angles/0) echo "angles of directions, the library's atan2 one call at a time" ;;
    BM_Angles/1) echo "angles of directions, directionAngles (four or eight at a time)" ;;
    BM_Descriptor) echo "Kestrel::makeDescriptor, 64 values" ;;
    BM_DistSquare/0) echo "distSquare, 64 values" ;;
    BM_DistSquare/1) echo "distSquare, 64 values, bounded" ;;
    BM_WritePoints) echo "writing a point file (writeIpoints)" ;;
    BM_ReadPoints) echo "reading a point file from its text (readIpoints, as the programs do)" ;;
    BM_ReadPointsFromStream) echo "reading a point file from a stream (readIpoints)" ;;
    *) echo "$1" ;;
  esac
}
kernel_unit() {
  case $1 in
    BM_IntegralImage*) echo "image" ;;
    BM_Hessian) echo "call" ;;
    BM_DistSquare*) echo "distance" ;;
    BM_Angles*) echo "angle" ;;
    *) echo "point" ;;
  esac
}
# CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,...
points_in_scene=$(grep -o '[0-9]* points' "$work/kernels.csv" | head -n 1 || true)
while IFS= read -r line; do
  name=$(printf '%s' "$line" | cut -d, -f1 | tr -d '"')
  items=$(printf '%s' "$line" | cut -d, -f7)
  [ -n "$items" ] || continue
  per=$(awk -v ips="$items" 'BEGIN { ns = 1e9 / ips; if (ns >= 1e6) printf "%.2f ms", ns / 1e6; else if (ns >= 1e3) printf "%.2f us", ns / 1e3; else printf "%.1f ns", ns }')
  case $name in
    BM_Hessian*|BM_IntegralImage*) input=$name1 ;;
    BM_DistSquare*) input="descriptors of $name1, 256 x 256 pairs" ;;
    BM_Angles*) input="256 directions, normally distributed components" ;;
    *) input="$name1, $points_in_scene" ;;
  esac
  row "kernel: $(kernel_name "$name")" "$input" "-" "-" "$per per $(kernel_unit "$name")" "-" "-"
done < <(grep '^"BM_' "$work/kernels.csv")

# --- the table ---
echo "| Measurement | Input | Runs | Median wall | Median CPU | Peak memory | Instructions (callgrind) |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
