// match_picture.h: drawing the match picture on Images (image.h); the public
// form is kestrel/picture.h.
//
// Conventions
//   - The picture stacks image 1 (rows 0 .. h1-1) above image 2 (rows
//     h1 .. h1+h2-1), both from column 0; it is max(w1, w2) wide. Pixels
//     that neither image covers are black (0.0). Lines and crosses are drawn
//     with ink kInk (white), overwriting what was there.
//   - Positions become pixels by truncation toward 0 (pixelOf).
#ifndef KESTREL_MATCH_PICTURE_H
#define KESTREL_MATCH_PICTURE_H

#include <memory>
#include <vector>

#include "image.h"
#include "ipoint.h"

// Arm length of the crosses drawn on interest points.
constexpr int kCrossRadius = 5;
// Value of every pixel a line or a cross touches.
constexpr double kInk = 1.0;
// Farther than any picture; keeps the line arithmetic in range.
constexpr int kPixelLimit = 1 << 28;

// --- processing ---
void drawLine(kestrel::Image* picture, int x0, int y0, int x1, int y1);   // integer line, clipped; the end further along the major axis is left out
void drawCross(kestrel::Image* picture, int x, int y, int r);             // pixels (x+k, y), then (x, y+k), k = -r .. r, those inside the picture
int pixelOf(double position);                                               // truncation toward 0, clamped to +-kPixelLimit (NaN: -kPixelLimit)

// --- construction ---
std::unique_ptr<kestrel::Image> composeMatchPicture(kestrel::Image* image1, kestrel::Image* image2,
                                                    const std::vector<kestrel::Ipoint>& pts1,
                                                    const std::vector<kestrel::Ipoint>& pts2,
                                                    const std::vector<int>& matches, bool crosses);

#endif
