// orientation_kernels.cpp: the orientation's vector kernels (see
// kestrel_internal.h): the sort keys' run starts and four keys at a time on
// 256-bit units, and the window's slide on 256- and 512-bit units. Each
// gives the bits of the baseline code in orientation.cpp.
#include <cmath>
#include <cstring>

#include "kestrel_internal.h"

#ifdef KESTREL_X86

namespace kestrel::detail {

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

namespace {

// The window's slide (see Kestrel::slideWindow) in three passes, so that few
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

double slideWindowWide(const std::pair<double, double>* sorted, std::size_t m) {
  SlideWork work;
  placePairsWide(work, sorted, m);
  if (kestrel::usingAvx512()) windowEndsAvx512(work, m);
  else windowEndsWide(work, m);
  return slideFromEnds(work, m);
}

}  // namespace kestrel::detail

#endif
