// image_filters.cpp: box-filter second derivatives read from an integral
// image, and the small integer kernels used to draw such filters by hand.
#include "image.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace kestrel {

namespace {

// Weight of the centre lobe of Dxx and Dyy relative to the outer box that
// contains it (outer +1, centre -2 overall: +1 - 3).
constexpr double kCentreLobeWeight = -3.0;
// Relative weight of Dxy in the determinant.
constexpr double kMixedWeight = 0.6;
// Character printed for a zero kernel entry; entry e prints as this + e.
constexpr int kKernelCharZero = 67;

// Sum of the source pixels in rows r0..r1 and columns c0..c1 (inclusive),
// from the integral image's row table: four reads, in this order.
inline double box(double** I, int r0, int r1, int c0, int c1) {
  return ((I[r0][c0] + I[r1 + 1][c1 + 1]) - I[r0][c1 + 1]) - I[r1 + 1][c0];
}

// Dxx and Dyy at the geometry's centre (unnormalised).
inline void secondDerivatives(double** I, const int* geom, double& dxx, double& dyy) {
  const int x = geom[0], y = geom[1];
  const int g = geom[2], g2 = geom[3];
  const int xPlus = geom[5], xMinus = geom[6], yPlus = geom[7], yMinus = geom[8];
  dxx = box(I, y - g2, y + g2, xMinus - g, xPlus + g) +
        (kCentreLobeWeight * box(I, y - g2, y + g2, x - g, x + g));
  dyy = box(I, yMinus - g, yPlus + g, x - g2, x + g2) +
        (kCentreLobeWeight * box(I, y - g, y + g, x - g2, x + g2));
}

}  // namespace

double Image::getHessian(int* geom) {
  double** I = _pixels;
  const int x = geom[0], y = geom[1], g3 = geom[4];
  double dxy = ((box(I, y - g3, y, x, x + g3)       // above-right
                 + box(I, y, y + g3, x - g3, x))     // below-left
                - box(I, y, y + g3, x, x + g3))      // below-right
               - box(I, y - g3, y, x - g3, x);       // above-left
  dxy = dxy * kMixedWeight;
  double dxx, dyy;
  secondDerivatives(I, geom, dxx, dyy);
  return (dxx * dyy) - (dxy * dxy);
}

int Image::getTrace(int* geom) {
  double dxx, dyy;
  secondDerivatives(_pixels, geom, dxx, dyy);
  return (dxx + dyy) > 0.0 ? 1 : -1;
}

void setupFilter(short* kernel, int size) {
  if (size <= 0) return;
  for (int i = 0; i < size * size; ++i) kernel[i] = 0;
}

void setFilter(short* kernel, int size, int cx, int cy, int endColumn, int endRow,
               int startColumn, int startRow, int weight) {
  if (size <= 0) return;
  const long long half = size / 2;
  const short w = static_cast<short>(weight);
  // Kernel rows and columns covered by the rectangle, clipped to the kernel:
  // cells outside it are not written.
  const long long firstRow = std::max(0LL, static_cast<long long>(startRow) - cy + half);
  const long long lastRow = std::min(size - 1LL, static_cast<long long>(endRow) - cy + half);
  const long long firstColumn = std::max(0LL, static_cast<long long>(startColumn) - cx + half);
  const long long lastColumn = std::min(size - 1LL, static_cast<long long>(endColumn) - cx + half);
  for (long long row = firstRow; row <= lastRow; ++row)
    for (long long column = firstColumn; column <= lastColumn; ++column) {
      short& cell = kernel[row * size + column];
      cell = static_cast<short>(cell + w);
    }
}

double dispFilter(short* kernel, int size, std::ostream* print) {
  if (size <= 0) return 0.0;
  double sum = 0.0;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      const int e = kernel[row * size + column];
      sum += static_cast<double>(e * e);
      if (print) *print << static_cast<char>(static_cast<unsigned char>((e + kKernelCharZero) & 0xff));
    }
    if (print) *print << '\n' << std::flush;
  }
  return std::sqrt(sum);
}

}  // namespace kestrel
