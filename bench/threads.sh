#!/usr/bin/env bash
# threads.sh: the programs with -t 2 against -t 1, side by side, and how time
# and peak memory of kestrel grow from 1 to 16 megapixels with one and two
# threads; writes the plot docs/threads.png.
#
#   bash bench/threads.sh
#
# Settings (environment):
#   BENCH_BUILD_DIR   build directory (default: <repo>/build-bench)
#   BENCH_PAIRS       pairs of runs per figure (default 11; fewer above 6 megapixels)
#   BENCH_WORK_DIR    where the generated images and point files are kept
#                     (default: <build>/threads-work)
#   BENCH_JOBS        parallel build jobs (default 2)
# Needs matplotlib for /usr/bin/python3 (Debian: python3-matplotlib).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}
pairs=${BENCH_PAIRS:-11}
work=${BENCH_WORK_DIR:-$build/threads-work}
jobs=${BENCH_JOBS:-2}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kestrel mutualsearch scene >/dev/null
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$repo/bench/threads.py" "$build/bin" "$work" "$repo/docs/threads.png" "$pairs"
