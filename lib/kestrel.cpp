// kestrel.cpp: orientation assignment and descriptor vectors.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: descriptors are compared to the last bit.
#include "kestrel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "angles.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

// Descriptor grid span in descriptor sizes: the grid is 12 sizes wide.
constexpr double kGridSpan = 12.0;
// Descriptor size per scale unit (integral-image pixels).
constexpr double kSizePerScale = 1.65;
// The rotated window reaches this much further than the grid's half side,
// so that its corners are covered at every orientation.
constexpr double kRotatedSpread = 1.4;
constexpr double kUprightSpread = 1.0;

// Orientation: samples at -9..9 steps in both directions, inside the disc
// i^2 + j^2 < 81.5 (253 positions).
constexpr int kOriReach = 9;
constexpr double kOriDisc = 81.5;
constexpr int kOriSamples = 253;
// Wavelet half-size 2S + 1.6 and sample step S + 0.8, both truncated.
constexpr double kOriWaveletBias = 1.6;
constexpr double kOriStepBias = 0.8;
// Orientation weights exp((k + 0.5) / -12.5): sigma 2.5 steps.
constexpr double kOriGaussDivisor = -12.5;
// Descriptor weights exp((k + 0.5) * -0.125): sigma 2 cells.
constexpr double kDescGaussFactor = -0.125;
// The sliding window is pi/3 wide; the copies of the responses are shifted
// by the single-precision value of 2 pi, widened.
constexpr double kWindowWidth = 1.0471975511965976;
constexpr double kTwoPiSingle = 6.2831854820251465;

// Bound for truncating doubles to 64-bit integers: values beyond it (and
// non-finite ones) are treated as lying outside every image, and sums of
// such integers with image-sized offsets cannot overflow.
constexpr double kIntegerReach = 4611686018427387904.0;   // 2^62
// A sample radius beyond any lattice that can meet an image.
constexpr std::int64_t kRadiusCap = std::int64_t(1) << 40;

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
constexpr int kHaarReadCount = 12;
constexpr HaarRead kHaarReads[kHaarReadCount] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 3},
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
bool truncate(double v, std::int64_t& out) {
  if (!(v > -kIntegerReach && v < kIntegerReach)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Quotients rounded down and up, for a positive divisor.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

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

}  // namespace

// The sample lattice of one descriptor window: the pixel nearest to the point
// as origin, the step between samples, the cell side, the wavelet size, and
// the lattice rows i and columns j to visit: those within the window's radius
// whose wavelet fits the integral image (an empty range when none does).
struct Kestrel::Window {
  std::int64_t step = 1;
  std::int64_t ri = 0;
  std::int64_t ci = 0;
  double dr = 0.0;          // the point's offset from the origin
  double dc = 0.0;
  double spacing = 0.0;     // cell side
  int haar = 1;
  std::int64_t iFirst = 0;
  std::int64_t iLast = -1;
  std::int64_t jFirst = 0;
  std::int64_t jLast = -1;
};

Kestrel::Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize)
    : _pixels(iimage ? iimage->getPixels() : nullptr) {
  _doubled = doubleImage;
  _extended = extended;
  _binsPerCell = extended ? 8 : 4;
  const long long length = static_cast<long long>(_binsPerCell) * indexSize * indexSize;
  if (indexSize >= 1 && length <= INT_MAX) {
    _indexSize = indexSize;
    _magFactor = kGridSpan / indexSize;
    _vectLength = static_cast<int>(length);
  }
  _upright = upright;
  // Without an image nothing fits, and no pixel is ever read.
  _iwidth = iimage ? iimage->getWidth() : 0;
  _iheight = iimage ? iimage->getHeight() : 0;
  createLookups();
  _index.assign(static_cast<std::size_t>(_vectLength), 0.0);
  _responses.reserve(2 * kOriSamples);
  _held.resize(4 * kOriSamples);
  _sine = 0.0;
  _cosine = 1.0;
}

Kestrel::Kestrel() {
  _indexSize = 4;
  _magFactor = kGridSpan / _indexSize;
  _binsPerCell = 4;
  _vectLength = _binsPerCell * _indexSize * _indexSize;
  createLookups();
  _index.assign(static_cast<std::size_t>(_vectLength), 0.0);
  _responses.reserve(2 * kOriSamples);
  _held.resize(4 * kOriSamples);
}

Kestrel::~Kestrel() = default;

void Kestrel::createLookups() {
  for (int k = 0; k < kOriTableSize; ++k) _oriGauss[k] = std::exp((k + 0.5) / kOriGaussDivisor);
  for (int k = 0; k < kDescTableSize; ++k) _descGauss[k] = std::exp((k + 0.5) * kDescGaussFactor);
}

void Kestrel::setIpoint(Ipoint* ipoint) { _ipoint = ipoint; }

double Kestrel::getIndex(int row, int col, int bin) const {
  return _index[(static_cast<std::size_t>(row) * _indexSize + col) * _binsPerCell + bin];
}

// --- responses -------------------------------------------------------------

double Kestrel::haarX(int r, int c, int h) const {
  double** I = _pixels;
  // box(r - h, c, r + h + 1, c + h + 1) - box(r - h, c - h, r + h + 1, c + 1),
  // box(r0, c0, r1, c1) = ((I[r1][c1] + I[r0][c0]) - I[r0][c1]) - I[r1][c0].
  const int r0 = r - h, r1 = r + h + 1;
  const double right = ((I[r1][c + h + 1] + I[r0][c]) - I[r0][c + h + 1]) - I[r1][c];
  const double left = ((I[r1][c + 1] + I[r0][c - h]) - I[r0][c + 1]) - I[r1][c - h];
  return right - left;
}

double Kestrel::haarY(int r, int c, int h) const {
  double** I = _pixels;
  // box(r - h, c - h, r + 1, c + h + 1) - box(r, c - h, r + h + 1, c + h + 1).
  const int c0 = c - h, c1 = c + h + 1;
  const double upper = ((I[r + 1][c1] + I[r - h][c0]) - I[r - h][c1]) - I[r + 1][c0];
  const double lower = ((I[r + h + 1][c1] + I[r][c0]) - I[r][c1]) - I[r + h + 1][c0];
  return upper - lower;
}

// --- orientation -----------------------------------------------------------

namespace {

// Largest |j| of the disc row i (i^2 + j^2 < 81.5), for i = -9..9.
struct DiscReach {
  int value[2 * kOriReach + 1] = {};
  constexpr DiscReach() {
    for (int i = -kOriReach; i <= kOriReach; ++i) {
      int j = 0;
      while (i * i + (j + 1) * (j + 1) < kOriDisc) ++j;
      value[i + kOriReach] = j;
    }
  }
};
constexpr DiscReach kDiscReach;

// Sort keys of the responses, from their angles: 11 bits of (angle + pi),
// scaled so that pi gives at most 2047. Every step of the key (an addition,
// a multiplication by a positive number, each rounded, and a truncation)
// keeps the order of its operand, so a smaller key means a smaller angle:
// sorted by key, only pairs of equal keys can be out of order, which a pass
// of insertions then puts in order. Sorted by one pass of counts.
constexpr int kKeyCount = 2048;
constexpr double kPi = 3.141592653589793;
constexpr double kLargestKey = kKeyCount - 1;
constexpr double kAngleKeyScale = kLargestKey / (2.0 * kPi);

#ifndef KESTREL_X86
// a when c holds, else b, chosen by bit masks rather than a branch.
inline double choose(bool c, double a, double b) {
  const std::uint64_t mask = std::uint64_t(0) - static_cast<std::uint64_t>(c);
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  const std::uint64_t r = (x & mask) | (y & ~mask);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}
#endif

// best, bestA = T, A when T > best, without a branch: best as the maximum
// that takes its second operand unless the first is greater (a NaN T is
// never taken), bestA through the comparison's lane mask.
inline void keepBetter(double T, double A, double& best, double& bestA) {
#ifdef KESTREL_X86
  const __m128d t = _mm_set_sd(T);
  const __m128d b = _mm_set_sd(best);
  const __m128d better = _mm_cmpgt_sd(t, b);
  best = _mm_cvtsd_f64(_mm_max_sd(t, b));
  bestA = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(better, _mm_set_sd(A)), _mm_andnot_pd(better, _mm_set_sd(bestA))));
#else
  const bool better = T > best;
  best = choose(better, T, best);
  bestA = choose(better, A, bestA);
#endif
}

// The key of an angle in [-pi, pi] (NaN takes key 0).
inline std::uint16_t angleKey(double angle) {
  const double scaled = (angle + kPi) * kAngleKeyScale;
  return static_cast<std::uint16_t>(scaled >= 0.0 ? std::min(scaled, kLargestKey) : 0.0);
}

#ifdef KESTREL_X86
// The kKeyCount counts, in place, replaced by the sums of the counts
// before them (where each key's run starts), 32 keys at a time: the sums
// within each half of a register by four shifted additions, the lower
// half's total carried into the upper half, then the total of the keys
// before the register. A disc holds fewer than 256 responses, so counts
// and sums fit a byte.
__attribute__((target("avx2"))) void runStartsWide(std::uint8_t* counts) {
  static_assert(kKeyCount % 32 == 0, "32 keys to a register");
  static_assert(kOriSamples < 256, "a run start fits in a byte");
  const __m256i lastOfHalf = _mm256_set1_epi8(15);   // byte 15 of each half: its last count
  __m256i before = _mm256_setzero_si256();           // the total of the registers before, in every lane
  for (int d = 0; d < kKeyCount; d += 32) {
    const __m256i count = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + d));
    __m256i sum = _mm256_add_epi8(count, _mm256_slli_si256(count, 1));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 2));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 4));
    sum = _mm256_add_epi8(sum, _mm256_slli_si256(sum, 8));
    const __m256i halfTotals = _mm256_shuffle_epi8(sum, lastOfHalf);
    sum = _mm256_add_epi8(sum, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));   // lower total into the upper half
    sum = _mm256_add_epi8(sum, before);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + d), _mm256_sub_epi8(sum, count));
    before = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(sum, lastOfHalf), 0xFF);
  }
}

// angleKey of four angles at a time: keys[k] for k < m.
__attribute__((target("avx2"))) void angleKeysWide(const double* angles, std::size_t m, std::uint16_t* keys) {
  const __m256d pi = _mm256_set1_pd(kPi);
  const __m256d scale = _mm256_set1_pd(kAngleKeyScale);
  const __m256d largest = _mm256_set1_pd(kLargestKey);
  const __m256d zero = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    const __m256d scaled = _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(angles + k), pi), scale);
    // The maximum takes its second operand (0) for a NaN lane.
    const __m128i key = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(scaled, zero), largest));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(keys + k), _mm_packus_epi32(key, key));
  }
  for (; k < m; ++k) keys[k] = angleKey(angles[k]);
}
#endif

}  // namespace

namespace {

// The disc's held responses (see collectResponses): X, Y and weight of each
// in x, y and weight, from the start; returns how many.
__attribute__((always_inline)) inline std::size_t collectDisc(double* const* I, int width, int height,
                                                              const double* gauss, std::int64_t row0, std::int64_t col0,
                                                              std::int64_t w, std::int64_t step, double* x, double* y,
                                                              double* weight) {
  const int h = static_cast<int>(w);
  std::size_t held = 0;
  for (int i = -kOriReach; i <= kOriReach; ++i) {
    const std::int64_t row = row0 + i * step;
    if (!(row + w + 2 < height && row - w >= 0)) continue;
    std::int64_t jFirst = -kDiscReach.value[i + kOriReach];
    std::int64_t jLast = -jFirst;
    if (step == 0) {
      if (!(col0 + w + 2 < width && col0 - w >= 0)) continue;
    } else {
      jFirst = std::max(jFirst, ceilDiv(w - col0, step));
      jLast = std::min(jLast, floorDiv((width - w - 3) - col0, step));
    }
    const double* R0 = I[row - w];
    const double* R1 = I[row];
    const double* R2 = I[row + 1];
    const double* R3 = I[row + w + 1];
    for (std::int64_t j = jFirst; j <= jLast; ++j) {
      const int c = static_cast<int>(col0 + j * step);
      // X and Y of half-size w at (row, c), as haarX and haarY.
      double hx, hy;
      haarResponses(haarReadsAt(R0, R1, R2, R3, c, h), hx, hy);
      const double mag = std::sqrt((hx * hx) + (hy * hy));
      if (mag > 0) {
        x[held] = hx;
        y[held] = hy;
        weight[held] = gauss[i * i + j * j] * mag;
        ++held;
      }
    }
  }
  return held;
}

#ifdef KESTREL_X86
// The same loop in the 256-bit units' encoding of the scalar steps.
__attribute__((target("avx2"))) std::size_t collectDiscWide(double* const* I, int width, int height,
                                                           const double* gauss, std::int64_t row0, std::int64_t col0,
                                                           std::int64_t w, std::int64_t step, double* x, double* y,
                                                           double* weight) {
  return collectDisc(I, width, height, gauss, row0, col0, w, step, x, y, weight);
}
#endif

}  // namespace

void Kestrel::collectResponses(std::int64_t row0, std::int64_t col0, std::int64_t w, std::int64_t step) {
  // Here 0 <= w < 2^30 and 0 <= step <= w / 2 + 1, so no position overflows.
  // A sample fits when w <= row and row + w + 2 < H, and likewise for the
  // column; the columns j of a disc row that fit form one run. _held has
  // room for every sample of the disc.
  double* x = _held.data();
  double* y = x + kOriSamples;
  double* weight = y + kOriSamples;
#ifdef KESTREL_X86
  if (kestrel::usingWideVectors())
    _heldCount = collectDiscWide(_pixels, _iwidth, _iheight, _oriGauss.data(), row0, col0, w, step, x, y, weight);
  else
#endif
    _heldCount = collectDisc(_pixels, _iwidth, _iheight, _oriGauss.data(), row0, col0, w, step, x, y, weight);
}

void Kestrel::sortResponses() {
  // The angles of the held responses, in the order held; a counting sort
  // of the responses by the angles' keys; then a pass of insertions for
  // pairs of equal keys: the result is the lexicographic order of (angle,
  // weight).
  const std::size_t m = _heldCount;
  _responses.resize(m);
  const double* x = _held.data();
  const double* y = x + kOriSamples;
  const double* weight = y + kOriSamples;
  double* angle = _held.data() + 3 * kOriSamples;
  directionAngles(x, y, m, angle);
  // The held responses' indices in key order.
  static_assert(kOriSamples <= 256, "a held response's index fits in a byte");
  std::array<std::uint8_t, kOriSamples> order;
  order[0] = 0;
  if (m >= 2) {
    std::array<std::uint16_t, kOriSamples> key;
    std::array<std::uint8_t, kKeyCount> start{};   // counts, then run starts: below 256
#ifdef KESTREL_X86
    if (kestrel::usingWideVectors())
      angleKeysWide(angle, m, key.data());
    else
#endif
      for (std::size_t k = 0; k < m; ++k) key[k] = angleKey(angle[k]);
    for (std::size_t k = 0; k < m; ++k) ++start[key[k]];
    // Where each key's run starts.
#ifdef KESTREL_X86
    if (kestrel::usingWideVectors()) {
      runStartsWide(start.data());
    } else
#endif
    {
      std::uint8_t run = 0;
      for (int d = 0; d < kKeyCount; ++d) {
        const std::uint8_t count = start[d];
        start[d] = run;
        run = static_cast<std::uint8_t>(run + count);
      }
    }
    for (std::size_t k = 0; k < m; ++k) order[start[key[k]]++] = static_cast<std::uint8_t>(k);
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::pair<double, double> pair{angle[order[k]], weight[order[k]]};
    std::size_t at = k;
    while (at > 0 && pair < _responses[at - 1]) {
      _responses[at] = _responses[at - 1];
      --at;
    }
    _responses[at] = pair;
  }
}

#ifdef KESTREL_X86

namespace {

// The window's slide (see assignOrientation) in three passes, so that few
// branches depend on the angles: on vector units, where each window start s
// compares the angles of 16 candidate ends at once (32 on 512-bit units
// when the window grows by more).
//
// The slide is a sequence of steps: "keep, then add pair e + 1" while pair e
// lies inside the window of start s (a_e - a_s < pi/3), else "subtract pair
// s". The window's end E(s), the first pair outside the window of s, never
// decreases with s, so the subtraction of s is step s + E(s) (the additions
// of pairs 1 .. E(s) and the subtractions of 0 .. s - 1 come before it).
//   1. E(s) for every start, four (256-bit) or eight (512-bit) starts at a
//      time from the E of the start before them;
//   2. the steps that subtract, marked in a byte per step;
//   3. the running sums, step by step, adding the pair or its negation: T -
//      w equals T + (-w) bit for bit, and w a is formed once per pair as the
//      sums would form it.
// The slide ends when e would pass the last pair: that step keeps and adds
// an end pair of zeros. It ends otherwise after the subtraction of m - 1.
struct SlideWork {
  static constexpr std::size_t kCandidates = 32;   // the candidate ends of a start compared at once
  alignas(64) double angles[2 * kOriSamples + kCandidates];   // the 2m angles, then +infinity
  alignas(64) double pairs[2 * (2 * (2 * kOriSamples + 1))];  // (w, w a) of the 2m pairs and the end pair, then their negations
  std::uint32_t ends[kOriSamples];                            // E(s)
  std::uint8_t subtracts[3 * kOriSamples + 1];                // 1 at the steps that subtract
};

// The comparisons a_e - start < width of 16 candidates, low then high, as
// a 16-bit mask.
__attribute__((target("avx512f"), always_inline)) inline std::uint32_t inside16(__m512d low, __m512d high,
                                                                                __m512d start, __m512d width) {
  return static_cast<std::uint32_t>(_mm512_kunpackb(_mm512_cmp_pd_mask(_mm512_sub_pd(high, start), width, _CMP_LT_OQ),
                                                    _mm512_cmp_pd_mask(_mm512_sub_pd(low, start), width, _CMP_LT_OQ)));
}

// The comparisons a_e - start < pi/3 of the eight candidates from e, as an
// 8-bit mask.
__attribute__((target("avx512f"), always_inline)) inline std::uint32_t eightInside(const double* e, double start) {
  return _mm512_cmp_pd_mask(_mm512_sub_pd(_mm512_loadu_pd(e), _mm512_set1_pd(start)), _mm512_set1_pd(kWindowWidth),
                            _CMP_LT_OQ);
}

// The end of the window of start s, from a candidate e at or before it,
// eight candidates at a time (the angles end with +infinity).
__attribute__((target("avx512f"))) std::size_t windowEnd(const double* angles, std::size_t e, std::size_t s) {
  for (;;) {
    const std::uint32_t inside = eightInside(angles + e, angles[s]);
    if (inside != 0xFF) return e + static_cast<std::size_t>(__builtin_ctz(~inside));
    e += 8;
  }
}

// The 2m angles (the m sorted ones, then each plus 2 pi single), +infinity
// after them, and the pairs (w, w a) of the 2m angles and the end pair, then
// their negations.
// Pairs k = from .. m - 1 and their copies, where the pairs before were
// placed already.
void placePairs(SlideWork& work, const std::pair<double, double>* sorted, std::size_t m, std::size_t from = 0) {
  const std::size_t count = 2 * m;          // pairs with their copies
  const std::size_t negated = count + 1;    // the first negated pair
  double* angles = work.angles;
  double* pairs = work.pairs;
  const auto place = [&](std::size_t k, double angle, double weight) {
    const double weighted = weight * angle;
    angles[k] = angle;
    pairs[2 * k] = weight;
    pairs[2 * k + 1] = weighted;
    pairs[2 * (negated + k)] = -weight;
    pairs[2 * (negated + k) + 1] = -weighted;
  };
  for (std::size_t k = from; k < m; ++k) place(k, sorted[k].first, sorted[k].second);
  for (std::size_t k = from; k < m; ++k) place(m + k, sorted[k].first + kTwoPiSingle, sorted[k].second);
  for (std::size_t k = count; k < count + SlideWork::kCandidates; ++k) angles[k] = HUGE_VAL;
  pairs[2 * count] = 0.0;
  pairs[2 * count + 1] = 0.0;
}

// Four pairs from k on, with angles and weights in lanes, placed as
// placePairs places them (negated: the first negated pair).
__attribute__((target("avx2"), always_inline)) inline void placeFour(SlideWork& work, std::size_t k,
                                                                    std::size_t negated, __m256d angle,
                                                                    __m256d weight) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d weighted = _mm256_mul_pd(weight, angle);
  const __m256d low = _mm256_unpacklo_pd(weight, weighted);    // w0 wa0 w2 wa2
  const __m256d high = _mm256_unpackhi_pd(weight, weighted);   // w1 wa1 w3 wa3
  const __m256d first = _mm256_permute2f128_pd(low, high, 0x20);    // w0 wa0 w1 wa1
  const __m256d second = _mm256_permute2f128_pd(low, high, 0x31);   // w2 wa2 w3 wa3
  double* pairs = work.pairs;
  _mm256_storeu_pd(work.angles + k, angle);
  _mm256_storeu_pd(pairs + 2 * k, first);
  _mm256_storeu_pd(pairs + 2 * k + 4, second);
  _mm256_storeu_pd(pairs + 2 * (negated + k), _mm256_xor_pd(first, signBit));
  _mm256_storeu_pd(pairs + 2 * (negated + k) + 4, _mm256_xor_pd(second, signBit));
}

// placePairs four pairs at a time: each lane forms its pair's values as
// placePairs does.
__attribute__((target("avx2"))) void placePairsWide(SlideWork& work, const std::pair<double, double>* sorted,
                                                    std::size_t m) {
  static_assert(sizeof(std::pair<double, double>) == 2 * sizeof(double), "a pair is two doubles");
  const std::size_t negated = 2 * m + 1;
  const __m256d twoPi = _mm256_set1_pd(kTwoPiSingle);
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    const double* p = reinterpret_cast<const double*>(sorted + k);
    const __m256d pairs01 = _mm256_loadu_pd(p);       // a0 w0 a1 w1
    const __m256d pairs23 = _mm256_loadu_pd(p + 4);   // a2 w2 a3 w3
    const __m256d even = _mm256_permute2f128_pd(pairs01, pairs23, 0x20);   // a0 w0 a2 w2
    const __m256d odd = _mm256_permute2f128_pd(pairs01, pairs23, 0x31);    // a1 w1 a3 w3
    const __m256d angle = _mm256_unpacklo_pd(even, odd);    // a0 a1 a2 a3
    const __m256d weight = _mm256_unpackhi_pd(even, odd);   // w0 w1 w2 w3
    placeFour(work, k, negated, angle, weight);
    placeFour(work, m + k, negated, _mm256_add_pd(angle, twoPi), weight);
  }
  _mm256_zeroupper();
  placePairs(work, sorted, m, k);
}

// 1. Window ends on 512-bit units. A start's end lies within kCandidates of
// the end before it unless the window grows by more; then the scan goes on
// eight pairs at a time. Every comparison is the slide's own, a_e - a_s < pi/3.
__attribute__((target("avx512f"))) void windowEndsAvx512(SlideWork& work, std::size_t m) {
  const double* angles = work.angles;
  std::uint32_t* ends = work.ends;
  const __m512d width = _mm512_set1_pd(kWindowWidth);
  const auto scanFrom = [&](std::size_t e, std::size_t s) { return windowEnd(angles, e, s); };
  std::size_t end = 0;
  std::size_t s0 = 0;
  for (; s0 + 8 <= m; s0 += 8) {
    const double* c = angles + end;
    const __m512d c0 = _mm512_loadu_pd(c), c1 = _mm512_loadu_pd(c + 8);
    std::uint64_t inside[8];
    for (int k = 0; k < 8; ++k) inside[k] = inside16(c0, c1, _mm512_set1_pd(angles[s0 + k]), width);
    // Most windows grow by little: the second 16 candidates are compared
    // only when the last start's window holds all of the first.
    if (inside[7] == 0xFFFF) {
      const __m512d c2 = _mm512_loadu_pd(c + 16), c3 = _mm512_loadu_pd(c + 24);
      for (int k = 0; k < 8; ++k)
        if (inside[k] == 0xFFFF) inside[k] |= std::uint64_t(inside16(c2, c3, _mm512_set1_pd(angles[s0 + k]), width)) << 16;
    }
    // The candidates inside a window come first, so their count is the
    // number of trailing ones.
    if ((inside[7] >> (SlideWork::kCandidates - 1)) & 1) {
      for (int k = 0; k < 8; ++k) ends[s0 + k] = static_cast<std::uint32_t>(end = scanFrom(end, s0 + k));
      continue;
    }
    for (int k = 0; k < 8; ++k) ends[s0 + k] = static_cast<std::uint32_t>(end + __builtin_ctzll(~inside[k]));
    end = ends[s0 + 7];
  }
  for (; s0 < m; ++s0) ends[s0] = static_cast<std::uint32_t>(end = scanFrom(end, s0));
}

// The end of the window of start s, from a candidate e at or before it
// with every candidate before e inside, four candidates at a time (the
// angles end with +infinity).
__attribute__((target("avx2"))) std::size_t windowEndWide(const double* angles, std::size_t e, std::size_t s,
                                                          __m256d width) {
  const __m256d start = _mm256_set1_pd(angles[s]);
  for (;;) {
    const int inside =
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(_mm256_loadu_pd(angles + e), start), width, _CMP_LT_OQ));
    if (inside != 0xF) return e + static_cast<std::size_t>(__builtin_ctz(~inside));
    e += 4;
  }
}

// 1. Window ends on 256-bit units: four starts at a time, in the lanes of a
// register, each compared with the sixteen candidates from the end before
// them, one candidate (in every lane) at a time. The candidates inside a
// window come first (the angles ascend, and so does a_e - a_s with a_e), so
// their count, summed over the comparisons, gives the window's end. A later
// start's window holds every candidate that an earlier one's holds. A window
// that holds all sixteen ends further on, at or after the end of the start
// before it. Every comparison is the slide's own.
__attribute__((target("avx2"))) void windowEndsWide(SlideWork& work, std::size_t m) {
  const double* angles = work.angles;
  std::uint32_t* ends = work.ends;
  const __m256d width = _mm256_set1_pd(kWindowWidth);
  constexpr int kCandidates = 16;
  const __m256i allInside = _mm256_set1_epi64x(kCandidates);
  std::size_t end = 0;
  std::size_t s0 = 0;
  for (; s0 + 4 <= m; s0 += 4) {
    const double* c = angles + end;
    const __m256d starts = _mm256_loadu_pd(angles + s0);
    // Each comparison gives -1 (inside) or 0 in a lane; their negated sum
    // counts the candidates inside.
    __m256i outside = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int j = 0; j < kCandidates; ++j) {
      const __m256d inside = _mm256_cmp_pd(_mm256_sub_pd(_mm256_broadcast_sd(c + j), starts), width, _CMP_LT_OQ);
      outside = _mm256_add_epi64(outside, _mm256_castpd_si256(inside));
    }
    const __m256i inside = _mm256_sub_epi64(_mm256_setzero_si256(), outside);
    alignas(32) std::int64_t counts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), inside);
    std::size_t last = end;
    if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(inside, allInside))) == 0) {
      for (int k = 0; k < 4; ++k) ends[s0 + k] = static_cast<std::uint32_t>(end + static_cast<std::size_t>(counts[k]));
      last = end + static_cast<std::size_t>(counts[3]);
    } else {
      for (int k = 0; k < 4; ++k) {
        if (counts[k] != kCandidates) last = end + static_cast<std::size_t>(counts[k]);
        else last = windowEndWide(angles, std::max(last, end + kCandidates), s0 + k, width);
        ends[s0 + k] = static_cast<std::uint32_t>(last);
      }
    }
    end = last;
  }
  for (; s0 < m; ++s0) ends[s0] = static_cast<std::uint32_t>(end = windowEndWide(angles, end, s0, width));
}

// 2. and 3.: the steps from the window ends, then the running sums; the
// weighted mean angle of the best window.
__attribute__((target("avx2"))) double slideFromEnds(SlideWork& work, std::size_t m) {
  const std::size_t count = 2 * m;
  const std::size_t negated = count + 1;
  const double* pairs = work.pairs;
  const std::uint32_t* ends = work.ends;

  // 2. The steps, and where the slide ends.
  std::size_t steps = m + ends[m - 1];
  if (ends[m - 1] == count) {
    std::size_t first = 0;   // the first start whose window reaches the last pair
    while (ends[first] != count) ++first;
    steps = count + first;
  }
  std::memset(work.subtracts, 0, steps);
  for (std::size_t s = 0; s < m; ++s)
    if (s + ends[s] < steps) work.subtracts[s + ends[s]] = 1;

  // 3. The running sums (T, A) in one register; best and bestA as in
  // keepBetter, at the steps that add.
  __m128d sums = _mm_loadu_pd(pairs);
  __m128d best = _mm_setzero_pd();
  __m128d kept = _mm_setzero_pd();   // upper lane: A of the best window
  std::size_t e = 0, s = 0;
#pragma GCC unroll 2
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t subtract = work.subtracts[k];
    const std::size_t pair = subtract ? negated + s : e + 1;
    s += subtract;
    e += 1 - subtract;
    const __m128d adds = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(subtract) - 1));
    const __m128d T = _mm_and_pd(adds, sums);   // T where the step adds, else +0, which never beats best
    const __m128d better = _mm_cmpgt_sd(T, best);
    best = _mm_max_sd(T, best);
    kept = _mm_blendv_pd(kept, sums, _mm_movedup_pd(better));
    sums = _mm_add_pd(sums, _mm_loadu_pd(pairs + 2 * pair));
  }
  const double total = _mm_cvtsd_f64(best);
  return total > 0.0 ? _mm_cvtsd_f64(_mm_unpackhi_pd(kept, kept)) / total : 0.0;
}

}  // namespace

#endif

void Kestrel::assignOrientation() {
  if (_upright || !_ipoint) return;
  Ipoint& p = *_ipoint;
  const double f = factor();
  const double S = f * p.scale;

  _heldCount = 0;
  std::int64_t col0 = 0, row0 = 0, w = 0, step = 0;
  // A sample fits when w <= row < H - w - 2 (and likewise for columns), so
  // no sample fits when 2w + 2 >= H; a negative half-size fits nowhere.
  // Positions far outside the image, and non-finite values, fit nowhere.
  const bool some = truncate(f * p.x + 0.5, col0) && truncate(f * p.y + 0.5, row0) &&
                    truncate((S + S) + kOriWaveletBias, w) && truncate(S + kOriStepBias, step) && w >= 0 &&
                    w < _iheight && w < _iwidth && 2 * w + 2 < _iheight && 2 * w + 2 < _iwidth;
  if (some) collectResponses(row0, col0, w, step);
  if (_heldCount == 0) {
    p.ori = 0.0;
    return;
  }

  sortResponses();
  p.ori = slideWindow(_responses);
}

double Kestrel::slideWindow(std::vector<std::pair<double, double>>& pairs) {
  const std::size_t m = pairs.size();
  if (m == 0) return 0.0;
#ifdef KESTREL_X86
  if (kestrel::usingWideVectors() && m <= kOriSamples) {
    SlideWork work;
    placePairsWide(work, pairs.data(), m);
    if (kestrel::usingAvx512()) windowEndsAvx512(work, m);
    else windowEndsWide(work, m);
    return slideFromEnds(work, m);
  }
#endif
  for (std::size_t k = 0; k < m; ++k) {
    const std::pair<double, double> pair = pairs[k];
    pairs.emplace_back(pair.first + kTwoPiSingle, pair.second);
  }

  // Slide a window of width pi/3 over the angles, keeping the running sum of
  // weights T and of weighted angles A; the first window with the largest sum
  // gives the weighted mean angle A / T. The sums of the best window so far
  // are kept without a branch, and the mean is formed once at the end.
  const auto& a = pairs;
  std::size_t s = 0, e = 0;
  double T = a[0].second;
  double A = a[0].second * a[0].first;
  double best = 0.0, bestA = 0.0;
  for (;;) {
    bool end = false;
    while (a[e].first - a[s].first < kWindowWidth) {
      keepBetter(T, A, best, bestA);
      ++e;
      if (e == 2 * m) {
        end = true;
        break;
      }
      T = T + a[e].second;
      A = A + (a[e].second * a[e].first);
    }
    if (end) break;
    T = T - a[s].second;
    A = A - (a[s].second * a[s].first);
    ++s;
    if (s == m) break;
  }
  // best > 0 exactly when some window was taken (every weight is positive).
  return best > 0.0 ? bestA / best : 0.0;
}

// --- descriptor rows -------------------------------------------------------
//
// The row path visits the lattice row by row, in the sample order. Within a
// row, rpos and cpos are monotone functions of the lattice column j (every
// rounded step of their formulas is monotone), so the samples that pass the
// window test form one run of columns. A linear model of rx and cx, loosened
// far beyond its rounding error, bounds that run; every sample inside the
// bound still gets the exact test, and the bound is given up for the whole
// row should a sample at one of its ends pass.
//
// The samples are added into a padded copy of the grid, with cells -2 .. n
// in both directions, so that the four cells (ri .. ri + 1, ci .. ci + 1)
// of every sample exist (ri and ci run from -2 to n - 1) and no cell test
// is needed; the margin cells are dropped at the end. A padded cell keeps
// its bins in the order 0, 2, 1, 3 (then 4, 6, 5, 7 when extended): a sample
// adds its value pair to the two bins that its signs select and +0.0 to the
// other two. Adding +0.0 changes no sum, since a sum that starts at +0.0
// never becomes -0.0; so every bin receives the same values in the same
// order as through AddSample and PlaceInIndex.

namespace {

// Margin cells before the grid (a sample's spread may start at cell -2) and
// after it (it reaches cell n).
constexpr int kMarginBefore = 2;
constexpr int kMarginAfter = 1;
// Largest index size taken by the row path.
constexpr int kRowPathIndexLimit = 64;
// Bound of lattice offsets and positions on the row path (32-bit lanes).
constexpr std::int64_t kLaneReach = std::int64_t(1) << 30;
// Loosening of the linear row model, relative to the size of its terms; the
// rounding error of the exact formulas is below 1e-14 of that size.
constexpr double kModelMargin = 1e-6;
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

// Rows handed to the row kernels at once.
constexpr int kRowChunk = 64;
// Column runs of the 256-bit row path (see gatherColumnRuns): two per
// integral row that a lattice row reads, each long enough for a row of up
// to kRunLength - 7 lattice columns.
constexpr int kColumnRuns = 8;
constexpr int kRunLength = 128;

// The sample's grid position; true when it passes the window test.
template <bool kTurned>
inline bool windowPosition(const SampleFrame& f, const SampleRow& row, std::int64_t j, double& rx, double& cx,
                           double& rpos, double& cpos) {
  const GridFrame<double> g{f.cosine, f.sine, f.step, f.P, f.Q, f.dc, f.spacing, f.centre, 0.5};
  const double lattice = kTurned ? static_cast<double>(j) : static_cast<double>(j * f.istep);
  gridPosition<kTurned>(g, lattice, row.icos, row.isin, row.rx, row.rpos, rx, cx, rpos, cpos);
  return rpos > -1.0 && rpos < f.n && cpos > -1.0 && cpos < f.n;
}

// Lattice columns j in [ja, jb] of one row, one sample at a time.
template <bool kTurned>
void sampleRowBaseline(const SampleFrame& f, const SampleRow& row, std::int64_t ja, std::int64_t jb) {
  const int h = f.haar;
  const int cellStep = f.bins;
  for (std::int64_t j = ja; j <= jb; ++j) {
    double rx, cx, rpos, cpos;
    if (!windowPosition<kTurned>(f, row, j, rx, cx, rpos, cpos)) continue;
    double d2;
    squaredDistance(rx, cx, d2);
    const double g = descriptorWeight(f.gauss, d2);
    const int c = static_cast<int>(f.ci + j * f.istep);
    double x, y;
    haarResponses(haarReadsAt(row.top, row.centre, row.below, row.bottom, c, h), x, y);
    const double dx = x * g;
    const double dy = y * g;
    double u = dx, v = dy;
    if (kTurned) turnResponses(dx, dy, f.cosine, f.sine, u, v);
    const int ri = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
    const int cj = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
    const double dr = rpos - ri;
    const double dc = cpos - cj;
    const double rowWeight[2] = {1.0 - dr, dr};
    const double colWeight[2] = {1.0 - dc, dc};
    double* cell = f.acc + static_cast<std::ptrdiff_t>(ri + kMarginBefore) * f.rowStride +
                   static_cast<std::ptrdiff_t>(cj + kMarginBefore) * cellStep;
    const bool uPos = u >= 0;
    const bool vPos = v >= 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        double* bins = cell + a * f.rowStride + b * cellStep;
        if (f.bins == 4) {
          bins[uPos ? 2 : 0] += (u * rowWeight[a]) * colWeight[b];
          bins[vPos ? 3 : 1] += (v * rowWeight[a]) * colWeight[b];
        } else {
          bins[vPos ? 2 : 0] += (u * rowWeight[a]) * colWeight[b];
          bins[vPos ? 3 : 1] += (std::fabs(u) * rowWeight[a]) * colWeight[b];
          bins[uPos ? 6 : 4] += (v * rowWeight[a]) * colWeight[b];
          bins[uPos ? 7 : 5] += (std::fabs(v) * rowWeight[a]) * colWeight[b];
        }
      }
    }
  }
}

#ifdef KESTREL_X86

// The value pairs (first, second) of four samples for their cells k = 0..3
// (rw0 cw0, rw0 cw1, rw1 cw0, rw1 cw1), each weighted as (value * row
// weight) * column weight, kept in memory: the pair of sample s for cell k
// is pair[k][kPairAt[s]], pair[k][kPairAt[s] + 1], so that one broadcast
// load gives it in both halves of a register.
struct SpreadPairs {
  alignas(32) double pair[4][8];
};
constexpr int kPairAt[4] = {0, 4, 2, 6};

__attribute__((target("avx2"), always_inline)) inline void spreadPairs(__m256d first, __m256d second, __m256d rw0,
                                                                       __m256d rw1, __m256d cw0, __m256d cw1,
                                                                       SpreadPairs& out) {
  const __m256d f0 = _mm256_mul_pd(first, rw0);
  const __m256d f1 = _mm256_mul_pd(first, rw1);
  const __m256d s0 = _mm256_mul_pd(second, rw0);
  const __m256d s1 = _mm256_mul_pd(second, rw1);
  const __m256d fw[4] = {_mm256_mul_pd(f0, cw0), _mm256_mul_pd(f0, cw1), _mm256_mul_pd(f1, cw0), _mm256_mul_pd(f1, cw1)};
  const __m256d sw[4] = {_mm256_mul_pd(s0, cw0), _mm256_mul_pd(s0, cw1), _mm256_mul_pd(s1, cw0), _mm256_mul_pd(s1, cw1)};
  for (int k = 0; k < 4; ++k) {
    // (first, second) of samples 0 and 2, then of samples 1 and 3.
    _mm256_store_pd(out.pair[k], _mm256_unpacklo_pd(fw[k], sw[k]));
    _mm256_store_pd(out.pair[k] + 4, _mm256_unpackhi_pd(fw[k], sw[k]));
  }
}

// The pair of sample s for cell k, in both halves of the register.
__attribute__((target("avx2"), always_inline)) inline __m256d samplePair(const SpreadPairs& p, int k, int s) {
  return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p.pair[k] + kPairAt[s]));
}

// The padded cells of the current sample, held in registers while
// consecutive samples share them: four registers per group of four bins,
// cells (ri, ci), (ri, ci + 1), (ri + 1, ci), (ri + 1, ci + 1).
struct HeldCells {
  __m256d c0, c1, c2, c3;   // bins 0, 2, 1, 3 of each cell
  __m256d e0, e1, e2, e3;   // bins 4, 6, 5, 7 of each cell (extended)
  int at = -1;              // padded offset of cell (ri, ci); -1: none held
};

template <int kBins>
__attribute__((target("avx2"), always_inline)) inline void storeHeld(double* acc, const std::ptrdiff_t* cell,
                                                                     const HeldCells& h) {
  double* p = acc + h.at;
  _mm256_storeu_pd(p + cell[0], h.c0);
  _mm256_storeu_pd(p + cell[1], h.c1);
  _mm256_storeu_pd(p + cell[2], h.c2);
  _mm256_storeu_pd(p + cell[3], h.c3);
  if (kBins == 8) {
    _mm256_storeu_pd(p + cell[0] + 4, h.e0);
    _mm256_storeu_pd(p + cell[1] + 4, h.e1);
    _mm256_storeu_pd(p + cell[2] + 4, h.e2);
    _mm256_storeu_pd(p + cell[3] + 4, h.e3);
  }
}

template <int kBins>
__attribute__((target("avx2"), always_inline)) inline void loadHeld(const double* acc, const std::ptrdiff_t* cell,
                                                                    HeldCells& h) {
  const double* p = acc + h.at;
  h.c0 = _mm256_loadu_pd(p + cell[0]);
  h.c1 = _mm256_loadu_pd(p + cell[1]);
  h.c2 = _mm256_loadu_pd(p + cell[2]);
  h.c3 = _mm256_loadu_pd(p + cell[3]);
  if (kBins == 8) {
    h.e0 = _mm256_loadu_pd(p + cell[0] + 4);
    h.e1 = _mm256_loadu_pd(p + cell[1] + 4);
    h.e2 = _mm256_loadu_pd(p + cell[2] + 4);
    h.e3 = _mm256_loadu_pd(p + cell[3] + 4);
  }
}

// Adds sample s of a group to its cells. signs holds the sample's
// lanes (u < 0, v < 0, u >= 0, v >= 0) as all bits set or clear.
template <int kBins, class Pairs>
__attribute__((target("avx2"), always_inline)) inline void addSampleToCells(double* acc, const std::ptrdiff_t* cell,
                                                                            int base, const Pairs* pairs,
                                                                            int s, __m256d signs, HeldCells& h) {
  if (base != h.at) {
    if (h.at >= 0) storeHeld<kBins>(acc, cell, h);
    h.at = base;
    loadHeld<kBins>(acc, cell, h);
  }
  if (kBins == 4) {
    // Bins 0, 2, 1, 3 take (u, v, u, v) where the signs select them.
    h.c0 = _mm256_add_pd(h.c0, _mm256_and_pd(samplePair(pairs[0], 0, s), signs));
    h.c1 = _mm256_add_pd(h.c1, _mm256_and_pd(samplePair(pairs[0], 1, s), signs));
    h.c2 = _mm256_add_pd(h.c2, _mm256_and_pd(samplePair(pairs[0], 2, s), signs));
    h.c3 = _mm256_add_pd(h.c3, _mm256_and_pd(samplePair(pairs[0], 3, s), signs));
  } else {
    // Bins 0, 2, 1, 3 take (u, |u|, u, |u|) by the sign of v; bins 4, 6, 5,
    // 7 take (v, |v|, v, |v|) by the sign of u.
    const __m256d byV = _mm256_permute4x64_pd(signs, 0xF5);   // lanes 1, 1, 3, 3
    const __m256d byU = _mm256_permute4x64_pd(signs, 0xA0);   // lanes 0, 0, 2, 2
    h.c0 = _mm256_add_pd(h.c0, _mm256_and_pd(samplePair(pairs[0], 0, s), byV));
    h.c1 = _mm256_add_pd(h.c1, _mm256_and_pd(samplePair(pairs[0], 1, s), byV));
    h.c2 = _mm256_add_pd(h.c2, _mm256_and_pd(samplePair(pairs[0], 2, s), byV));
    h.c3 = _mm256_add_pd(h.c3, _mm256_and_pd(samplePair(pairs[0], 3, s), byV));
    h.e0 = _mm256_add_pd(h.e0, _mm256_and_pd(samplePair(pairs[1], 0, s), byU));
    h.e1 = _mm256_add_pd(h.e1, _mm256_and_pd(samplePair(pairs[1], 1, s), byU));
    h.e2 = _mm256_add_pd(h.e2, _mm256_and_pd(samplePair(pairs[1], 2, s), byU));
    h.e3 = _mm256_add_pd(h.e3, _mm256_and_pd(samplePair(pairs[1], 3, s), byU));
  }
}

// A group of four samples of the 256-bit row path, ready to be spread into
// the grid: their weighted (and turned) responses u and v, their offsets dr
// and dc within their first cells, the padded offsets of those cells, and
// which samples take part.
struct GroupFront {
  __m256d u, v, dr, dc;
  __m128i base;
  int take;
};

// A group's grid positions (zero in lanes that do not take part), its
// first lattice column and the lanes that take part.
struct GroupPlace {
  __m256d rx, cx, rpos, cpos;
  std::int64_t j0;
  int take;
};
constexpr int kFrontGroups = 16;   // groups formed before they are added

// Integral-image values of four samples of a row, in lanes: columns c, c + 1,
// c + 2, c + 3 (lattice step 1), or for step 2 columns c, c + 4, c + 2, c + 6
// (samples 0, 2, 1, 3: kStepTwoOrder puts results of such lanes in sample
// order), each shifted by the same offset. A step-2 read takes exactly the
// columns from c to c + 6 (plus the offset), as the samples themselves do.
struct SampleReads {
  static constexpr int kStepTwoOrder = 0xD8;   // lanes 0, 2, 1, 3
  int c;
  int h;
  bool stepTwo;
  __attribute__((target("avx2"), always_inline)) __m256d operator()(const double* row, int offset) const {
    const double* p = row + c + offset;
    if (!stepTwo) return _mm256_loadu_pd(p);
    // (p0, p4, p2, p6) from (p0 .. p3) and (p3 .. p6).
    return _mm256_blend_pd(_mm256_loadu_pd(p), _mm256_loadu_pd(p + 3), 0xA);
  }
};

// Integral-image values of four samples of a row at any columns, each
// shifted by the same offset.
struct SampleColumns {
  int c[4];
  __attribute__((target("avx2"), always_inline)) __m256d operator()(const double* row, int offset) const {
    return _mm256_setr_pd(row[c[0] + offset], row[c[1] + offset], row[c[2] + offset], row[c[3] + offset]);
  }
};

// From lattice step 3 on, the edges of a sample's wavelet fall beside the
// lattice columns two steps away: column c(j) - h is c(j - 2) + d and column
// c(j) + h + 1 is c(j + 2) + 1 - d, with c(j) = ci + j step and d = 2 step - h,
// which is 0 or 1 whenever h is 2 step or 2 step - 1 (as the descriptor
// size makes it). So a row's four integral rows are read once, at columns
// c(u) and c(u) + 1 for u = ja - 2 .. jb + 2, into runs in which the samples'
// reads of four neighbouring lattice columns lie side by side: run 2 k + b
// holds integral row k (top, centre, below, bottom) at columns c(u) + b,
// element u - (ja - 2). Elements past jb + 2 hold values of earlier columns
// or rows; only lanes that are not added read them.
bool columnRunsApply(std::int64_t istep, int h, std::int64_t columns) {
  const std::int64_t d = 2 * istep - h;
  return istep >= 3 && (d == 0 || d == 1) && columns + 7 <= kRunLength;
}

// Four neighbouring elements of run k from p on.
__attribute__((target("avx2"), always_inline)) inline __m256d run(const double* p, int k) {
  return _mm256_loadu_pd(p + k * kRunLength);
}

__attribute__((target("avx2"))) void gatherColumnRuns(const SampleFrame& f, const SampleRow& row) {
  const std::int64_t first = row.ja - 2;
  const std::int64_t last = row.jb + 2;
  // The last column's pair may end one past the integral row (d = 1, where
  // only c(last) itself is read); that column then takes its value alone.
  const std::int64_t lastColumn = f.ci + last * f.istep;
  const std::int64_t lastPair = lastColumn + 1 < f.width ? last : last - 1;
  const double* const R[4] = {row.top, row.centre, row.below, row.bottom};
  double* const runs = f.runs;
  // The columns of four lattice columns at a time: c(u + k), and no further
  // than c(lastPair) (c grows with u). All lie within the 32-bit lane reach.
  const int istep = static_cast<int>(f.istep);
  const __m128i lanes = _mm_setr_epi32(0, istep, 2 * istep, 3 * istep);
  const __m128i lastPairColumn = _mm_set1_epi32(static_cast<int>(f.ci + lastPair * f.istep));
  for (std::int64_t u = first; u <= last; u += 4) {
    const __m128i columns =
        _mm_min_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(f.ci + u * f.istep)), lanes), lastPairColumn);
    const std::uint64_t c01 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(columns));
    const std::uint64_t c23 = static_cast<std::uint64_t>(_mm_extract_epi64(columns, 1));
    const int c[4] = {static_cast<int>(static_cast<std::uint32_t>(c01)), static_cast<int>(c01 >> 32),
                      static_cast<int>(static_cast<std::uint32_t>(c23)), static_cast<int>(c23 >> 32)};
    double* const out = runs + (u - first);
    for (int k = 0; k < 4; ++k) {
      // (c0, c0 + 1, c2, c2 + 1) and (c1, c1 + 1, c3, c3 + 1), then by column.
      const __m256d even =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R[k] + c[0])), _mm_loadu_pd(R[k] + c[2]), 1);
      const __m256d odd =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(R[k] + c[1])), _mm_loadu_pd(R[k] + c[3]), 1);
      _mm256_storeu_pd(out + (2 * k) * kRunLength, _mm256_unpacklo_pd(even, odd));
      _mm256_storeu_pd(out + (2 * k + 1) * kRunLength, _mm256_unpackhi_pd(even, odd));
    }
  }
  if (lastPair < last)
    for (int k = 0; k < 4; ++k) runs[(2 * k) * kRunLength + (last - first)] = R[k][lastColumn];
}

// The vector kernels below instantiate the shared arithmetic (haarResponses,
// gridPosition, turnResponses) with the intrinsic vector types, whose
// aliasing attribute plays no part in a template argument; only values of
// those types pass through the templates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

// The descriptor weights of four samples at squared distances d2 (in
// cells): when every lane lies in the table, four table reads with the
// indices moved two to a general register; else lane by lane.
__attribute__((target("avx2"), always_inline)) inline __m256d descriptorWeights(const double* gauss, __m256d d2) {
  __m256d g;
  if (_mm256_movemask_pd(_mm256_cmp_pd(d2, _mm256_set1_pd(Kestrel::kDescTableSize), _CMP_LT_OQ)) == 0xF) {
    const __m128i index = _mm256_cvttpd_epi32(d2);
    const std::uint64_t first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(index));
    const std::uint64_t second = static_cast<std::uint64_t>(_mm_extract_epi64(index, 1));
    g = _mm256_setr_pd(gauss[static_cast<std::uint32_t>(first)], gauss[first >> 32],
                       gauss[static_cast<std::uint32_t>(second)], gauss[second >> 32]);
  } else {
    descriptorWeightsByLane<__m256d, 4>(gauss, d2, g);
  }
  return g;
}

// The same as sampleRowBaseline for each of the rows, four lattice columns
// at a time: grid positions, window test, weights, Haar responses and bins
// in 256-bit lanes; each lane performs the scalar operations of its sample.
// The samples are added into the grid one after the other, rows in order
// and columns in order, the cells of the current sample held in registers
// while consecutive samples share them.
template <bool kTurned, int kBins>
__attribute__((target("avx2"))) void sampleRowsWide(const SampleFrame& f, const SampleRow* rows, int rowCount) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minusOne = _mm256_set1_pd(-1.0);
  const __m256d n = _mm256_set1_pd(f.n);
  const __m256d centre = _mm256_set1_pd(f.centre);
  const __m256d spacing = _mm256_set1_pd(f.spacing);
  const __m256d step = _mm256_set1_pd(f.step);
  const __m256d cosine = _mm256_set1_pd(f.cosine);
  const __m256d sine = _mm256_set1_pd(f.sine);
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d allBits = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m128i laneOffsets = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i four = _mm_set1_epi32(4);
  const __m128i margin = _mm_set1_epi32(kMarginBefore);
  const __m128i rowStride = _mm_set1_epi32(f.rowStride);
  const __m128i cellStride = _mm_set1_epi32(kBins);
  const std::ptrdiff_t cell[4] = {0, kBins, f.rowStride, f.rowStride + kBins};
  const int h = f.haar;
  // The frame's values in locals: the additions into the grid store doubles,
  // which the compiler would otherwise take to change the frame.
  const __m256d P = _mm256_set1_pd(f.P);
  const __m256d Q = _mm256_set1_pd(f.Q);
  const __m256d latticeOffset = _mm256_set1_pd(f.dc);
  const GridFrame<__m256d> grid{cosine, sine, step, P, Q, latticeOffset, spacing, centre, half};
  const std::int64_t istep = f.istep;
  const __m128i istepLanes = _mm_set1_epi32(static_cast<int>(f.istep));
  const std::int64_t ci = f.ci;
  const double* const gauss = f.gauss;
  double* const acc = f.acc;
  const bool byRuns = f.runs != nullptr;
  const std::ptrdiff_t edge = byRuns ? 2 * istep - h : 0;   // d of gatherColumnRuns
  HeldCells held;
  held.c0 = held.c1 = held.c2 = held.c3 = held.e0 = held.e1 = held.e2 = held.e3 = zero;   // loaded before use
  SpreadPairs pairs[2];
  GroupFront fronts[kFrontGroups];
  GroupPlace places[kFrontGroups];

  for (int r = 0; r < rowCount; ++r) {
    const SampleRow& row = rows[r];
    const std::int64_t ja = row.ja;
    const std::int64_t jb = row.jb;
    const __m128i last = _mm_set1_epi32(static_cast<int>(jb));
    const __m128i pastLast = _mm_set1_epi32(static_cast<int>(jb) + 1);
    const double* R0 = row.top;
    const double* R1 = row.centre;
    const double* R2 = row.below;
    const double* R3 = row.bottom;
    const __m256d icos = _mm256_set1_pd(row.icos);
    const __m256d isin = _mm256_set1_pd(row.isin);
    const __m256d rowRx = _mm256_set1_pd(row.rx);
    const __m256d rowRpos = _mm256_set1_pd(row.rpos);
    if (byRuns) gatherColumnRuns(f, row);
    // The row's groups in chunks of up to kFrontGroups, in three passes:
    // the grid positions and the window test of every group of the chunk;
    // then their weights, cells and responses; then their spreads and
    // additions, group after group. A group's first parts are long chains
    // of dependent steps (division, window test, weight look-up,
    // responses) but independent of the other groups', so that the
    // processor overlaps the chains of several groups as far as its window
    // of instructions reaches: made together with the additions, the chains
    // of neighbouring groups hardly overlapped, and the positions' chains
    // (the divisions) overlap further in a pass of their own.
    for (std::int64_t chunk = ja; chunk <= jb; chunk += 4 * kFrontGroups) {
      const std::int64_t chunkEnd = std::min(jb, chunk + 4 * kFrontGroups - 1);
      int groups = 0;
      int placed = 0;
      // The lattice columns of the group's lanes, j0 .. j0 + 3.
      __m128i columns = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(chunk)), laneOffsets);
      for (std::int64_t j0 = chunk; j0 <= chunkEnd; j0 += 4, columns = _mm_add_epi32(columns, four)) {
        // Columns past jb repeat jb's, so that their reads stay in the image;
        // they never pass the lane test below.
        const __m128i jv = _mm_min_epi32(columns, last);
        __m256d rx, cx, rpos, cpos;
        const __m256d lattice = _mm256_cvtepi32_pd(kTurned ? jv : _mm_mullo_epi32(jv, istepLanes));
        gridPosition<kTurned>(grid, lattice, icos, isin, rowRx, rowRpos, rx, cx, rpos, cpos);
        const __m256d inside = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(rpos, minusOne, _CMP_GT_OQ), _mm256_cmp_pd(rpos, n, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(cpos, minusOne, _CMP_GT_OQ), _mm256_cmp_pd(cpos, n, _CMP_LT_OQ)));
        const int present = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(columns, pastLast)));
        const int take = _mm256_movemask_pd(inside) & present;
        if (take == 0) continue;
        // Lanes that do not take part get position 0, which keeps their table
        // reads and cell numbers in range; their results are not added.
        GroupPlace& place = places[placed++];
        place.rx = _mm256_and_pd(rx, inside);
        place.cx = _mm256_and_pd(cx, inside);
        place.rpos = _mm256_and_pd(rpos, inside);
        place.cpos = _mm256_and_pd(cpos, inside);
        place.j0 = j0;
        place.take = take;
      }
      for (int q = 0; q < placed; ++q) {
        const GroupPlace& place = places[q];
        const __m256d rx = place.rx, cx = place.cx, rpos = place.rpos, cpos = place.cpos;
        const std::int64_t j0 = place.j0;
        const int take = place.take;
        __m256d d2;
        squaredDistance(rx, cx, d2);
        const __m256d g = descriptorWeights(gauss, d2);
        GroupFront& front = fronts[groups++];

        // Cells, and the offsets within them that give the bilinear weights.
        const __m256d rFloor =
            _mm256_blendv_pd(_mm256_sub_pd(rpos, one), rpos, _mm256_cmp_pd(rpos, zero, _CMP_GE_OQ));
        const __m256d cFloor =
            _mm256_blendv_pd(_mm256_sub_pd(cpos, one), cpos, _mm256_cmp_pd(cpos, zero, _CMP_GE_OQ));
        const __m128i ri = _mm256_cvttpd_epi32(rFloor);
        const __m128i cj = _mm256_cvttpd_epi32(cFloor);
        front.dr = _mm256_sub_pd(rpos, _mm256_cvtepi32_pd(ri));
        front.dc = _mm256_sub_pd(cpos, _mm256_cvtepi32_pd(cj));
        // The padded offsets of the samples' first cells.
        front.base = _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(ri, margin), rowStride),
                                   _mm_mullo_epi32(_mm_add_epi32(cj, margin), cellStride));
        front.take = take;

        // Haar responses: from the column runs, or for lattice steps 1 and 2
        // with four columns in the row, four samples side by side from vector
        // reads; otherwise from the four samples' columns read one by one.
        __m256d X, Y;
        if (byRuns) {
          const double* const at = f.runs + (j0 - (ja - 2));
          const double* const left = at - 2 + edge * kRunLength;
          const double* const right = at + 2 + (1 - edge) * kRunLength;
          const HaarReads<__m256d> reads{{run(left, 0), run(at, 0), run(at, 1), run(right, 0),   // top
                                          run(left, 2), run(right, 2),                           // centre
                                          run(left, 4), run(right, 4),                           // below
                                          run(left, 6), run(at, 6), run(at, 7), run(right, 6)}};  // bottom
          haarResponses(reads, X, Y);
        } else if (istep <= 2 && j0 + 3 <= jb) {
          const int c = static_cast<int>(ci + j0 * istep);
          const SampleReads at{c, h, istep == 2};
          HaarReads<__m256d> reads;
#pragma GCC unroll 12
          for (int k = 0; k < kHaarReadCount; ++k)
            reads.value[k] = at(haarRow(kHaarReads[k].row, R0, R1, R2, R3), haarColumnOffset(kHaarReads[k].column, h));
          haarResponses(reads, X, Y);
          // Each lane's responses are its sample's alone; step 2 computed
          // them in the lanes of its reads, which are put in order once.
          if (istep == 2) {
            X = _mm256_permute4x64_pd(X, SampleReads::kStepTwoOrder);
            Y = _mm256_permute4x64_pd(Y, SampleReads::kStepTwoOrder);
          }
        } else {
          SampleColumns at;
          for (int l = 0; l < 4; ++l) at.c[l] = static_cast<int>(ci + std::min<std::int64_t>(j0 + l, jb) * istep);
          HaarReads<__m256d> reads;
#pragma GCC unroll 12
          for (int k = 0; k < kHaarReadCount; ++k)
            reads.value[k] = at(haarRow(kHaarReads[k].row, R0, R1, R2, R3), haarColumnOffset(kHaarReads[k].column, h));
          haarResponses(reads, X, Y);
        }
        const __m256d dx = _mm256_mul_pd(X, g);
        const __m256d dy = _mm256_mul_pd(Y, g);
        front.u = dx;
        front.v = dy;
        if (kTurned) turnResponses(dx, dy, cosine, sine, front.u, front.v);
      }

      for (int k = 0; k < groups; ++k) {
        const GroupFront& front = fronts[k];
        const int take = front.take;
        const __m256d u = front.u;
        const __m256d v = front.v;
        const __m256d dr = front.dr;
        const __m256d dc = front.dc;
        const __m256d rw0 = _mm256_sub_pd(one, dr);
        const __m256d cw0 = _mm256_sub_pd(one, dc);
        // The padded offsets of the first cells, two to a general register.
        const std::uint64_t offsets01 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(front.base));
        const std::uint64_t offsets23 = static_cast<std::uint64_t>(_mm_extract_epi64(front.base, 1));
        const int base[4] = {static_cast<int>(static_cast<std::uint32_t>(offsets01)),
                             static_cast<int>(offsets01 >> 32),
                             static_cast<int>(static_cast<std::uint32_t>(offsets23)),
                             static_cast<int>(offsets23 >> 32)};

        // Per sample the lanes (u < 0, v < 0, u >= 0, v >= 0); u >= 0 fails
        // for NaN, as in the scalar test.
        const __m256d uPos = _mm256_cmp_pd(u, zero, _CMP_GE_OQ);
        const __m256d vPos = _mm256_cmp_pd(v, zero, _CMP_GE_OQ);
        const __m256d uNeg = _mm256_xor_pd(uPos, allBits);
        const __m256d vNeg = _mm256_xor_pd(vPos, allBits);
        const __m256d t0 = _mm256_unpacklo_pd(uNeg, vNeg), t1 = _mm256_unpackhi_pd(uNeg, vNeg);
        const __m256d t2 = _mm256_unpacklo_pd(uPos, vPos), t3 = _mm256_unpackhi_pd(uPos, vPos);
        if (kBins == 4) {
          spreadPairs(u, v, rw0, dr, cw0, dc, pairs[0]);
        } else {
          spreadPairs(u, _mm256_andnot_pd(signBit, u), rw0, dr, cw0, dc, pairs[0]);
          spreadPairs(v, _mm256_andnot_pd(signBit, v), rw0, dr, cw0, dc, pairs[1]);
        }
        if (take & 1) addSampleToCells<kBins>(acc, cell, base[0], pairs, 0, _mm256_permute2f128_pd(t0, t2, 0x20), held);
        if (take & 2) addSampleToCells<kBins>(acc, cell, base[1], pairs, 1, _mm256_permute2f128_pd(t1, t3, 0x20), held);
        if (take & 4) addSampleToCells<kBins>(acc, cell, base[2], pairs, 2, _mm256_permute2f128_pd(t0, t2, 0x31), held);
        if (take & 8) addSampleToCells<kBins>(acc, cell, base[3], pairs, 3, _mm256_permute2f128_pd(t1, t3, 0x31), held);
      }
    }
  }
  if (held.at >= 0) storeHeld<kBins>(acc, cell, held);
  _mm256_zeroupper();
}

#pragma GCC diagnostic pop
#endif

// Model interval of lattice columns j with |A + B j| < bound (inverse: 1 / B,
// unused when B is 0): narrows [lo, hi]; false when no column can qualify.
bool narrowColumns(double A, double B, double inverse, double bound, double& lo, double& hi) {
  if (B == 0.0) return std::fabs(A) < bound;
  double a = (-bound - A) * inverse;
  double b = (bound - A) * inverse;
  if (a > b) std::swap(a, b);
  lo = std::max(lo, a);
  hi = std::min(hi, b);
  return lo <= hi;
}

}  // namespace

bool Kestrel::wideVectorsAvailable() { return kestrel::wideVectorsAvailable(); }
void Kestrel::useWideVectors(bool on) { kestrel::useWideVectors(on); }
bool Kestrel::usingWideVectors() { return kestrel::usingWideVectors(); }

bool Kestrel::sampleRows(const Window& win, bool turned) {
  const int n = _indexSize;
  const int B = _binsPerCell;
  if (n < 1 || n > kRowPathIndexLimit) return false;
  if (win.iFirst > win.iLast || win.jFirst > win.jLast) return true;   // no sample fits the image
  const auto within = [](std::int64_t v) { return v > -kLaneReach && v < kLaneReach; };
  const std::int64_t iReach = std::max(std::abs(win.iFirst), std::abs(win.iLast));
  const std::int64_t jReach = std::max(std::abs(win.jFirst), std::abs(win.jLast));
  if (!(win.spacing > 0.0 && std::isfinite(win.spacing)) || !within(win.step) || !within(win.ri) ||
      !within(win.ci) || !within(iReach * win.step) || !within(jReach * win.step))
    return false;

  SampleFrame f;
  f.step = static_cast<double>(win.step);
  f.istep = win.step;
  f.dr = win.dr;
  f.dc = win.dc;
  f.spacing = win.spacing;
  f.n = n;
  f.centre = f.n * 0.5;
  f.ci = win.ci;
  f.haar = win.haar;
  f.bins = B;
  if (turned) {
    f.cosine = _cosine;
    f.sine = _sine;
    f.P = (win.dr * _cosine) + (win.dc * _sine);
    f.Q = (win.dc * _cosine) - (_sine * win.dr);
    if (!(std::isfinite(f.cosine) && std::isfinite(f.sine) && std::isfinite(f.P) && std::isfinite(f.Q))) return false;
  }

  // The padded grid starts from the accumulator's content.
  const int side = n + kMarginBefore + kMarginAfter + 1;
  f.rowStride = side * B;
  _padded.assign(static_cast<std::size_t>(side) * side * B, 0.0);
  f.acc = _padded.data();
  f.gauss = _descGauss.data();
  // Cell (i, j) of the accumulator and of the padded grid; bins in groups
  // of four, 0, 1, 2, 3 in the one and 0, 2, 1, 3 in the other.
  const auto accumulatorCell = [&](int i, int j) { return _index.data() + (static_cast<std::size_t>(i) * n + j) * B; };
  const auto paddedCell = [&](int i, int j) {
    return _padded.data() + static_cast<std::size_t>(i + kMarginBefore) * f.rowStride +
           static_cast<std::size_t>(j + kMarginBefore) * B;
  };
  // Copies every cell one way or the other; the order of the bins is its
  // own inverse.
  const auto copyCells = [&](bool toPadded) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double* from = toPadded ? accumulatorCell(i, j) : paddedCell(i, j);
        double* to = toPadded ? paddedCell(i, j) : accumulatorCell(i, j);
        for (int k = 0; k < B; k += 4) {
          to[k] = from[k];
          to[k + 1] = from[k + 2];
          to[k + 2] = from[k + 1];
          to[k + 3] = from[k + 3];
        }
      }
  };
  copyCells(true);

  // Row model: rx = Ar + Br j and cx = Ac + Bc j, up to rounding; a sample
  // passes only if both lie within (n + 1) / 2 cells of the point.
  const double halfSide = (f.n + 1.0) * 0.5;
  const double reach = (static_cast<double>(iReach + jReach) * f.step + std::fabs(f.P) + std::fabs(f.Q) +
                        std::fabs(f.dr) + std::fabs(f.dc)) / f.spacing + f.n + 1.0;
  const double bound = halfSide + kModelMargin * reach;
  const double outerBound = bound + kModelMargin * reach;
  // The model's slopes and their inverses; the model's own rounding is far
  // inside its margin, so it may multiply by inverses where the exact
  // formulas divide.
  const double perCell = 1.0 / f.spacing;
  const double rowSlope = (f.sine * f.step) * perCell;
  const double columnSlope = turned ? (f.cosine * f.step) * perCell : f.step * perCell;
  const double rowInverse = rowSlope != 0.0 ? 1.0 / rowSlope : 0.0;
  const double columnInverse = columnSlope != 0.0 ? 1.0 / columnSlope : 0.0;
  f.width = _iwidth;
#ifdef KESTREL_X86
  const bool wide = kestrel::usingWideVectors();
  if (wide && columnRunsApply(win.step, win.haar, win.jLast - win.jFirst + 1)) {
    if (_columnRuns.empty()) _columnRuns.assign(kColumnRuns * kRunLength, 0.0);
    f.runs = _columnRuns.data();
  }
#endif
  double** I = _pixels;
  // Rows are gathered in chunks and handed to the row kernel together.
  SampleRow rows[kRowChunk];
  int rowCount = 0;
  const auto sampleChunk = [&] {
#ifdef KESTREL_X86
    if (wide) {
      if (turned) {
        if (B == 4) sampleRowsWide<true, 4>(f, rows, rowCount);
        else sampleRowsWide<true, 8>(f, rows, rowCount);
      } else {
        if (B == 4) sampleRowsWide<false, 4>(f, rows, rowCount);
        else sampleRowsWide<false, 8>(f, rows, rowCount);
      }
      rowCount = 0;
      return;
    }
#endif
    for (int k = 0; k < rowCount; ++k) {
      if (turned) sampleRowBaseline<true>(f, rows[k], rows[k].ja, rows[k].jb);
      else sampleRowBaseline<false>(f, rows[k], rows[k].ja, rows[k].jb);
    }
    rowCount = 0;
  };
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    SampleRow row{};
    double lo = static_cast<double>(win.jFirst);
    double hi = static_cast<double>(win.jLast);
    bool some;
    double rowStart = 0.0, columnStart = -f.dc * perCell;   // the models' values at j = 0
    if (turned) {
      const double di = static_cast<double>(i);
      row.icos = di * f.cosine;
      row.isin = di * f.sine;
      rowStart = ((row.icos * f.step) - f.P) * perCell;
      columnStart = ((-row.isin * f.step) - f.Q) * perCell;
      some = narrowColumns(rowStart, rowSlope, rowInverse, bound, lo, hi) &&
             narrowColumns(columnStart, columnSlope, columnInverse, bound, lo, hi);
    } else {
      row.rx = (static_cast<double>(i * win.step) - win.dr) / win.spacing;
      row.rpos = (row.rx + f.centre) - 0.5;
      some = row.rpos > -1.0 && row.rpos < f.n &&
             narrowColumns(columnStart, columnSlope, columnInverse, bound, lo, hi);
    }
    if (!some) continue;
    // lo and hi lie within [jFirst, jLast], far inside the 64-bit range, so
    // floor and ceiling follow from truncation without a library call. The
    // loosened bound puts every sample before lo or after hi outside the
    // window, so the run starts at the first column from lo and ends at the
    // last one up to hi.
    const std::int64_t loTrunc = static_cast<std::int64_t>(lo);
    const std::int64_t hiTrunc = static_cast<std::int64_t>(hi);
    const std::int64_t loCeiling = loTrunc + (lo > static_cast<double>(loTrunc));
    const std::int64_t hiFloor = hiTrunc - (hi < static_cast<double>(hiTrunc));
    std::int64_t ja = std::max(win.jFirst, loCeiling);
    std::int64_t jb = std::min(win.jLast, hiFloor);
    if (ja > jb) continue;
    const std::int64_t r = win.ri + i * win.step;
    row.top = I[r - win.haar];
    row.centre = I[r];
    row.below = I[r + 1];
    row.bottom = I[r + win.haar + 1];
    // The columns just outside the run fail the exact test by the bound's
    // margin. Each is tested all the same where the models put it near the
    // bound; should one pass, the run extends to the lattice's own end on
    // that side.
    double rx, cx, rpos, cpos;
    const auto passes = [&](std::int64_t j) {
      return turned ? windowPosition<true>(f, row, j, rx, cx, rpos, cpos)
                    : windowPosition<false>(f, row, j, rx, cx, rpos, cpos);
    };
    // An end that the models put beyond the bound by a second margin cannot
    // pass the exact test, so only ends nearer than that are tested.
    const auto near = [&](std::int64_t j) {
      const double dj = static_cast<double>(j);
      return (!turned || std::fabs(rowStart + rowSlope * dj) < outerBound) &&
             std::fabs(columnStart + columnSlope * dj) < outerBound;
    };
    if (ja > win.jFirst && near(ja - 1) && passes(ja - 1)) ja = win.jFirst;
    if (jb < win.jLast && near(jb + 1) && passes(jb + 1)) jb = win.jLast;
    row.ja = ja;
    row.jb = jb;
    rows[rowCount++] = row;
    if (rowCount == kRowChunk) sampleChunk();
  }
  sampleChunk();
  copyCells(false);
  return true;
}

// --- descriptor ------------------------------------------------------------

void Kestrel::makeDescriptor() {
  if (!_ipoint) return;
  Ipoint& p = *_ipoint;
  // Storage attached beforehand (attachDescriptors) is written in place.
  if (!p.ivec) p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(_vectLength));
  std::fill(_index.begin(), _index.end(), 0.0);

  const double f = factor();
  const double size = (f * kSizePerScale) * p.scale;
  const double row = f * p.y;
  const double col = f * p.x;
  if (_upright) {
    createUprightVector(size, row, col);
  } else {
    _sine = std::sin(p.ori);
    _cosine = std::cos(p.ori);
    createVector(size, row, col);
  }
  // The accumulator has the descriptor's layout.
  std::copy(_index.begin(), _index.end(), p.ivec.get());
  normalise();
}

Kestrel::Window Kestrel::openWindow(double s, double r, double c, double spread) {
  Window win;
  bool fits = _indexSize > 0;   // some sample may fit the image

  std::int64_t step = 1;
  const double half = s * 0.5 + 0.5;
  if (!(half < 1.0)) fits = truncate(half, step) && fits;   // a NaN or vast step fits nowhere
  win.step = fits ? step : 1;

  if (!truncate(r + 0.5, win.ri) || !truncate(c + 0.5, win.ci)) {
    fits = false;
    win.ri = win.ci = 0;
  }
  win.dr = r - static_cast<double>(win.ri);
  win.dc = c - static_cast<double>(win.ci);
  win.spacing = s * _magFactor;

  const double reach = ((((win.spacing * spread) * (_indexSize + 1)) * 0.5) / static_cast<double>(win.step)) + 0.5;
  std::int64_t radius = -1;                       // no samples for NaN and reach <= -1
  if (reach >= static_cast<double>(kRadiusCap)) radius = kRadiusCap;
  else if (reach > -1.0) radius = static_cast<std::int64_t>(reach);

  if (1.0 > s) {
    std::ostringstream line;
    line << " Warning: scale " << s << " detected, changed to 1.";
    note(line.str());
    s = 1.0;
  }

  // A sample fits when haar + 1 <= row < H - haar - 1 (and likewise for
  // columns): none does when 2 haar + 2 >= H. Limiting the lattice to the
  // rows and columns that fit drops only samples that would be rejected,
  // and keeps the order of the others.
  std::int64_t haar = 0;
  fits = truncate(s, haar) && haar < _iheight && haar < _iwidth && 2 * haar + 2 < _iheight &&
         2 * haar + 2 < _iwidth && fits;
  if (!fits) return win;
  win.haar = static_cast<int>(haar);
  const std::int64_t lo = haar + 1;
  win.iFirst = std::max(-radius, ceilDiv(lo - win.ri, win.step));
  win.iLast = std::min(radius, floorDiv((_iheight - haar - 2) - win.ri, win.step));
  win.jFirst = std::max(-radius, ceilDiv(lo - win.ci, win.step));
  win.jLast = std::min(radius, floorDiv((_iwidth - haar - 2) - win.ci, win.step));
  return win;
}

void Kestrel::createVector(double size, double row, double col) {
  const Window win = openWindow(size, row, col, kRotatedSpread);
  if (!sampleRows(win, true)) sampleLattice(win, true);
}

void Kestrel::createUprightVector(double size, double row, double col) {
  const Window win = openWindow(size, row, col, kUprightSpread);
  if (!sampleRows(win, false)) sampleLattice(win, false);
}

void Kestrel::sampleLattice(const Window& win, bool turned) {
  if (!turned) {
    const double n = _indexSize;
    const double centre = n * 0.5;
    for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
      const double rx = (static_cast<double>(i * win.step) - win.dr) / win.spacing;
      const double rpos = (rx + centre) - 0.5;
      const int sampleRow = static_cast<int>(win.ri + i * win.step);
      for (std::int64_t j = win.jFirst; j <= win.jLast; ++j) {
        const double cx = (static_cast<double>(j * win.step) - win.dc) / win.spacing;
        const double cpos = (cx + centre) - 0.5;
        if (rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)
          AddUprightSample(sampleRow, static_cast<int>(win.ci + j * win.step), rx, cx, rpos, cpos, win.haar);
      }
    }
    return;
  }
  const double P = (win.dr * _cosine) + (win.dc * _sine);
  const double Q = (win.dc * _cosine) - (_sine * win.dr);
  const double step = static_cast<double>(win.step);
  const double n = _indexSize;
  const double centre = n * 0.5;
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    const double di = static_cast<double>(i);
    const int sampleRow = static_cast<int>(win.ri + i * win.step);
    for (std::int64_t j = win.jFirst; j <= win.jLast; ++j) {
      const double dj = static_cast<double>(j);
      const double rx = ((((di * _cosine) + (dj * _sine)) * step) - P) / win.spacing;
      const double cx = ((((dj * _cosine) - (di * _sine)) * step) - Q) / win.spacing;
      const double rpos = (rx + centre) - 0.5;
      const double cpos = (cx + centre) - 0.5;
      if (rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)
        AddSample(sampleRow, static_cast<int>(win.ci + j * win.step), rx, cx, rpos, cpos, win.haar);
    }
  }
}

void Kestrel::AddSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar) {
  addSample(row, col, rx, cx, rpos, cpos, haar, true);
}

void Kestrel::AddUprightSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar) {
  addSample(row, col, rx, cx, rpos, cpos, haar, false);
}

void Kestrel::addSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar, bool turned) {
  // The wavelet covers pixel rows row - haar..row + haar and pixel columns
  // col - haar..col + haar; it must lie inside the image and leave out its
  // first pixel row and column.
  const std::int64_t h = haar;
  if (h < 0 || !(h + 1 <= row && row < _iheight - h - 1 && h + 1 <= col && col < _iwidth - h - 1)) return;
  const double g = descWeight(rx, cx);
  const double dx = haarX(row, col, haar) * g;
  const double dy = haarY(row, col, haar) * g;
  double u = dx, v = dy;
  if (turned) {
    u = (dx * _cosine) + (dy * _sine);
    v = (dx * _sine) - (dy * _cosine);
  }
  if (!_extended) {
    PlaceInIndex(u, u >= 0 ? 1 : 0, v, v >= 0 ? 3 : 2, rpos, cpos);
  } else {
    PlaceInIndex(u, v >= 0 ? 1 : 0, std::fabs(u), v >= 0 ? 3 : 2, rpos, cpos);
    PlaceInIndex(v, u >= 0 ? 5 : 4, std::fabs(v), u >= 0 ? 7 : 6, rpos, cpos);
  }
}

double Kestrel::descWeight(double rx, double cx) const {
  double d2;
  squaredDistance(rx, cx, d2);
  return descriptorWeight(_descGauss.data(), d2);
}

void Kestrel::PlaceInIndex(double value1, int bin1, double value2, int bin2, double rpos, double cpos) {
  const double n = _indexSize;
  // Outside -1 < pos < n no cell is touched.
  if (!(rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)) return;
  if (bin1 < 0 || bin1 >= _binsPerCell || bin2 < 0 || bin2 >= _binsPerCell) return;
  const int ri = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
  const int ci = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
  const double dr = rpos - ri;
  const double dc = cpos - ci;
  const double rowWeight[2] = {1.0 - dr, dr};
  const double colWeight[2] = {1.0 - dc, dc};
  for (int a = 0; a < 2; ++a) {
    const int cellRow = ri + a;
    if (cellRow < 0 || cellRow >= _indexSize) continue;
    for (int b = 0; b < 2; ++b) {
      const int cellCol = ci + b;
      if (cellCol < 0 || cellCol >= _indexSize) continue;
      double* cell = &_index[(static_cast<std::size_t>(cellRow) * _indexSize + cellCol) * _binsPerCell];
      cell[bin1] = cell[bin1] + ((value1 * rowWeight[a]) * colWeight[b]);
      cell[bin2] = cell[bin2] + ((value2 * rowWeight[a]) * colWeight[b]);
    }
  }
}

void Kestrel::note(const std::string& line) {
  if (_diagnostics) _diagnostics->push_back(line);
}

void Kestrel::normalise() {
  if (!_ipoint || !_ipoint->ivec) return;
  Ipoint& p = *_ipoint;
  double* v = p.ivec.get();
  const int L = _vectLength;
  double sum = 0.0;
  for (int k = 0; k < L; ++k) sum = sum + (v[k] * v[k]);
  const double len = L == 0 ? 0.0 : std::sqrt(sum);
  const double inv = 1.0 / len;
  // An empty vector cannot be scaled to unit length; it is reported like an
  // all-zero one.
  if (L == 0 || std::isnan(inv * v[0])) {
    std::ostringstream line;
    line << " Kestrel::normalise: NaN fever. x,y=" << p.x << "," << p.y << ", ori=" << p.ori << ", scale=" << p.scale;
    note(line.str());
    return;
  }
  for (int k = 0; k < L; ++k) v[k] = inv * v[k];
}

}  // namespace kestrel
