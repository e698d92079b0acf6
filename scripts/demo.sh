#!/usr/bin/env bash
# Builds the programs, makes a synthetic scene and finds its interest points.
# Everything it writes goes to out/ (not tracked).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target kestrel scene
mkdir -p out
build/bin/scene out/scene.pgm 800 640 --seed 1
build/bin/kestrel -i out/scene.pgm -o out/scene.kestrel
points=$(sed -n 2p out/scene.kestrel)
length=$(($(sed -n 1p out/scene.kestrel) - 1))
echo "out/scene.pgm (800 x 640): ${points} interest points with ${length}-value descriptors in out/scene.kestrel"
