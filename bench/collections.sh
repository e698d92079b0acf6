#!/usr/bin/env bash
# collections.sh: what python3 -m kestrel extract / match cost on a
# collection, serially and on local Dask clusters.
#
#   bash bench/collections.sh [BUILD_DIR]
#
# Uses the build's scene program and Python package (build/ by default; the
# targets scene and _kestrel must be built). Generates IMAGES (100) scenes of
# 1150 x 870 (about 1 megapixel, seeds 1..IMAGES), then prints:
#   - extract of all of them with --workers 1 and --workers 2, RUNS (2)
#     times each, alternated (each run on a fresh features file): wall
#     times, images per second, and the ratio of the medians (2 workers over
#     1). The times include starting the cluster; the fixed cost is shown
#     as a run that finds everything done (starting the cluster, checking
#     the file).
#   - match --pairs exhaustive of the first PAIR_IMAGES (30) images
#     (435 pairs), serially and with --workers 2: wall time, pairs per
#     second.
#   - the load average before and after: the machine may be shared, and
#     other work running at the same time slows every figure.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
python=${KESTREL_PYTHON:-/usr/bin/python3}
images=${IMAGES:-100}
pair_images=${PAIR_IMAGES:-30}
runs=${RUNS:-2}
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/images" "$work/some"
for k in $(seq 1 "$images"); do
  name=$(printf 'scene%03d.pgm' "$k")
  "$build/bin/scene" "$work/images/$name" 1150 870 --seed "$k"
  [ "$k" -le "$pair_images" ] && ln -s "$work/images/$name" "$work/some/$name"
done

# seconds COMMAND...: runs it, prints its wall time in seconds; status 0 or 1
# (some images failed) is accepted.
seconds() {
  local start end status=0
  start=$(date +%s.%N)
  "$@" 2>"$work/stderr" || status=$?
  end=$(date +%s.%N)
  if [ "$status" -gt 1 ]; then cat "$work/stderr" >&2; exit 1; fi
  echo "$end - $start" | bc
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
echo "extract: $images images of 1150 x 870"
: >"$work/t1"; : >"$work/t2"
for run in $(seq 1 "$runs"); do
  for workers in 1 2; do
    rm -f "$work/features.h5"
    t=$(seconds "$python" -m kestrel extract "$work/images" --output "$work/features.h5" --workers "$workers")
    echo "$t" >>"$work/t$workers"
    printf '  run %d, --workers %d: %6.1f s, %5.2f images/s\n' "$run" "$workers" "$t" "$(echo "$images / $t" | bc -l)"
  done
done
t1=$(median <"$work/t1"); t2=$(median <"$work/t2")
printf '  median --workers 1: %.1f s (%.2f images/s); --workers 2: %.1f s (%.2f images/s); ratio %.2f\n' \
  "$t1" "$(echo "$images / $t1" | bc -l)" "$t2" "$(echo "$images / $t2" | bc -l)" "$(echo "$t2 / $t1" | bc -l)"
t=$(seconds "$python" -m kestrel extract "$work/images" --output "$work/features.h5" --workers 2)
printf '  a run with everything done, --workers 2: %.1f s\n' "$t"
t=$(seconds "$python" -m kestrel extract "$work/images" --output "$work/features.h5")
printf '  a run with everything done, serial: %.1f s\n' "$t"

pairs=$((pair_images * (pair_images - 1) / 2))
"$python" -m kestrel extract "$work/some" --output "$work/some.h5"
echo "match --pairs exhaustive: $pair_images images, $pairs pairs"
for workers in 0 2; do
  rm -f "$work/matches.h5"
  if [ "$workers" = 0 ]; then
    t=$(seconds "$python" -m kestrel match "$work/some.h5" --pairs exhaustive --output "$work/matches.h5")
    label=serial
  else
    t=$(seconds "$python" -m kestrel match "$work/some.h5" --pairs exhaustive --output "$work/matches.h5" \
          --workers "$workers")
    label="--workers $workers"
  fi
  printf '  %s: %.1f s, %.1f pairs/s\n' "$label" "$t" "$(echo "$pairs / $t" | bc -l)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
