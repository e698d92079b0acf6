// kestrel_internal.h: the descriptor engine's private parts, shared by its
// files (kestrel.cpp, orientation.cpp, orientation_kernels.cpp,
// descriptor.cpp, descriptor_kernels.cpp); not installed.
//
// Conventions are those of kestrel.h. Every sum and product is evaluated in
// the order written, each rounded on its own: orientations and descriptors
// are compared to the last bit, whichever file and vector path computes them.
//
// Contents: the engine's constants; the arithmetic written once for a
// double and for vectors of doubles (Haar reads and responses, turned
// responses, grid positions, descriptor weights); integer helpers; the
// orientation's sort keys and the entry points of its vector kernels; the
// descriptor row path's frame and rows and the entry points of its vector
// kernels.
#ifndef KESTREL_KESTREL_INTERNAL_H
#define KESTREL_KESTREL_INTERNAL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kestrel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel::detail {

// --- constants ---------------------------------------------------------------

// Orientation: samples at -9..9 steps in both directions, inside the disc
// i^2 + j^2 < 81.5 (253 positions).
inline constexpr int kOriReach = 9;
inline constexpr double kOriDisc = 81.5;
inline constexpr int kOriSamples = 253;
// Orientation weights exp((k + 0.5) / -12.5): sigma 2.5 steps.
inline constexpr double kOriGaussDivisor = -12.5;
// Descriptor weights exp((k + 0.5) * -0.125): sigma 2 cells.
inline constexpr double kDescGaussFactor = -0.125;
// The sliding window is pi/3 wide; the copies of the responses are shifted
// by the single-precision value of 2 pi, widened.
inline constexpr double kWindowWidth = 1.0471975511965976;
inline constexpr double kTwoPiSingle = 6.2831854820251465;

// Bound for truncating doubles to 64-bit integers: values beyond it (and
// non-finite ones) are treated as lying outside every image, and sums of
// such integers with image-sized offsets cannot overflow.
inline constexpr double kIntegerReach = 4611686018427387904.0;   // 2^62

// --- shared arithmetic -------------------------------------------------------

// The arithmetic below is written once for a double and for vectors of
// doubles (the compiler's vector types, whose operators act lane by lane):
// each lane performs the scalar operations of its sample, in the same order.

// The 12 integral-image values one Haar response pair reads, at (row, c)
// with half-size h: the rows r - h (top), r (centre), r + 1 (below) and
// r + h + 1 (bottom), at columns c - h, c, c + 1, c + h + 1 (top, bottom)
// or c - h, c + h + 1 (centre, below). kHaarReads gives each read's row
// (0 top .. 3 bottom) and column (0: c - h, 1: c, 2: c + 1, 3: c + h + 1);
// every reader fills its values from this one list, unrolled.
struct HaarRead {
  int row;
  int column;
};
inline constexpr int kHaarReadCount = 12;
inline constexpr HaarRead kHaarReads[kHaarReadCount] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 3},
                                                        {2, 0}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
// The reads' places, in the order of kHaarReads: row, then column.
enum HaarValue { kTopBefore, kTopAt, kTopAfter, kTopBeyond, kCentreBefore, kCentreBeyond, kBelowBefore,
                 kBelowBeyond, kBottomBefore, kBottomAt, kBottomAfter, kBottomBeyond };
static_assert(kHaarReads[kCentreBeyond].row == 1 && kHaarReads[kCentreBeyond].column == 3 &&
                  kHaarReads[kBelowBefore].row == 2 && kHaarReads[kBelowBefore].column == 0 &&
                  kHaarReads[kBottomBeyond].row == 3 && kHaarReads[kBottomBeyond].column == 3,
              "the places follow the list");
// The offset from the sample's column c of a read's column, half-size h.
constexpr int haarColumnOffset(int column, int h) { return column == 0 ? -h : column == 3 ? h + 1 : column - 1; }

// Row r (0 top .. 3 bottom) of a read, from the four rows' pointers.
__attribute__((always_inline)) inline const double* haarRow(int r, const double* R0, const double* R1,
                                                             const double* R2, const double* R3) {
  return r == 0 ? R0 : r == 1 ? R1 : r == 2 ? R2 : R3;
}

template <class T>
struct HaarReads {
  T value[kHaarReadCount];   // in the order of kHaarReads
};

// X and Y as haarX and haarY form them: X = right - left, Y = upper - lower.
template <class T>
__attribute__((always_inline)) inline void haarResponses(const HaarReads<T>& r, T& x, T& y) {
  const T* v = r.value;
  const T right = ((v[kBottomBeyond] + v[kTopAt]) - v[kTopBeyond]) - v[kBottomAt];
  const T left = ((v[kBottomAfter] + v[kTopBefore]) - v[kTopAfter]) - v[kBottomBefore];
  const T upper = ((v[kBelowBeyond] + v[kTopBefore]) - v[kTopBeyond]) - v[kBelowBefore];
  const T lower = ((v[kBottomBeyond] + v[kCentreBefore]) - v[kCentreBeyond]) - v[kBottomBefore];
  x = right - left;
  y = upper - lower;
}

// The reads of one sample from the rows' pointers, column c, half-size h.
inline HaarReads<double> haarReadsAt(const double* R0, const double* R1, const double* R2, const double* R3,
                                     std::int64_t c, int h) {
  HaarReads<double> reads;
#pragma GCC unroll 12
  for (int k = 0; k < kHaarReadCount; ++k)
    reads.value[k] = haarRow(kHaarReads[k].row, R0, R1, R2, R3)[c + haarColumnOffset(kHaarReads[k].column, h)];
  return reads;
}

// A sample's responses turned into the grid frame: u along the grid's
// columns, v along its rows.
template <class T>
__attribute__((always_inline)) inline void turnResponses(const T& dx, const T& dy, const T& cosine, const T& sine, T& u,
                                                         T& v) {
  u = (dx * cosine) + (dy * sine);
  v = (dx * sine) - (dy * cosine);
}

// The frame values the grid positions of a row's samples need.
template <class T>
struct GridFrame {
  T cosine, sine, step, P, Q, dc, spacing, centre, half;
};

// Grid position (rx, cx) and cell coordinates (rpos, cpos) of samples of a
// row. lattice: the lattice column j (turned) or the column offset j x step
// (upright), as a double; icos, isin: the row's i cos and i sin; rowRx,
// rowRpos: the upright row's values.
template <bool kTurned, class T>
__attribute__((always_inline)) inline void gridPosition(const GridFrame<T>& g, const T& lattice, const T& icos,
                                                        const T& isin, const T& rowRx, const T& rowRpos, T& rx, T& cx,
                                                        T& rpos, T& cpos) {
  if (kTurned) {
    rx = (((icos + (lattice * g.sine)) * g.step) - g.P) / g.spacing;
    cx = ((((lattice * g.cosine) - isin) * g.step) - g.Q) / g.spacing;
    rpos = (rx + g.centre) - g.half;
  } else {
    rx = rowRx;
    rpos = rowRpos;
    cx = (lattice - g.dc) / g.spacing;
  }
  cpos = (cx + g.centre) - g.half;
}

// Truncates v toward zero into out; false when v is NaN or |v| >= 2^62.
inline bool truncate(double v, std::int64_t& out) {
  if (!(v > -kIntegerReach && v < kIntegerReach)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Quotients rounded down and up, for a positive divisor.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
inline std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

// Descriptor weight of a sample at squared distance d2 (in cells) from the
// point: the table entry of its integer part; beyond the table (grids of 8
// cells and more) the table's own formula.
inline double descriptorWeight(const double* table, double d2) {
  if (d2 < Kestrel::kDescTableSize) return table[static_cast<int>(d2)];
  return std::exp((std::trunc(d2) + 0.5) * kDescGaussFactor);
}

// d2 = rx^2 + cx^2, the squared distance in cells, of one sample (T double)
// or of each lane of a vector of doubles.
template <class T>
__attribute__((always_inline)) inline void squaredDistance(const T& rx, const T& cx, T& d2) {
  d2 = (rx * rx) + (cx * cx);
}

// g = descriptorWeight of each of the kLanes lanes of d2, one after the other.
template <class V, int kLanes>
__attribute__((always_inline)) inline void descriptorWeightsByLane(const double* table, const V& d2, V& g) {
  for (int k = 0; k < kLanes; ++k) g[k] = descriptorWeight(table, d2[k]);
}

// --- orientation ---------------------------------------------------------------

// Sort keys of the responses, from their angles: 11 bits of (angle + pi),
// scaled so that pi gives at most 2047. Every step of the key (an addition,
// a multiplication by a positive number, each rounded, and a truncation)
// keeps the order of its operand, so a smaller key means a smaller angle:
// sorted by key, only pairs of equal keys can be out of order, which a pass
// of insertions then puts in order. Sorted by one pass of counts.
inline constexpr int kKeyCount = 2048;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kLargestKey = kKeyCount - 1;
inline constexpr double kAngleKeyScale = kLargestKey / (2.0 * kPi);

// The key of an angle in [-pi, pi] (NaN takes key 0).
inline std::uint16_t angleKey(double angle) {
  const double scaled = (angle + kPi) * kAngleKeyScale;
  return static_cast<std::uint16_t>(scaled >= 0.0 ? std::min(scaled, kLargestKey) : 0.0);
}

#ifdef KESTREL_X86
// Vector kernels of the orientation (orientation_kernels.cpp); each gives
// the bits of the baseline code it stands for.

// The kKeyCount counts, in place, replaced by the sums of the counts before
// them (where each key's run starts).
__attribute__((target("avx2"))) void runStartsWide(std::uint8_t* counts);
// angleKey of four angles at a time: keys[k] for k < m.
__attribute__((target("avx2"))) void angleKeysWide(const double* angles, std::size_t m, std::uint16_t* keys);
// Kestrel::slideWindow of 1 .. kOriSamples sorted pairs (left unchanged),
// on the 256-bit units, or the 512-bit ones where usingAvx512().
double slideWindowWide(const std::pair<double, double>* sorted, std::size_t m);
#endif

// --- descriptor rows (see descriptor.cpp) ----------------------------------------

// Margin cells before the grid (a sample's spread may start at cell -2) and
// after it (it reaches cell n).
inline constexpr int kMarginBefore = 2;
inline constexpr int kMarginAfter = 1;
// Per-point constants of the row path.
struct SampleFrame {
  double cosine = 1.0;      // of the orientation (turned window)
  double sine = 0.0;
  double step = 1.0;        // lattice step
  std::int64_t istep = 1;
  double P = 0.0;           // turned: the point's offset in the grid frame
  double Q = 0.0;
  double dr = 0.0;          // upright: the point's offset from the lattice origin
  double dc = 0.0;
  double spacing = 1.0;     // cell side
  double n = 0.0;           // index size
  double centre = 0.0;      // n * 0.5
  std::int64_t ci = 0;      // lattice origin column
  int haar = 1;
  int bins = 4;
  int rowStride = 0;        // doubles from one padded grid row to the next
  const double* gauss = nullptr;
  double* acc = nullptr;    // padded cell (-2, -2)
  int width = 0;            // W of the integral image
  double* runs = nullptr;   // room for kColumnRuns runs of kRunLength doubles (256-bit row path)
};

// Per-row values of the row path. Plain members without defaults, so that
// an array of rows waiting for a kernel costs nothing to set up; a row is
// value-initialised where it is formed.
struct SampleRow {
  const double* top;      // integral row r - haar
  const double* centre;   // r
  const double* below;    // r + 1
  const double* bottom;   // r + haar + 1
  double icos;            // turned: i * cos and i * sin
  double isin;
  double rx;              // upright: the row's rx and rpos
  double rpos;
  std::int64_t ja;        // the lattice columns to visit
  std::int64_t jb;
};

// Column runs of the 256-bit row path (see gatherColumnRuns in
// descriptor_kernels.cpp): two per integral row that a lattice row reads,
// each long enough for a row of up to kRunLength - 7 lattice columns.
inline constexpr int kColumnRuns = 8;
inline constexpr int kRunLength = 128;

#ifdef KESTREL_X86
// Vector kernels of the row path (descriptor_kernels.cpp); each gives the
// bits of sampleRowBaseline.

// Whether the 256-bit row path reads a row's integral values once into
// column runs: lattice step istep, wavelet half-size h, lattice columns in
// the row.
bool columnRunsApply(std::int64_t istep, int h, std::int64_t columns);
// The rows through the 256-bit units: turned or upright window, kBins bins
// per cell (4 or 8).
template <bool kTurned, int kBins>
__attribute__((target("avx2"))) void sampleRowsWide(const SampleFrame& f, const SampleRow* rows, int rowCount);
#endif

}  // namespace kestrel::detail

#endif
