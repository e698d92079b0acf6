// orientation.cpp: the orientation of a point: the Haar responses on a disc
// of samples around it, weighted by a Gaussian, sorted by angle, and the
// slide of a window of width pi/3 over them. The vector kernels of the sort
// and the slide are in orientation_kernels.cpp.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: orientations are compared to the last bit.
#include "kestrel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "angles.h"
#include "kestrel_internal.h"

namespace kestrel {

using namespace detail;

namespace {

// Wavelet half-size 2S + 1.6 and sample step S + 0.8, both truncated.
constexpr double kOriWaveletBias = 1.6;
constexpr double kOriStepBias = 0.8;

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
  if (kestrel::usingWideVectors() && m <= kOriSamples) return slideWindowWide(pairs.data(), m);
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

}  // namespace kestrel
