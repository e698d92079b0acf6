#!/usr/bin/env bash
# The whole system on a bundled default: builds the programs, makes a
# synthetic textured scene and a copy of it turned by 20 degrees and scaled by
# 1.2 about its centre (a known similarity), finds and describes the interest
# points of both with kestrel, matches them with mutualsearch -s, writes the
# match picture (as PNG), and counts how many matches agree with the known similarity
# within 3 pixels. Everything it writes goes to out/ (not tracked).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target kestrel mutualsearch scene

width=800 height=640 angle=20 scale=1.2 tolerance=3
mkdir -p out
build/bin/scene out/scene.pgm "$width" "$height" --seed 1
build/bin/scene out/scene-turned.pgm "$width" "$height" --seed 1 --angle "$angle" --scale "$scale"
build/bin/kestrel -q -i out/scene.pgm -o out/scene.kestrel
build/bin/kestrel -q -i out/scene-turned.pgm -o out/scene-turned.kestrel
build/bin/mutualsearch -s -k1 out/scene.kestrel -k2 out/scene-turned.kestrel \
  -im1 out/scene.pgm -im2 out/scene-turned.pgm -o out/matches.png > out/matches.txt 2>/dev/null

echo "out/scene.pgm: $(sed -n 2p out/scene.kestrel) interest points; out/scene-turned.pgm: $(sed -n 2p out/scene-turned.kestrel)"
# A point q of the scene appears at C + s R (q - C) in the turned copy, with
# C the image centre and R = [[cos a, sin a], [-sin a, cos a]].
awk -v a="$angle" -v s="$scale" -v w="$width" -v h="$height" -v tol="$tolerance" '
  FNR == 1 { file++ }
  file == 1 && FNR > 2 { x1[FNR - 3] = $1; y1[FNR - 3] = $2 }
  file == 2 && FNR > 2 { x2[FNR - 3] = $1; y2[FNR - 3] = $2 }
  file == 3 && $1 == "Matched" && $2 == "feature" {
    i = $3; j = $9; n++
    r = a * atan2(0, -1) / 180; cx = (w - 1) / 2; cy = (h - 1) / 2
    dx = x1[i] - cx; dy = y1[i] - cy
    px = cx + s * (cos(r) * dx + sin(r) * dy); py = cy + s * (-sin(r) * dx + cos(r) * dy)
    if ((px - x2[j]) ^ 2 + (py - y2[j]) ^ 2 <= tol ^ 2) good++
  }
  END {
    printf "mutualsearch -s: %d matches, %d of them (%.1f%%) within %g pixels of the known similarity\n", n, good, n ? 100 * good / n : 0, tol
  }' out/scene.kestrel out/scene-turned.kestrel out/matches.txt
echo "match picture: out/matches.png (a PNG, as its name asks; image 1 above image 2); match list: out/matches.txt"
