// nearest_rows.cpp: the table updates of a mutual search, a row of
// distances at a time, with the candidates side by side in vector lanes.
//
// For the image-2 entries each candidate of the row is offered one distance,
// so lane c does exactly offerCandidate for candidate c, as compares and
// blends. For the image-1 entry the row's distances are offered one after
// the other; each lane keeps the offers of every W-th candidate (the two
// smallest distances and the first candidate with the smallest), and the
// lanes are then merged. offerCandidate keeps the two smallest values of
// everything offered (a tie adds the value again as second) and the first
// candidate that brought the smallest, and a NaN never enters; the merge
// yields just that, taking the earlier candidate where lanes tie. Equal
// distances have equal bits (a sum of squares from +0.0 is never -0.0), so
// which of two tied values is kept does not show.
#include <immintrin.h>

#include "search.h"

namespace kestrel {

namespace {

// What lanes of one row found for the image-1 point: per lane the two
// smallest distances and the position (candidate index, as a double) of
// the first smallest, -1 when none entered.
constexpr int kMostLanes = 8;
struct LaneBests {
  double best[kMostLanes];
  double second[kMostLanes];
  double position[kMostLanes];
};

// Image-2 entries c of a row, one scalar offer each; then the image-1 side.
void offerScalar(double i, const double* row, std::size_t first, std::size_t end, GroupEntries& entries2,
                 const DescriptorBlocks& candidates, int& nearest1, double& best1, double& second1) {
  for (std::size_t c = first; c < end; ++c) {
    const double d = row[c];
    if (d < entries2.best[c]) {
      entries2.second[c] = entries2.best[c];
      entries2.best[c] = d;
      entries2.nearest[c] = i;
    } else if (d < entries2.second[c]) {
      entries2.second[c] = d;
    }
    offerCandidate(nearest1, best1, second1, candidates.member(c), d);
  }
}

// Merges the lanes, then offers the result to the image-1 entry as the
// lanes' candidates in order would have been.
void settle(const LaneBests& lanes, int count, const DescriptorBlocks& candidates, int& nearest1, double& best1,
            double& second1) {
  double best = kNoCandidate;
  double second = kNoCandidate;
  double position = -1.0;
  for (int l = 0; l < count; ++l) {
    if (lanes.best[l] < best) {
      second = best;
      best = lanes.best[l];
      position = lanes.position[l];
    } else {
      if (lanes.best[l] == best && lanes.position[l] < position) position = lanes.position[l];
      if (lanes.best[l] < second) second = lanes.best[l];
    }
    if (lanes.second[l] < second) second = lanes.second[l];
  }
  if (position < 0.0) return;   // nothing below kNoCandidate: no offer changes the entry
  offerCandidate(nearest1, best1, second1, candidates.member(static_cast<std::size_t>(position)), best);
  // After that offer best1 <= best <= second: second can only become second1.
  if (second < second1) second1 = second;
}

// The three kernels below take the same steps in three instruction sets.
// They stay three bodies: the compiler inlines an instruction set's
// intrinsics only into functions compiled for that set, so one shared
// template cannot hold them, and its generic vector form is lowered before
// inlining, to code that works lane by lane.

// --- baseline: SSE2, two lanes ---

constexpr int kSse2Lanes = 2;

// Lanes of a and b as selected by mask: mask lanes all ones take b.
__m128d select(__m128d mask, __m128d a, __m128d b) { return _mm_or_pd(_mm_and_pd(mask, b), _mm_andnot_pd(mask, a)); }

std::size_t baselineLanes(double i, const double* row, std::size_t count, GroupEntries& entries2, LaneBests& lanes) {
  const std::size_t full = count / kSse2Lanes * kSse2Lanes;
  const __m128d candidate = _mm_set1_pd(i);
  __m128d best1 = _mm_set1_pd(kNoCandidate);
  __m128d second1 = best1;
  __m128d nearest1 = _mm_set1_pd(-1.0);
  __m128d position = _mm_setr_pd(0.0, 1.0);
  const __m128d step = _mm_set1_pd(kSse2Lanes);
  for (std::size_t c = 0; c < full; c += kSse2Lanes) {
    const __m128d d = _mm_loadu_pd(row + c);
    __m128d best = _mm_loadu_pd(entries2.best.data() + c);
    __m128d second = _mm_loadu_pd(entries2.second.data() + c);
    const __m128d below = _mm_cmplt_pd(d, best);
    const __m128d between = _mm_andnot_pd(below, _mm_cmplt_pd(d, second));
    second = select(between, select(below, second, best), d);
    best = select(below, best, d);
    _mm_storeu_pd(entries2.best.data() + c, best);
    _mm_storeu_pd(entries2.second.data() + c, second);
    _mm_storeu_pd(entries2.nearest.data() + c, select(below, _mm_loadu_pd(entries2.nearest.data() + c), candidate));

    const __m128d lower = _mm_cmplt_pd(d, best1);
    const __m128d inside = _mm_andnot_pd(lower, _mm_cmplt_pd(d, second1));
    second1 = select(inside, select(lower, second1, best1), d);
    best1 = select(lower, best1, d);
    nearest1 = select(lower, nearest1, position);
    position = _mm_add_pd(position, step);
  }
  _mm_storeu_pd(lanes.best, best1);
  _mm_storeu_pd(lanes.second, second1);
  _mm_storeu_pd(lanes.position, nearest1);
  return full;
}

// --- AVX2: four lanes ---

constexpr int kAvx2Lanes = 4;

__attribute__((target("avx2"))) std::size_t avx2Lanes(double i, const double* row, std::size_t count,
                                                     GroupEntries& entries2, LaneBests& lanes) {
  const std::size_t full = count / kAvx2Lanes * kAvx2Lanes;
  const __m256d candidate = _mm256_set1_pd(i);
  __m256d best1 = _mm256_set1_pd(kNoCandidate);
  __m256d second1 = best1;
  __m256d nearest1 = _mm256_set1_pd(-1.0);
  __m256d position = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  const __m256d step = _mm256_set1_pd(kAvx2Lanes);
  for (std::size_t c = 0; c < full; c += kAvx2Lanes) {
    const __m256d d = _mm256_loadu_pd(row + c);
    __m256d best = _mm256_loadu_pd(entries2.best.data() + c);
    __m256d second = _mm256_loadu_pd(entries2.second.data() + c);
    const __m256d below = _mm256_cmp_pd(d, best, _CMP_LT_OQ);
    const __m256d between = _mm256_andnot_pd(below, _mm256_cmp_pd(d, second, _CMP_LT_OQ));
    second = _mm256_blendv_pd(_mm256_blendv_pd(second, best, below), d, between);
    best = _mm256_blendv_pd(best, d, below);
    _mm256_storeu_pd(entries2.best.data() + c, best);
    _mm256_storeu_pd(entries2.second.data() + c, second);
    _mm256_storeu_pd(entries2.nearest.data() + c,
                     _mm256_blendv_pd(_mm256_loadu_pd(entries2.nearest.data() + c), candidate, below));

    const __m256d lower = _mm256_cmp_pd(d, best1, _CMP_LT_OQ);
    const __m256d inside = _mm256_andnot_pd(lower, _mm256_cmp_pd(d, second1, _CMP_LT_OQ));
    second1 = _mm256_blendv_pd(_mm256_blendv_pd(second1, best1, lower), d, inside);
    best1 = _mm256_blendv_pd(best1, d, lower);
    nearest1 = _mm256_blendv_pd(nearest1, position, lower);
    position = _mm256_add_pd(position, step);
  }
  _mm256_storeu_pd(lanes.best, best1);
  _mm256_storeu_pd(lanes.second, second1);
  _mm256_storeu_pd(lanes.position, nearest1);
  return full;
}

// --- AVX-512: eight lanes ---

constexpr int kAvx512Lanes = 8;

__attribute__((target("avx512f"))) std::size_t avx512Lanes(double i, const double* row, std::size_t count,
                                                           GroupEntries& entries2, LaneBests& lanes) {
  const std::size_t full = count / kAvx512Lanes * kAvx512Lanes;
  const __m512d candidate = _mm512_set1_pd(i);
  __m512d best1 = _mm512_set1_pd(kNoCandidate);
  __m512d second1 = best1;
  __m512d nearest1 = _mm512_set1_pd(-1.0);
  __m512d position = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
  const __m512d step = _mm512_set1_pd(kAvx512Lanes);
  for (std::size_t c = 0; c < full; c += kAvx512Lanes) {
    const __m512d d = _mm512_loadu_pd(row + c);
    __m512d best = _mm512_loadu_pd(entries2.best.data() + c);
    __m512d second = _mm512_loadu_pd(entries2.second.data() + c);
    const __mmask8 below = _mm512_cmp_pd_mask(d, best, _CMP_LT_OQ);
    const __mmask8 between = static_cast<__mmask8>(_mm512_cmp_pd_mask(d, second, _CMP_LT_OQ) & ~below);
    second = _mm512_mask_blend_pd(between, _mm512_mask_blend_pd(below, second, best), d);
    best = _mm512_mask_blend_pd(below, best, d);
    _mm512_storeu_pd(entries2.best.data() + c, best);
    _mm512_storeu_pd(entries2.second.data() + c, second);
    _mm512_mask_storeu_pd(entries2.nearest.data() + c, below, candidate);

    const __mmask8 lower = _mm512_cmp_pd_mask(d, best1, _CMP_LT_OQ);
    const __mmask8 inside = static_cast<__mmask8>(_mm512_cmp_pd_mask(d, second1, _CMP_LT_OQ) & ~lower);
    second1 = _mm512_mask_blend_pd(inside, _mm512_mask_blend_pd(lower, second1, best1), d);
    best1 = _mm512_mask_blend_pd(lower, best1, d);
    nearest1 = _mm512_mask_blend_pd(lower, nearest1, position);
    position = _mm512_add_pd(position, step);
  }
  _mm512_storeu_pd(lanes.best, best1);
  _mm512_storeu_pd(lanes.second, second1);
  _mm512_storeu_pd(lanes.position, nearest1);
  return full;
}

}  // namespace

void offerRow(DistanceKernel kernel, int i, const double* row, const DescriptorBlocks& candidates,
              GroupEntries& entries2, int& nearest1, double& best1, double& second1) {
  LaneBests lanes;
  const double point = static_cast<double>(i);
  const std::size_t count = candidates.size();
  std::size_t done = 0;
  int width = 0;
  switch (kernel) {
    case DistanceKernel::Avx512:
      done = avx512Lanes(point, row, count, entries2, lanes);
      width = kAvx512Lanes;
      break;
    case DistanceKernel::Avx2:
      done = avx2Lanes(point, row, count, entries2, lanes);
      width = kAvx2Lanes;
      break;
    case DistanceKernel::Baseline:
      done = baselineLanes(point, row, count, entries2, lanes);
      width = kSse2Lanes;
      break;
  }
  settle(lanes, width, candidates, nearest1, best1, second1);
  // The candidates after the last whole vector, in order.
  offerScalar(point, row, done, count, entries2, candidates, nearest1, best1, second1);
}

}  // namespace kestrel
