// extremum_search.cpp: the search of FastHessian's maps for maxima in
// position and scale (blocks of eight cells passed over, baseline or four
// at a time in 256-bit lanes, where they lie below the threshold), their
// sub-pixel refinement by a quadratic fit, the points they make, and the
// 3 x 3 linear solve of the fit. The maps are made in response_maps.cpp.
#include "fasthessian.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "threads.h"

// Like the response maps, the search takes its baseline code in clang
// builds (the fuzz build).
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

// Block maxima below this fraction of the threshold are not examined.
constexpr double kCandidateFraction = 0.8;
// An offset beyond this (in cells) moves the candidate by one cell.
constexpr double kMoveOffset = 0.6;
// An offset beyond this (in cells or maps) drops the candidate.
constexpr double kMaxOffset = 1.5;
// Moves a candidate may make before its fit is final.
constexpr int kMaxMoves = 5;
// Scale of a point per unit sigma (sigma 1 is the 9 x 9 filter).
constexpr double kScalePerSigma = 1.2;
// Rows of blocks per chunk of the search at least, and chunks per thread
// (candidates cluster, so rows differ much in cost).
constexpr std::size_t kSmallestRowChunk = 4;
constexpr std::size_t kRowChunksPerThread = 16;

// The four map rows of a row of search blocks: rows k and k + 1 of the lower
// map and of the upper one. Block j holds their columns j and j + 1.
struct BlockRows {
  const double* lowerTop;
  const double* lowerBottom;
  const double* upperTop;
  const double* upperBottom;
  // Rows k + 1 and k + 2 of the maps below and above the pair, which the
  // neighbourhood of an examined block reads (rows k - 1 and k were fetched
  // for the row of blocks before): fetched ahead while blocks are passed
  // over, since those maps are not otherwise read in order.
  const double* ahead[4];
};

// Columns ahead of the block scan at which those rows are fetched; a fetch
// past a row's end is a hint only and never faults.
constexpr int kFetchAhead = 32;

// Whether all eight cells of block j lie below t. A NaN cell fails its
// comparison, so its block is examined.
inline bool blockBelow(const BlockRows& b, int j, double t) {
  return (t > b.lowerTop[j]) & (t > b.lowerTop[j + 1]) & (t > b.lowerBottom[j]) & (t > b.lowerBottom[j + 1]) &
         (t > b.upperTop[j]) & (t > b.upperTop[j + 1]) & (t > b.upperBottom[j]) & (t > b.upperBottom[j + 1]);
}

// The first block of j, j + 2, ... before end that does not lie wholly below
// t; end when there is none.
int nextBlockBaseline(const BlockRows& b, int j, int end, double t) {
  for (; j < end; j += 2)
    if (!blockBelow(b, j, t)) return j;
  return end;
}

#ifdef KESTREL_X86
// Bit c set where column at + c (c < 4) lies below t in all four rows.
__attribute__((target("avx2"), always_inline)) inline int columnsBelow(const BlockRows& b, int at, __m256d t) {
  const __m256d lower = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_loadu_pd(b.lowerTop + at), _CMP_GT_OQ),
                                      _mm256_cmp_pd(t, _mm256_loadu_pd(b.lowerBottom + at), _CMP_GT_OQ));
  const __m256d upper = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_loadu_pd(b.upperTop + at), _CMP_GT_OQ),
                                      _mm256_cmp_pd(t, _mm256_loadu_pd(b.upperBottom + at), _CMP_GT_OQ));
  return _mm256_movemask_pd(_mm256_and_pd(lower, upper));
}

// nextBlockBaseline with four blocks (eight columns) at a time: the same
// comparisons, t > cell, in 256-bit lanes.
__attribute__((target("avx2"))) int nextBlockWide(const BlockRows& b, int j, int end, double t) {
  const __m256d threshold = _mm256_set1_pd(t);
  for (; j + 6 < end; j += 8) {
    for (const double* row : b.ahead) _mm_prefetch(reinterpret_cast<const char*>(row + j + kFetchAhead), _MM_HINT_T0);
    // Bit c: column j + c lies below t in all four rows; block q (columns
    // j + 2q and j + 2q + 1) when bits 2q and 2q + 1 both are.
    const int columns = columnsBelow(b, j, threshold) | (columnsBelow(b, j + 4, threshold) << 4);
    const int examined = ~(columns & (columns >> 1)) & 0x55;
    if (examined != 0) {
      _mm256_zeroupper();
      return j + __builtin_ctz(static_cast<unsigned>(examined));
    }
  }
  _mm256_zeroupper();
  return nextBlockBaseline(b, j, end, t);
}
#endif

}  // namespace

// ---------------------------------------------------------------------- search

void FastHessian::findMaximum(int* borders, int, int factor) {
  const double t = kCandidateFraction * _blobThreshold;
  const int n = _nLayers;
  if (n - 2 <= 0) return;
  const int H = _layers[0]->getHeight();
#ifdef KESTREL_X86
  const bool wide = usingWideVectors();
#endif

  for (int i = 1; i < n - 1; i += 2) {
    // The neighbourhood reaches one row and column beyond the scanned
    // blocks; a border of at least 1 keeps that inside the map.
    const int B = std::max(borders[i + 1], 1);
    double** lower = _layers[i]->getPixels();
    double** upper = _layers[i + 1]->getPixels();
    double** below = _layers[i - 1]->getPixels();
    double** above = _layers[i + 2 < n ? i + 2 : i + 1]->getPixels();
    // Rows of blocks k = B + 1, B + 3, ... below H - B - 1, in chunks of
    // consecutive rows; each chunk's points go to its own list.
    const int firstRow = B + 1;
    const std::size_t blockRows = firstRow < H - B - 1 ? static_cast<std::size_t>((H - B - 1 - firstRow + 1) / 2) : 0;
    const Chunks chunks = chunksFor(blockRows, _threads, kRowChunksPerThread, kSmallestRowChunk);
    const auto chunkCount = static_cast<std::ptrdiff_t>(chunks.count());
    std::vector<std::vector<Ipoint>> found(chunks.count());
    RegionFailure failure;
#pragma omp parallel for schedule(dynamic) num_threads(_threads) if (_threads > 1 && chunkCount > 1)
    for (std::ptrdiff_t c = 0; c < chunkCount; ++c) {
      failure.guard([&] {
        const auto chunk = static_cast<std::size_t>(c);
        for (std::size_t q = chunks.begin(chunk); q < chunks.end(chunk); ++q) {
          const int k = firstRow + 2 * static_cast<int>(q);
#ifdef KESTREL_X86
          searchRow(lower, upper, below, above, i, k, B, t, wide, factor, borders, found[chunk]);
#else
          searchRow(lower, upper, below, above, i, k, B, t, false, factor, borders, found[chunk]);
#endif
        }
      });
    }
    failure.rethrow();
    for (std::vector<Ipoint>& chunk : found)
      for (Ipoint& point : chunk) _ipts->push_back(std::move(point));
  }
}

void FastHessian::searchRow(double** lower, double** upper, double** below, double** above, int i, int k, int B,
                            double t, [[maybe_unused]] bool wide, int factor, const int* borders,
                            std::vector<Ipoint>& points) const {
  const int n = _nLayers;
  const int W = _layers[0]->getWidth();
  const BlockRows rows{lower[k], lower[k + 1], upper[k], upper[k + 1],
                       {below[k + 1], below[k + 2], above[k + 1], above[k + 2]}};
  const int end = W - B - 1;
  // Most blocks lie wholly below t: then their maximum does too, and
  // they are passed over, several at a time where vector units allow.
  for (int j = B + 1;; j += 2) {
#ifdef KESTREL_X86
    j = wide ? nextBlockWide(rows, j, end, t) : nextBlockBaseline(rows, j, end, t);
#else
    j = nextBlockBaseline(rows, j, end, t);
#endif
    if (j >= end) break;
    // Block maximum, in the order map i (k,j) (k,j+1) (k+1,j) (k+1,j+1),
    // then map i+1 likewise; the earlier cell wins a tie. Chosen without
    // branches: which cell wins depends on the data.
    const double cells[8] = {rows.lowerTop[j], rows.lowerTop[j + 1], rows.lowerBottom[j], rows.lowerBottom[j + 1],
                             rows.upperTop[j], rows.upperTop[j + 1], rows.upperBottom[j], rows.upperBottom[j + 1]};
    double m = cells[0];
    int best = 0;
    for (int cell = 1; cell < 8; ++cell) {
      const bool greater = cells[cell] > m;
      m = greater ? cells[cell] : m;
      best = greater ? cell : best;
    }
    const int ml = best < 4 ? i : i + 1;
    const int mh = k + ((best >> 1) & 1);
    const int mw = j + (best & 1);
    if (t > m) continue;
    if (ml == i + 1 && ml == n - 1) continue;   // the top map has none above it

    const int dl = ml == i ? -1 : 1;
    const int dr = mh == k ? -1 : 1;
    const int dc = mw == j ? -1 : 1;
    double** beyond = _layers[ml + dl]->getPixels();
    double** same = _layers[ml]->getPixels();
    double** within = _layers[ml - dl]->getPixels();
    // The map beyond the block: its nine cells; this map and the block's
    // other map: the five cells outside the block. All are compared,
    // without a branch between them.
    bool greater = false;
    for (int rr = -1; rr <= 1; ++rr)
      for (int cc = -1; cc <= 1; ++cc) greater |= beyond[mh + rr][mw + cc] > m;
    for (double** map : {same, within})
      greater |= (map[mh + dr][mw - 1] > m) | (map[mh + dr][mw] > m) | (map[mh + dr][mw + 1] > m) |
                 (map[mh][mw + dc] > m) | (map[mh - dr][mw + dc] > m);
    if (greater) continue;
    refine(ml, mh, mw, factor, kMaxMoves, borders, points);
  }
}

void FastHessian::interpFeature(int layer, int row, int column, Image*, int, int factor,
                                int steps, int* borders) {
  refine(layer, row, column, factor, steps, borders, *_ipts);
}

void FastHessian::refine(int layer, int row, int column, int factor, int steps, const int* borders,
                         std::vector<Ipoint>& points) const {
  const int H = _layers[0]->getHeight();
  const int W = _layers[0]->getWidth();
  const int limit = borders[layer];
  // Each further fit is one more pass of this loop with one step fewer.
  for (;;) {
    double response = 0.0;
    double offset[3];
    if (fit(layer, row, column, response, offset) != 0) return;
    const double ds = offset[0], dr = offset[1], dc = offset[2];

    int nextRow = row;
    if (dr > kMoveOffset && row < H - limit) nextRow = row + 1;
    else if (dr < -kMoveOffset && row > limit) nextRow = row - 1;
    int nextColumn = column;
    if (dc > kMoveOffset && column < W - limit) nextColumn = column + 1;
    else if (dc < -kMoveOffset && column > limit) nextColumn = column - 1;
    // A move whose fit would read outside the maps' storage is not made.
    if (nextRow - 1 < 0 || nextRow + 1 >= _mapHeight) nextRow = row;
    if (nextColumn - 1 < 0 || nextColumn + 1 >= _mapWidth) nextColumn = column;

    if (steps > 0 && (nextRow != row || nextColumn != column)) {
      row = nextRow;
      column = nextColumn;
      --steps;
      continue;
    }

    if (std::isnan(ds) || std::isnan(dr) || std::isnan(dc)) return;
    if (std::fabs(ds) > kMaxOffset || std::fabs(dr) > kMaxOffset || std::fabs(dc) > kMaxOffset) return;
    if (_blobThreshold > response) return;

    const double f = factor;
    const double sigma =
        (static_cast<double>(_initLobe) + static_cast<double>(factor - 1) * _nLayers +
         (2.0 * f) * (static_cast<double>(layer) + ds)) /
        3.0;
    appendPoint((static_cast<double>(column) + dc) * f, (static_cast<double>(row) + dr) * f, sigma, response,
                points);
    return;
  }
}

int FastHessian::fitQuadrat(int layer, int row, int column, double& response) {
  return fit(layer, row, column, response, _offset);
}

int FastHessian::fit(int layer, int row, int column, double& response, double* offset) const {
  double** a = _layers[layer]->getPixels();
  double** p = _layers[layer + 1]->getPixels();
  double** q = _layers[layer - 1]->getPixels();
  const int r = row, c = column;
  const double vc = a[r][c];

  const double gs = (p[r][c] - q[r][c]) * 0.5;
  const double gr = (a[r + 1][c] - a[r - 1][c]) * 0.5;
  const double gc = (a[r][c + 1] - a[r][c - 1]) * 0.5;

  const double hss = (p[r][c] + q[r][c]) - 2.0 * vc;
  const double hrr = (a[r - 1][c] + a[r + 1][c]) - 2.0 * vc;
  const double hcc = (a[r][c - 1] + a[r][c + 1]) - 2.0 * vc;

  const double hsr = ((p[r + 1][c] - p[r - 1][c]) - (q[r + 1][c] - q[r - 1][c])) * 0.25;
  const double hsc = ((p[r][c + 1] - p[r][c - 1]) - (q[r][c + 1] - q[r][c - 1])) * 0.25;
  const double hrc = ((a[r + 1][c + 1] - a[r + 1][c - 1]) - (a[r - 1][c + 1] - a[r - 1][c - 1])) * 0.25;

  double matrix[3][3] = {{hss, hsr, hsc}, {hsr, hrr, hrc}, {hsc, hrc, hcc}};
  offset[0] = -gs;
  offset[1] = -gr;
  offset[2] = -gc;
  if (SolveLinearSystem(offset, matrix) != 0) return -1;
  response = (((gs * offset[0]) + (gr * offset[1])) + (gc * offset[2])) * 0.5 + vc;
  return 0;
}

void FastHessian::makeIpoint(double column, double row, double sigma, double response) {
  appendPoint(column, row, sigma, response, *_ipts);
}

void FastHessian::appendPoint(double column, double row, double sigma, double response,
                              std::vector<Ipoint>& points) const {
  const double shrink = _doubled ? 2.0 : 1.0;
  const double S = _step;
  Ipoint point;
  point.x = (S * column) / shrink;
  point.y = (S * row) / shrink;
  point.scale = (sigma * kScalePerSigma) / shrink;
  point.strength = response;
  point.ori = 0.0;

  // Trace filter geometry in integral-image pixels, each value rounded by
  // adding 0.5 and truncating.
  const double centreX = (S * column) + 0.5;
  const double centreY = (S * row) + 0.5;
  const double lobe = (3.0 * sigma) + 0.5;
  // A value beyond an int is far outside any integral image.
  const auto fitsInt = [](double v) { return v > static_cast<double>(INT_MIN) && v < static_cast<double>(INT_MAX); };
  if (!fitsInt(centreX) || !fitsInt(centreY) || !fitsInt(lobe)) return;
  const long long X = static_cast<int>(centreX);
  const long long Y = static_cast<int>(centreY);
  const long long L = static_cast<int>(lobe);
  const long long g = L / 2;
  // Keep the point only if every read of the trace filter, rows and columns
  // centre - L - g .. centre + L + g + 1, lies inside the integral image.
  const long long height = _iimage->getHeight();
  const long long width = _iimage->getWidth();
  if (!(Y + L + g < height - 1 && Y - L - g >= 0 && X + L + g < width - 1 && X - L - g >= 0)) return;

  int geom[9] = {static_cast<int>(X),     static_cast<int>(Y),     static_cast<int>(g),
                  static_cast<int>(2 * g), static_cast<int>(3 * g), static_cast<int>(X + L),
                  static_cast<int>(X - L), static_cast<int>(Y + L), static_cast<int>(Y - L)};
  point.laplace = _iimage->getTrace(geom);
  points.push_back(std::move(point));
}

// --------------------------------------------------------------- linear solve

int LU(double (*a)[3], int* indx, double& parity) {
  double scale[3];
  parity = 1.0;
  for (int i = 0; i < 3; ++i) {
    double big = 0.0;
    for (int j = 0; j < 3; ++j) {
      const double magnitude = std::fabs(a[i][j]);
      if (magnitude > big) big = magnitude;
    }
    if (big == 0.0) return -1;
    scale[i] = 1.0 / big;
  }
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < i; ++k) sum = sum - a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    double big = 0.0;
    // A column of NaNs accepts no pivot; the diagonal row then stays.
    int pivot = j;
    for (int i = j; i < 3; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum = sum - a[i][k] * a[k][j];
      a[i][j] = sum;
      const double merit = scale[i] * std::fabs(sum);
      if (merit >= big) {
        big = merit;
        pivot = i;
      }
    }
    if (pivot != j) {
      for (int k = 0; k < 3; ++k) std::swap(a[pivot][k], a[j][k]);
      parity = -parity;
      scale[pivot] = scale[j];
    }
    indx[j] = pivot;
    if (j < 2) {
      const double reciprocal = 1.0 / a[j][j];
      for (int i = j + 1; i < 3; ++i) a[i][j] = a[i][j] * reciprocal;
    }
  }
  return 0;
}

int SolveLinearSystem(double* b, double (*a)[3]) {
  int indx[3];
  double parity;
  if (LU(a, indx, parity) != 0) return -1;
  int first = -1;
  for (int i = 0; i < 3; ++i) {
    const int ip = indx[i];
    double sum = b[ip];
    b[ip] = b[i];
    if (first >= 0) {
      for (int j = first; j < i; ++j) sum = sum - a[i][j] * b[j];
    } else if (sum != 0.0) {
      first = i;
    }
    b[i] = sum;
  }
  for (int i = 2; i >= 0; --i) {
    double sum = b[i];
    for (int j = i + 1; j < 3; ++j) sum = sum - a[i][j] * b[j];
    b[i] = sum / a[i][i];
  }
  return 0;
}

}  // namespace kestrel
