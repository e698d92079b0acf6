// kestrel.cpp: orientation assignment and descriptor vectors.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: descriptors are compared to the last bit.
#include "kestrel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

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
    : _iimage(iimage), _pixels(iimage ? iimage->getPixels() : nullptr) {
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

void Kestrel::assignOrientation() {
  if (_upright || !_ipoint) return;
  Ipoint& p = *_ipoint;
  const double f = factor();
  const double S = f * p.scale;

  _responses.clear();
  std::int64_t col0 = 0, row0 = 0, w = 0, step = 0;
  // A sample fits when w <= row < H - w - 2 (and likewise for columns), so
  // no sample fits when 2w + 2 >= H; a negative half-size fits nowhere.
  // Positions far outside the image, and non-finite values, fit nowhere.
  const bool some = truncate(f * p.x + 0.5, col0) && truncate(f * p.y + 0.5, row0) &&
                    truncate((S + S) + kOriWaveletBias, w) && truncate(S + kOriStepBias, step) && w >= 0 &&
                    w < _iheight && w < _iwidth && 2 * w + 2 < _iheight && 2 * w + 2 < _iwidth;
  if (some) {
    // Here w < 2^30 and 0 <= step <= w / 2 + 1, so no position overflows.
    for (int i = -kOriReach; i <= kOriReach; ++i) {
      for (int j = -kOriReach; j <= kOriReach; ++j) {
        const std::int64_t row = row0 + i * step;
        const std::int64_t col = col0 + j * step;
        const int d2 = i * i + j * j;
        if (!(row + w + 2 < _iheight && col + w + 2 < _iwidth && row - w >= 0 && col - w >= 0 && d2 < kOriDisc))
          continue;
        const double g = _oriGauss[d2];
        const double hx = haarX(static_cast<int>(row), static_cast<int>(col), static_cast<int>(w));
        const double hy = haarY(static_cast<int>(row), static_cast<int>(col), static_cast<int>(w));
        const double mag = std::sqrt((hx * hx) + (hy * hy));
        if (mag > 0) _responses.emplace_back(std::atan2(hy, hx), g * mag);
      }
    }
  }
  if (_responses.empty()) {
    p.ori = 0.0;
    return;
  }

  std::sort(_responses.begin(), _responses.end());
  const std::size_t m = _responses.size();
  for (std::size_t k = 0; k < m; ++k) {
    const std::pair<double, double> pair = _responses[k];
    _responses.emplace_back(pair.first + kTwoPiSingle, pair.second);
  }

  // Slide a window of width pi/3 over the angles, keeping the running sum of
  // weights T and of weighted angles A; the first window with the largest sum
  // gives the weighted mean angle.
  const auto& a = _responses;
  std::size_t s = 0, e = 0;
  double T = a[0].second;
  double A = a[0].second * a[0].first;
  double best = 0.0, result = 0.0;
  for (;;) {
    bool end = false;
    while (a[e].first - a[s].first < kWindowWidth) {
      if (T > best) {
        result = A / T;
        best = T;
      }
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
  p.ori = result;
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
// Bins of a padded cell: position of descriptor bin k & 3 within its group of four.
constexpr int kPaddedBin[4] = {0, 2, 1, 3};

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
};

// Per-row values of the row path.
struct SampleRow {
  const double* top = nullptr;      // integral row r - haar
  const double* centre = nullptr;   // r
  const double* below = nullptr;    // r + 1
  const double* bottom = nullptr;   // r + haar + 1
  double icos = 0.0;                // turned: i * cos and i * sin
  double isin = 0.0;
  double rx = 0.0;                  // upright: the row's rx and rpos
  double rpos = 0.0;
};

// The sample's grid position; true when it passes the window test.
template <bool kTurned>
inline bool windowPosition(const SampleFrame& f, const SampleRow& row, std::int64_t j, double& rx, double& cx,
                           double& rpos, double& cpos) {
  if (kTurned) {
    const double dj = static_cast<double>(j);
    rx = (((row.icos + (dj * f.sine)) * f.step) - f.P) / f.spacing;
    cx = ((((dj * f.cosine) - row.isin) * f.step) - f.Q) / f.spacing;
    rpos = (rx + f.centre) - 0.5;
  } else {
    rx = row.rx;
    rpos = row.rpos;
    cx = (static_cast<double>(j * f.istep) - f.dc) / f.spacing;
  }
  cpos = (cx + f.centre) - 0.5;
  return rpos > -1.0 && rpos < f.n && cpos > -1.0 && cpos < f.n;
}

// Lattice columns j in [jb, ja] of one row, one sample at a time.
template <bool kTurned>
void sampleRowBaseline(const SampleFrame& f, const SampleRow& row, std::int64_t ja, std::int64_t jb) {
  const int h = f.haar;
  const int cellStep = f.bins;
  for (std::int64_t j = ja; j <= jb; ++j) {
    double rx, cx, rpos, cpos;
    if (!windowPosition<kTurned>(f, row, j, rx, cx, rpos, cpos)) continue;
    const double g = descriptorWeight(f.gauss, (rx * rx) + (cx * cx));
    const int c = static_cast<int>(f.ci + j * f.istep);
    const double* R0 = row.top;
    const double* R1 = row.centre;
    const double* R2 = row.below;
    const double* R3 = row.bottom;
    const double right = ((R3[c + h + 1] + R0[c]) - R0[c + h + 1]) - R3[c];
    const double left = ((R3[c + 1] + R0[c - h]) - R0[c + 1]) - R3[c - h];
    const double upper = ((R2[c + h + 1] + R0[c - h]) - R0[c + h + 1]) - R2[c - h];
    const double lower = ((R3[c + h + 1] + R1[c - h]) - R1[c + h + 1]) - R3[c - h];
    const double dx = (right - left) * g;
    const double dy = (upper - lower) * g;
    double u = dx, v = dy;
    if (kTurned) {
      u = (dx * f.cosine) + (dy * f.sine);
      v = (dx * f.sine) - (dy * f.cosine);
    }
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

constexpr std::uint64_t kLaneOn = ~std::uint64_t(0);
// Lanes of a padded cell (bins 0, 2, 1, 3) that take the pair (u, v, u, v),
// by (u >= 0) + 2 (v >= 0).
alignas(32) constexpr std::uint64_t kNormalLanes[4][4] = {
    {kLaneOn, kLaneOn, 0, 0}, {0, kLaneOn, kLaneOn, 0}, {kLaneOn, 0, 0, kLaneOn}, {0, 0, kLaneOn, kLaneOn}};
// Lanes of a group of four extended bins (b, b + 2, b + 1, b + 3) that take
// (x, |x|, x, |x|), by the sign test that splits them.
alignas(32) constexpr std::uint64_t kExtendedLanes[2][4] = {{kLaneOn, kLaneOn, 0, 0}, {0, 0, kLaneOn, kLaneOn}};

// Four doubles p[column[k] + offset], k = 0..3, read one by one.
__attribute__((target("avx2"), always_inline)) inline __m256d loadLanes(const double* p, const int* column, int offset) {
  return _mm256_setr_pd(p[column[0] + offset], p[column[1] + offset], p[column[2] + offset], p[column[3] + offset]);
}

// The value pairs (first, second) of four samples for their cells (rw0 cw0,
// rw0 cw1, rw1 cw0, rw1 cw1), each weighted as (value * row weight) *
// column weight. Pair k of sample s is at out[k] + (s & 1) * 4 + (s >> 1) * 2.
__attribute__((target("avx2"), always_inline)) inline void spreadPairs(__m256d first, __m256d second, __m256d rw0,
                                                                       __m256d rw1, __m256d cw0, __m256d cw1,
                                                                       double (*out)[8]) {
  const __m256d f0 = _mm256_mul_pd(first, rw0);
  const __m256d f1 = _mm256_mul_pd(first, rw1);
  const __m256d s0 = _mm256_mul_pd(second, rw0);
  const __m256d s1 = _mm256_mul_pd(second, rw1);
  const __m256d fw[4] = {_mm256_mul_pd(f0, cw0), _mm256_mul_pd(f0, cw1), _mm256_mul_pd(f1, cw0), _mm256_mul_pd(f1, cw1)};
  const __m256d sw[4] = {_mm256_mul_pd(s0, cw0), _mm256_mul_pd(s0, cw1), _mm256_mul_pd(s1, cw0), _mm256_mul_pd(s1, cw1)};
  for (int k = 0; k < 4; ++k) {
    _mm256_store_pd(out[k], _mm256_unpacklo_pd(fw[k], sw[k]));
    _mm256_store_pd(out[k] + 4, _mm256_unpackhi_pd(fw[k], sw[k]));
  }
}

// The same as sampleRowBaseline, four lattice columns at a time in 256-bit
// lanes; each lane performs the scalar operations of its sample, and the
// lanes are added into the grid one after the other in column order.
template <bool kTurned>
__attribute__((target("avx2"))) void sampleRowWide(const SampleFrame& f, const SampleRow& row, std::int64_t ja,
                                                   std::int64_t jb) {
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
  const __m256d P = _mm256_set1_pd(f.P);
  const __m256d Q = _mm256_set1_pd(f.Q);
  const __m256d dcLattice = _mm256_set1_pd(f.dc);
  const __m256d icos = _mm256_set1_pd(row.icos);
  const __m256d isin = _mm256_set1_pd(row.isin);
  const __m256d rowRx = _mm256_set1_pd(row.rx);
  const __m256d rowRpos = _mm256_set1_pd(row.rpos);
  const __m256d tableSize = _mm256_set1_pd(Kestrel::kDescTableSize);
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m128i laneOffsets = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i last = _mm_set1_epi32(static_cast<int>(jb));
  const __m128i ci = _mm_set1_epi32(static_cast<int>(f.ci));
  const __m128i istep = _mm_set1_epi32(static_cast<int>(f.istep));
  const __m128i margin = _mm_set1_epi32(kMarginBefore);
  const __m128i rowStride = _mm_set1_epi32(f.rowStride);
  const __m128i cellStride = _mm_set1_epi32(f.bins);
  const std::ptrdiff_t cellOffset[4] = {0, f.bins, f.rowStride, f.rowStride + f.bins};
  alignas(32) double pairs[2][4][8];
  alignas(16) int base[4];

  for (std::int64_t j0 = ja; j0 <= jb; j0 += 4) {
    const int lanes = static_cast<int>(std::min<std::int64_t>(4, jb - j0 + 1));
    // Columns past jb repeat jb's, so that their reads stay in the image.
    const __m128i jv = _mm_min_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(j0)), laneOffsets), last);
    __m256d rx, cx, rpos;
    if (kTurned) {
      const __m256d dj = _mm256_cvtepi32_pd(jv);
      rx = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(icos, _mm256_mul_pd(dj, sine)), step), P), spacing);
      cx = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(dj, cosine), isin), step), Q), spacing);
      rpos = _mm256_sub_pd(_mm256_add_pd(rx, centre), half);
    } else {
      rx = rowRx;
      rpos = rowRpos;
      cx = _mm256_div_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(_mm_mullo_epi32(jv, istep)), dcLattice), spacing);
    }
    __m256d cpos = _mm256_sub_pd(_mm256_add_pd(cx, centre), half);
    const __m256d inside =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(rpos, minusOne, _CMP_GT_OQ), _mm256_cmp_pd(rpos, n, _CMP_LT_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(cpos, minusOne, _CMP_GT_OQ), _mm256_cmp_pd(cpos, n, _CMP_LT_OQ)));
    const int take = _mm256_movemask_pd(inside) & ((1 << lanes) - 1);
    if (take == 0) continue;
    // Lanes that do not take part get position 0, which keeps their table
    // reads and cell numbers in range; their results are not added.
    rx = _mm256_and_pd(rx, inside);
    cx = _mm256_and_pd(cx, inside);
    rpos = _mm256_and_pd(rpos, inside);
    cpos = _mm256_and_pd(cpos, inside);

    const __m256d d2 = _mm256_add_pd(_mm256_mul_pd(rx, rx), _mm256_mul_pd(cx, cx));
    __m256d g;
    if (_mm256_movemask_pd(_mm256_cmp_pd(d2, tableSize, _CMP_LT_OQ)) == 0xF) {
      alignas(16) int k[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm256_cvttpd_epi32(d2));
      g = loadLanes(f.gauss, k, 0);
    } else {
      alignas(32) double d2s[4];
      alignas(32) double gs[4];
      _mm256_store_pd(d2s, d2);
      for (int k = 0; k < 4; ++k) gs[k] = descriptorWeight(f.gauss, d2s[k]);
      g = _mm256_load_pd(gs);
    }

    // Haar responses: X from rows top and bottom, Y from all four.
    alignas(16) int c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_add_epi32(ci, _mm_mullo_epi32(jv, istep)));
    const int h = f.haar;
    const __m256d t0 = loadLanes(row.top, c, 0);
    const __m256d tR = loadLanes(row.top, c, h + 1);
    const __m256d tL = loadLanes(row.top, c, -h);
    const __m256d tN = loadLanes(row.top, c, 1);
    const __m256d b0 = loadLanes(row.bottom, c, 0);
    const __m256d bR = loadLanes(row.bottom, c, h + 1);
    const __m256d bL = loadLanes(row.bottom, c, -h);
    const __m256d bN = loadLanes(row.bottom, c, 1);
    const __m256d eR = loadLanes(row.below, c, h + 1);
    const __m256d eL = loadLanes(row.below, c, -h);
    const __m256d mR = loadLanes(row.centre, c, h + 1);
    const __m256d mL = loadLanes(row.centre, c, -h);
    const __m256d right = _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(bR, t0), tR), b0);
    const __m256d left = _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(bN, tL), tN), bL);
    const __m256d upper = _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(eR, tL), tR), eL);
    const __m256d lower = _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(bR, mL), mR), bL);
    const __m256d dx = _mm256_mul_pd(_mm256_sub_pd(right, left), g);
    const __m256d dy = _mm256_mul_pd(_mm256_sub_pd(upper, lower), g);
    __m256d u = dx, v = dy;
    if (kTurned) {
      u = _mm256_add_pd(_mm256_mul_pd(dx, cosine), _mm256_mul_pd(dy, sine));
      v = _mm256_sub_pd(_mm256_mul_pd(dx, sine), _mm256_mul_pd(dy, cosine));
    }

    // Cells and bilinear weights.
    const __m256d rFloor = _mm256_blendv_pd(_mm256_sub_pd(rpos, one), rpos, _mm256_cmp_pd(rpos, zero, _CMP_GE_OQ));
    const __m256d cFloor = _mm256_blendv_pd(_mm256_sub_pd(cpos, one), cpos, _mm256_cmp_pd(cpos, zero, _CMP_GE_OQ));
    const __m128i ri = _mm256_cvttpd_epi32(rFloor);
    const __m128i cj = _mm256_cvttpd_epi32(cFloor);
    const __m256d dr = _mm256_sub_pd(rpos, _mm256_cvtepi32_pd(ri));
    const __m256d dc = _mm256_sub_pd(cpos, _mm256_cvtepi32_pd(cj));
    const __m256d rw0 = _mm256_sub_pd(one, dr);
    const __m256d cw0 = _mm256_sub_pd(one, dc);
    _mm_store_si128(reinterpret_cast<__m128i*>(base),
                    _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(ri, margin), rowStride),
                                  _mm_mullo_epi32(_mm_add_epi32(cj, margin), cellStride)));
    const int uPos = _mm256_movemask_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ));
    const int vPos = _mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ));

    if (f.bins == 4) {
      spreadPairs(u, v, rw0, dr, cw0, dc, pairs[0]);
    } else {
      spreadPairs(u, _mm256_andnot_pd(signBit, u), rw0, dr, cw0, dc, pairs[0]);
      spreadPairs(v, _mm256_andnot_pd(signBit, v), rw0, dr, cw0, dc, pairs[1]);
    }

    for (int s = 0; s < lanes; ++s) {
      if (!((take >> s) & 1)) continue;
      double* cell = f.acc + base[s];
      const int at = (s & 1) * 4 + (s >> 1) * 2;
      if (f.bins == 4) {
        const __m256d lanesOn = _mm256_load_pd(reinterpret_cast<const double*>(kNormalLanes[((uPos >> s) & 1) | (((vPos >> s) & 1) << 1)]));
        for (int k = 0; k < 4; ++k) {
          double* bins = cell + cellOffset[k];
          const __m256d add = _mm256_and_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pairs[0][k] + at)), lanesOn);
          _mm256_storeu_pd(bins, _mm256_add_pd(_mm256_loadu_pd(bins), add));
        }
      } else {
        const __m256d byV = _mm256_load_pd(reinterpret_cast<const double*>(kExtendedLanes[(vPos >> s) & 1]));
        const __m256d byU = _mm256_load_pd(reinterpret_cast<const double*>(kExtendedLanes[(uPos >> s) & 1]));
        for (int k = 0; k < 4; ++k) {
          double* bins = cell + cellOffset[k];
          const __m256d addU = _mm256_and_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pairs[0][k] + at)), byV);
          const __m256d addV = _mm256_and_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pairs[1][k] + at)), byU);
          _mm256_storeu_pd(bins, _mm256_add_pd(_mm256_loadu_pd(bins), addU));
          _mm256_storeu_pd(bins + 4, _mm256_add_pd(_mm256_loadu_pd(bins + 4), addV));
        }
      }
    }
  }
}

bool detectWideVectors() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#else

bool detectWideVectors() { return false; }

#endif

const bool kWideVectorsAvailable = detectWideVectors();
bool gUseWideVectors = kWideVectorsAvailable;

// Model interval of lattice columns j with |A + B j| < bound: narrows
// [lo, hi]; false when no column can qualify.
bool narrowColumns(double A, double B, double bound, double& lo, double& hi) {
  if (B == 0.0) return std::fabs(A) < bound;
  double a = (-bound - A) / B;
  double b = (bound - A) / B;
  if (a > b) std::swap(a, b);
  lo = std::max(lo, a);
  hi = std::min(hi, b);
  return lo <= hi;
}

}  // namespace

bool Kestrel::wideVectorsAvailable() { return kWideVectorsAvailable; }
void Kestrel::useWideVectors(bool on) { gUseWideVectors = on && kWideVectorsAvailable; }
bool Kestrel::usingWideVectors() { return gUseWideVectors; }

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
  const auto padded = [&](int i, int j, int k) -> double& {
    return _padded[static_cast<std::size_t>(i + kMarginBefore) * f.rowStride +
                   static_cast<std::size_t>(j + kMarginBefore) * B + (k & ~3) + kPaddedBin[k & 3]];
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < B; ++k) padded(i, j, k) = _index[(static_cast<std::size_t>(i) * n + j) * B + k];

  // Row model: rx = Ar + Br j and cx = Ac + Bc j, up to rounding; a sample
  // passes only if both lie within (n + 1) / 2 cells of the point.
  const double halfSide = (f.n + 1.0) * 0.5;
  const double reach = (static_cast<double>(iReach + jReach) * f.step + std::fabs(f.P) + std::fabs(f.Q) +
                        std::fabs(f.dr) + std::fabs(f.dc)) / f.spacing + f.n + 1.0;
  const double bound = halfSide + kModelMargin * reach;
  const bool wide = gUseWideVectors;
  double** I = _pixels;
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    SampleRow row;
    double lo = static_cast<double>(win.jFirst);
    double hi = static_cast<double>(win.jLast);
    bool some;
    if (turned) {
      const double di = static_cast<double>(i);
      row.icos = di * f.cosine;
      row.isin = di * f.sine;
      some = narrowColumns(((row.icos * f.step) - f.P) / f.spacing, (f.sine * f.step) / f.spacing, bound, lo, hi) &&
             narrowColumns(((-row.isin * f.step) - f.Q) / f.spacing, (f.cosine * f.step) / f.spacing, bound, lo, hi);
    } else {
      row.rx = (static_cast<double>(i * win.step) - win.dr) / win.spacing;
      row.rpos = (row.rx + f.centre) - 0.5;
      some = row.rpos > -1.0 && row.rpos < f.n &&
             narrowColumns(-f.dc / f.spacing, f.step / f.spacing, bound, lo, hi);
    }
    if (!some) continue;
    std::int64_t ja = std::max(win.jFirst, static_cast<std::int64_t>(std::floor(lo)) - 1);
    std::int64_t jb = std::min(win.jLast, static_cast<std::int64_t>(std::ceil(hi)) + 1);
    if (ja > jb) continue;
    const std::int64_t r = win.ri + i * win.step;
    row.top = I[r - win.haar];
    row.centre = I[r];
    row.below = I[r + 1];
    row.bottom = I[r + win.haar + 1];
    // The run of passing samples must lie strictly inside the bound unless
    // the bound is the lattice's own end.
    double rx, cx, rpos, cpos;
    const auto passes = [&](std::int64_t j) {
      return turned ? windowPosition<true>(f, row, j, rx, cx, rpos, cpos)
                    : windowPosition<false>(f, row, j, rx, cx, rpos, cpos);
    };
    if (ja > win.jFirst && passes(ja)) ja = win.jFirst;
    if (jb < win.jLast && passes(jb)) jb = win.jLast;
#ifdef KESTREL_X86
    if (wide) {
      if (turned) sampleRowWide<true>(f, row, ja, jb);
      else sampleRowWide<false>(f, row, ja, jb);
      continue;
    }
#endif
    if (turned) sampleRowBaseline<true>(f, row, ja, jb);
    else sampleRowBaseline<false>(f, row, ja, jb);
  }

  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < B; ++k) _index[(static_cast<std::size_t>(i) * n + j) * B + k] = padded(i, j, k);
  return true;
}

// --- descriptor ------------------------------------------------------------

void Kestrel::makeDescriptor() {
  if (!_ipoint) return;
  Ipoint& p = *_ipoint;
  p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(_vectLength));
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
    std::cerr << " Warning: scale " << s << " detected, changed to 1." << std::endl;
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
  return descriptorWeight(_descGauss.data(), (rx * rx) + (cx * cx));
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
    std::cerr << " Kestrel::normalise: NaN fever. x,y=" << p.x << "," << p.y << ", ori=" << p.ori
              << ", scale=" << p.scale << std::endl;
    return;
  }
  for (int k = 0; k < L; ++k) v[k] = inv * v[k];
}

}  // namespace kestrel
