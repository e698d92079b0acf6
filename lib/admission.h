// admission.h: the tests that limit which pairs of points a constrained
// search compares: search boxes, search strips and epipolar bands.
//
// Conventions
//   - Positions are x = column and y = row in pixels, origin top-left.
//   - A region is a row of values (a RegionRows row, match.h, or the
//     descriptor of a region file's record); region k of image 1 describes
//     where the partner of image-1 point k may lie, in image-2 pixel
//     coordinates, and conversely.
//   - Box, the first kBoxValues values:
//       [0] xmin  [1] xmax  [2] ymin  [3] ymax
//     (x, y) is inside when xmin <= x <= xmax and ymin <= y <= ymax.
//   - Strip, the first kStripValues values:
//       [0] dirX [1] dirY        direction along the strip
//       [2] normalX [3] normalY  direction across the strip
//       [4] originX [5] originY  start point of the strip
//       [6] length               extent along, from the start point
//       [7] halfWidth            extent to either side of the centre line
//     With (dx, dy) = (x - originX, y - originY), the point is inside when
//     across = (normalX*dx) + (normalY*dy), rounded to single precision, lies
//     in [-halfWidth, halfWidth] (compared in double), and along =
//     (dirX*dx) + (dirY*dy), rounded to single precision, satisfies
//     0 <= along (in single precision) and along <= length (in double).
//     Directions are not normalised: extents are in their units.
//   - All comparisons are inclusive; a NaN on either side makes a comparison
//     fail, so the point is outside.
//   - A pair (p of image 1, q of image 2) is admitted when q lies in the
//     region of p or, failing that, p lies in the region of q.
//   - Epipolar: F is a fundamental matrix of kMatrixValues doubles,
//     row-major. The line of an image-1 point p is l[k] = ((F[3k] p.x) +
//     (F[3k+1] p.y)) + F[3k+2]; an image-2 point q is admitted when the
//     residual ((l[0] q.x) + (l[1] q.y)) + l[2] lies in [-kEpipolarBound,
//     kEpipolarBound]. The residual is not normalised; all zeros admit all.
//   - The tests read their values without checking their count.
#ifndef KESTREL_ADMISSION_H
#define KESTREL_ADMISSION_H

#include <cstddef>

#include "ipoint.h"
#include <kestrel/match.h>

namespace kestrel {

// Values a box and a strip carry.
constexpr int kBoxValues = 4;
constexpr int kStripValues = 8;
// Half width of the band around an epipolar line, in residual units.
constexpr double kEpipolarBound = 0.5;
// Ratio of the ambiguity test of the mutual epipolar search.
constexpr double kEpipolarRatio = 0.8;
// Number of coefficients of a fundamental matrix.
constexpr int kMatrixValues = 9;

// --- access ---
inline const double* regionRow(const RegionRows& rows, std::size_t k) { return rows.data + k * rows.stride; }

// --- region tests ---
// Defined here, so that the pair loops that run them for every pair of
// equal laplace can inline them.
inline bool insideBox(double x, double y, const double* v) {
  return v[0] <= x && x <= v[1] && v[2] <= y && y <= v[3];
}

inline bool insideStrip(double x, double y, const double* v) {
  const double dx = x - v[4];
  const double dy = y - v[5];
  const float across = static_cast<float>((v[2] * dx) + (v[3] * dy));
  const double halfWidth = v[7];
  if (!(-halfWidth <= static_cast<double>(across) && static_cast<double>(across) <= halfWidth)) return false;
  const float along = static_cast<float>((v[0] * dx) + (v[1] * dy));
  return 0.0f <= along && static_cast<double>(along) <= v[6];
}

// q in the box of p, or p in the box of q
inline bool RoughConstrainCheck(const Ipoint& p, const Ipoint& q, const double* boxP, const double* boxQ) {
  return insideBox(q.x, q.y, boxP) || insideBox(p.x, p.y, boxQ);
}

// q in the strip of p, or p in the strip of q
inline bool ConstrainCheck(const Ipoint& p, const Ipoint& q, const double* stripP, const double* stripQ) {
  return insideStrip(q.x, q.y, stripP) || insideStrip(p.x, p.y, stripQ);
}

// The same with the regions as the descriptors of region records.
inline bool insideBox(double x, double y, const Ipoint& box) { return insideBox(x, y, box.ivec.get()); }
inline bool insideStrip(double x, double y, const Ipoint& strip) { return insideStrip(x, y, strip.ivec.get()); }
inline bool RoughConstrainCheck(const Ipoint& p, const Ipoint& q, const Ipoint& boxP, const Ipoint& boxQ) {
  return RoughConstrainCheck(p, q, boxP.ivec.get(), boxQ.ivec.get());
}
inline bool ConstrainCheck(const Ipoint& p, const Ipoint& q, const Ipoint& stripP, const Ipoint& stripQ) {
  return ConstrainCheck(p, q, stripP.ivec.get(), stripQ.ivec.get());
}

// --- epipolar tests ---
inline void epipolarLine(const double* F, const Ipoint& p, double* line) {   // line[0..2] of image-1 point p
  for (int k = 0; k < 3; ++k) line[k] = ((F[3 * k] * p.x) + (F[3 * k + 1] * p.y)) + F[3 * k + 2];
}

inline bool withinEpipolarBand(const double* line, const Ipoint& q) {   // residual of image-2 point q in the band
  const double residual = ((line[0] * q.x) + (line[1] * q.y)) + line[2];
  return -kEpipolarBound <= residual && residual <= kEpipolarBound;
}

}  // namespace kestrel

#endif
