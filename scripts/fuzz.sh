#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz, one after the other, each for a bounded
# time, starting from the seed corpus kept in the repo.
#
#   scripts/fuzz.sh [-t SECONDS] [-b BUILD_DIR] [TARGET...]
#
#   -t  time per target in seconds (default 60, or $KESTREL_FUZZ_SECONDS)
#   -b  build directory of the clang fuzz build (default build-fuzz); it is
#       configured and built here when needed
#   TARGET  names such as pgm_reader or boxsearch_options (default: all)
#
# What a target learns is kept in BUILD_DIR/fuzz-work/TARGET/corpus, so that
# later runs go on from there; the repo's corpus is only read. An input that
# crashes a target is left in BUILD_DIR/fuzz-work/TARGET/ as crash-*, leak-*,
# timeout-* or oom-*; keep it under tests/fuzz/regressions/TARGET/ once the
# fault is fixed. The exit status is 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KESTREL_FUZZ_SECONDS:-60}
build=build-fuzz
while getopts "t:b:" flag; do
  case $flag in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-b BUILD_DIR] [TARGET...]" >&2; exit 1 ;;
  esac
done
shift $((OPTIND - 1))

readers=(pgm_reader png_reader jpeg_reader tiff_reader point_reader region_reader matrix_reader)
scans=(kestrel_options mutualsearch_options boxsearch_options stripsearch_options
       stripsearch-limits_options coversearch_options epipolarsearch_options)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${readers[@]}" "${scans[@]}")

bash scripts/setup.sh
# clang and its fuzzer runtime (Debian: clang, libclang-rt-dev).
if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-dev
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DKESTREL_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

found=0
for target in "${targets[@]}"; do
  case " ${readers[*]} " in
    *" $target "*) max_len=4096 ;;   # headers and a little data
    *) max_len=512 ;;                # a command line
  esac
  # Absolute paths: the command-line targets work in a directory of their own.
  work="$(cd "$build" && pwd)/fuzz-work/$target"
  mkdir -p "$work/corpus"
  seeds=("$PWD/tests/fuzz/corpus/$target")
  [ -d "$PWD/tests/fuzz/regressions/$target" ] && seeds+=("$PWD/tests/fuzz/regressions/$target")
  before=$(ls "$work" | grep -cE '^(crash|leak|timeout|oom)-' || true)
  start=$(date +%s)
  # -timeout: one input running that long is a hang; -rss_limit_mb also
  # bounds every single allocation.
  "$build/bin/fuzz_$target" "$work/corpus" "${seeds[@]}" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$work/" -print_final_stats=1 </dev/null >"$work/log" 2>&1 || true
  after=$(ls "$work" | grep -cE '^(crash|leak|timeout|oom)-' || true)
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -Eo '[0-9]+$' || echo '?')
  if [ "$after" -gt "$before" ]; then
    found=1
    echo "$target: $(( $(date +%s) - start )) s, $runs runs, FINDING (see $work/log)"
  else
    echo "$target: $(( $(date +%s) - start )) s, $runs runs, nothing found"
  fi
done
exit $found
