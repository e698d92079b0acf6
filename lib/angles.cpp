// angles.cpp: atan2 of many directions, four or eight at a time where vectors allow.
#include "angles.h"

#include <cmath>
#include <cstdint>

#include "image.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

#ifdef KESTREL_X86

// atan(k / 64) for k = 0 .. 64, high + low (scripts/atan_table.py).
constexpr int kAtanSteps = 64;
constexpr int kAtanEntries = kAtanSteps + 1;
alignas(64) constexpr double kAtanHigh[kAtanEntries] = {
    0x0.0p+0, 0x1.fff555bbb729bp-7, 0x1.ffd55bba97625p-6, 0x1.7fb818430da2ap-5,
    0x1.ff55bb72cfdeap-5, 0x1.3f59f0e7c559dp-4, 0x1.7ee182602f10fp-4, 0x1.be39ebe6f07c3p-4,
    0x1.fd5ba9aac2f6ep-4, 0x1.1e1fafb043727p-3, 0x1.3d6eee8c6626cp-3, 0x1.5c9811e3ec26ap-3,
    0x1.7b97b4bce5b02p-3, 0x1.9a6a8e96c8626p-3, 0x1.b90d7529260a2p-3, 0x1.d77d5df205736p-3,
    0x1.f5b75f92c80ddp-3, 0x1.09dc597d86362p-2, 0x1.18bf5a30bf178p-2, 0x1.278372057ef46p-2,
    0x1.362773707ebccp-2, 0x1.44aa436c2af0ap-2, 0x1.530ad9951cd4ap-2, 0x1.614840309cfe2p-2,
    0x1.6f61941e4def1p-2, 0x1.7d5604b63b3f7p-2, 0x1.8b24d394a1b25p-2, 0x1.98cd5454d6b18p-2,
    0x1.a64eec3cc23fdp-2, 0x1.b3a911da65c6cp-2, 0x1.c0db4c94ec9f0p-2, 0x1.cde53432c1351p-2,
    0x1.dac670561bb4fp-2, 0x1.e77eb7f175a34p-2, 0x1.f40dd0b541418p-2, 0x1.0039c73c1a40cp-1,
    0x1.0657e94db30d0p-1, 0x1.0c6145b5b43dap-1, 0x1.1255d9bfbd2a9p-1, 0x1.1835a88be7c13p-1,
    0x1.1e00babdefeb4p-1, 0x1.23b71e2cc9e6ap-1, 0x1.2958e59308e31p-1, 0x1.2ee628406cbcap-1,
    0x1.345f01cce37bbp-1, 0x1.39c391cd4171ap-1, 0x1.3f13fb89e96f4p-1, 0x1.445065b795b56p-1,
    0x1.4978fa3269ee1p-1, 0x1.4e8de5bb6ec04p-1, 0x1.538f57b89061fp-1, 0x1.587d81f732fbbp-1,
    0x1.5d58987169b18p-1, 0x1.6220d115d7b8ep-1, 0x1.66d663923e087p-1, 0x1.6b798920b3d99p-1,
    0x1.700a7c5784634p-1, 0x1.748978fba8e0fp-1, 0x1.78f6bbd5d315ep-1, 0x1.7d528289fa093p-1,
    0x1.819d0b7158a4dp-1, 0x1.85d69576cc2c5p-1, 0x1.89ff5ff57f1f8p-1, 0x1.8e17aa99cc05ep-1,
    0x1.921fb54442d18p-1,
};
alignas(64) constexpr double kAtanLow[kAtanEntries] = {
    0x0.0p+0, -0x1.220c39d4dff50p-61, -0x1.5ec431444912cp-60, -0x1.86ef8f794f105p-63,
    -0x1.c934d86d23f1dp-60, 0x1.ac4ce285df847p-58, -0x1.cfb654c0c3d98p-58, 0x1.f7b8f29a05987p-58,
    -0x1.cd37686760c17p-59, -0x1.b485914dacf8cp-59, 0x1.61a3b0ce9281bp-57, -0x1.054ab2c010f3dp-58,
    0x1.347b0b4f881cap-58, 0x1.cf601e7b4348ep-59, 0x1.17b10d2e0e5abp-61, 0x1.c648d1534597ep-57,
    0x1.8ab6e3cf7afbdp-57, 0x1.62e47390cb865p-56, 0x1.30ca4748b1bf9p-57, -0x1.077cdd36dfc81p-56,
    -0x1.963a544b672d8p-57, -0x1.5d5e43c55b3bap-56, -0x1.2566480884082p-57, -0x1.a725715711f00p-56,
    -0x1.c63aae6f6e918p-56, 0x1.69c885c2b249ap-56, 0x1.b6d0ba3748fa8p-56, 0x1.9e6c988fd0a77p-56,
    -0x1.24dec1b50b7ffp-56, 0x1.ae187b1ca5040p-56, -0x1.cc1ce70934c34p-56, -0x1.a2cfa4418f1adp-56,
    0x1.a2b7f222f65e2p-56, 0x1.0e53dc1bf3435p-56, -0x1.a3992dc382a23p-57, -0x1.b32c949c9d593p-55,
    -0x1.d5b495f6349e6p-56, 0x1.974fa13b5404fp-58, -0x1.2bdaee1c0ee35p-58, 0x1.c621cec00c301p-55,
    -0x1.928df287a668fp-58, 0x1.c421c9f38224ep-57, -0x1.09e73b0c6c087p-56, 0x1.c5d5e9ff0cf8dp-55,
    0x1.1021137c71102p-55, -0x1.2304331d8bf46p-55, 0x1.ecf8b492644f0p-56, -0x1.f76d0163f79c8p-56,
    0x1.2419a87f2a458p-56, 0x1.4a33dbeb3796cp-55, -0x1.1bb74abda520cp-55, -0x1.5e5c9d8c5a950p-56,
    0x1.0028e4bc5e7cap-57, -0x1.2b785350ee8c1p-57, -0x1.6ea6febe8bbbap-56, -0x1.a80386188c50ep-55,
    -0x1.8c34d25aadef6p-56, 0x1.7b2a6165884a1p-59, 0x1.406a089803740p-55, 0x1.560821e2f3aa9p-55,
    -0x1.bf76229d3b917p-56, 0x1.6b66e7fc8b8c3p-57, -0x1.55b9a5e177a1bp-55, -0x1.ec182ab042f61p-56,
    0x1.1a62633145c07p-55,
};

// pi / 2 and pi, high + low.
constexpr double kHalfPiHigh = 0x1.921fb54442d18p+0;
constexpr double kHalfPiLow = 0x1.1a62633145c07p-54;
constexpr double kPiHigh = 0x1.921fb54442d18p+1;
constexpr double kPiLow = 0x1.1a62633145c07p-53;

// Directions computed four at a time: magnitudes within these bounds (no
// product or remainder below leaves the normal range) and a ratio of the
// smaller to the larger magnitude of at least kSmallestRatio.
constexpr double kSmallestMagnitude = 0x1p-500;
constexpr double kLargestMagnitude = 0x1p500;
constexpr double kSmallestRatio = 0x1p-30;
// An angle is kept when its low part is at most this many units in the
// last place of its high part: 0.1 of a unit from every rounding midpoint.
constexpr double kMidpointMargin = 0.4;

bool detectFusedMultiply() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool kFusedMultiplyAvailable = detectFusedMultiply();

// For each mask of kept lanes, the lanes left to the library, first to
// last, and how many there are.
struct LeftLanes {
  std::int32_t lanes[16][4];
  std::uint32_t counts[16];
};
constexpr LeftLanes makeLeftLanes() {
  LeftLanes t{};
  for (int mask = 0; mask < 16; ++mask) {
    std::uint32_t count = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (!(mask >> lane & 1)) t.lanes[mask][count++] = lane;
    t.counts[mask] = count;
  }
  return t;
}
constexpr LeftLanes kLeftLanes = makeLeftLanes();

// The angles of four directions; kept receives a bit per lane whose angle
// is the library's (see angles.h). Sums in two doubles are formed as
// s = a + b, e = b - (s - a), exact where |a| >= |b| or a = 0, which every
// use below meets.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d anglesFour(__m256d x, __m256d y, int& kept) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d ax = _mm256_andnot_pd(signBit, x);
  const __m256d ay = _mm256_andnot_pd(signBit, y);
  const __m256d steep = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
  const __m256d small = _mm256_min_pd(ax, ay);
  const __m256d large = _mm256_max_pd(ax, ay);
  // A NaN lane goes to the library (the minimum and maximum would drop it).
  __m256d usable = _mm256_and_pd(_mm256_cmp_pd(small, _mm256_set1_pd(kSmallestMagnitude), _CMP_GE_OQ),
                                 _mm256_cmp_pd(large, _mm256_set1_pd(kLargestMagnitude), _CMP_LE_OQ));
  usable = _mm256_and_pd(usable, _mm256_cmp_pd(x, y, _CMP_ORD_Q));
  usable = _mm256_and_pd(
      usable, _mm256_cmp_pd(small, _mm256_mul_pd(large, _mm256_set1_pd(kSmallestRatio)), _CMP_GE_OQ));
  // q = small / large = qHigh + qLow: the remainder small - qHigh large by
  // one fused operation, divided by large.
  const __m256d inverse = _mm256_div_pd(one, large);
  const __m256d qHigh = _mm256_mul_pd(small, inverse);
  const __m256d qLow = _mm256_mul_pd(_mm256_fnmadd_pd(qHigh, large, small), inverse);
  // c = k / 64 nearest qHigh; qHigh - c is exact (the two lie within a
  // factor of two of each other, or c = 0).
  const __m256d steps = _mm256_round_pd(_mm256_mul_pd(qHigh, _mm256_set1_pd(kAtanSteps)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d c = _mm256_mul_pd(steps, _mm256_set1_pd(1.0 / kAtanSteps));
  const __m256d offset = _mm256_sub_pd(qHigh, c);
  // 1 + q c in two doubles.
  const __m256d product = _mm256_mul_pd(qHigh, c);
  const __m256d productLow = _mm256_fmsub_pd(qHigh, c, product);
  const __m256d dHigh = _mm256_add_pd(one, product);
  const __m256d dLow = _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(one, dHigh), product),
                                     _mm256_add_pd(productLow, _mm256_mul_pd(qLow, c)));
  // t = (q - c) / (1 + q c) = tHigh + tLow, |t| <= 1/128.
  const __m256d dInverse = _mm256_div_pd(one, dHigh);
  const __m256d tHigh = _mm256_mul_pd(offset, dInverse);
  const __m256d remainder = _mm256_fnmadd_pd(tHigh, dHigh, offset);
  const __m256d tLow =
      _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(remainder, qLow), _mm256_mul_pd(tHigh, dLow)), dInverse);
  // atan(t) = t + t s (-1/3 + s (1/5 + s (-1/7 + s / 9))), s = t^2; the
  // next term is below 2^-73 of t.
  const __m256d s = _mm256_mul_pd(tHigh, tHigh);
  __m256d series = _mm256_add_pd(_mm256_set1_pd(-1.0 / 7), _mm256_mul_pd(s, _mm256_set1_pd(1.0 / 9)));
  series = _mm256_add_pd(_mm256_set1_pd(1.0 / 5), _mm256_mul_pd(s, series));
  series = _mm256_add_pd(_mm256_set1_pd(-1.0 / 3), _mm256_mul_pd(s, series));
  series = _mm256_mul_pd(_mm256_mul_pd(tHigh, s), series);
  // atan(q) = atan(c) + atan(t) = aHigh + aLow.
  // (Lanes left to the library read entry 0.)
  const __m128i entry = _mm256_cvtpd_epi32(_mm256_and_pd(steps, usable));
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d tableHigh = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kAtanHigh, entry, all, 8);
  const __m256d tableLow = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kAtanLow, entry, all, 8);
  const __m256d aHigh = _mm256_add_pd(tableHigh, tHigh);
  const __m256d aLow = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(tableLow, tLow), series),
                                     _mm256_sub_pd(tHigh, _mm256_sub_pd(aHigh, tableHigh)));
  // The octant: |angle| = base + atan(q) or base - atan(q), base 0 (|y| <=
  // |x|, x >= 0), pi/2 (|y| > |x|) or pi (|y| <= |x|, x < 0); minus where
  // the direction is steep and x >= 0, or not steep and x < 0.
  const __m256d left = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
  const __m256d minus = _mm256_and_pd(_mm256_xor_pd(steep, left), signBit);
  const __m256d bHigh = _mm256_blendv_pd(_mm256_and_pd(left, _mm256_set1_pd(kPiHigh)), _mm256_set1_pd(kHalfPiHigh), steep);
  const __m256d bLow = _mm256_blendv_pd(_mm256_and_pd(left, _mm256_set1_pd(kPiLow)), _mm256_set1_pd(kHalfPiLow), steep);
  const __m256d turn = _mm256_xor_pd(aHigh, minus);
  const __m256d sumHigh = _mm256_add_pd(bHigh, turn);
  const __m256d sumLow = _mm256_add_pd(_mm256_add_pd(bLow, _mm256_xor_pd(aLow, minus)),
                                       _mm256_sub_pd(turn, _mm256_sub_pd(sumHigh, bHigh)));
  const __m256d angle = _mm256_add_pd(sumHigh, sumLow);
  const __m256d angleLow = _mm256_sub_pd(sumLow, _mm256_sub_pd(angle, sumHigh));
  // The unit in the last place of angle (> 0): the next double minus it.
  const __m256i bits = _mm256_castpd_si256(angle);
  const __m256d unit = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_set1_epi64x(1))), angle);
  usable = _mm256_and_pd(usable, _mm256_cmp_pd(_mm256_andnot_pd(signBit, angleLow),
                                               _mm256_mul_pd(unit, _mm256_set1_pd(kMidpointMargin)), _CMP_LE_OQ));
  // Below a power of two the units are half as large: such angles go to
  // the library.
  const __m256i fraction = _mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL));
  usable = _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256())), usable);
  kept = _mm256_movemask_pd(usable);
  return _mm256_or_pd(angle, _mm256_and_pd(y, signBit));
}

// The directions are taken a chunk at a time: a lister computes the chunk's
// angles in vector lanes and lists, without branches, the directions it
// leaves to the library (by their offsets from the chunk's start), and those
// are then computed one by one. Returns how many the library computed.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kListRoom = kChunk + 8;   // entries a lister may write past the chunk's count
using ChunkLister = std::uint32_t (*)(const double* x, const double* y, std::size_t start, std::size_t end,
                                      double* angles, std::int32_t* left);

std::size_t anglesByChunks(const double* x, const double* y, std::size_t n, double* angles, ChunkLister list) {
  std::int32_t left[kListRoom];
  std::size_t libraryCount = 0;
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t end = n - start < kChunk ? n : start + kChunk;
    const std::uint32_t count = list(x, y, start, end, angles, left);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = start + static_cast<std::size_t>(left[i]);
      angles[at] = std::atan2(y[at], x[at]);
    }
    libraryCount += count;
  }
  return libraryCount;
}

// A chunk four directions at a time.
__attribute__((target("avx2,fma"))) std::uint32_t chunkByFour(const double* x, const double* y, std::size_t start,
                                                              std::size_t end, double* angles, std::int32_t* left) {
  std::uint32_t count = 0;
  std::size_t k = start;
  for (; k + 4 <= end; k += 4) {
    int kept;
    _mm256_storeu_pd(angles + k, anglesFour(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k), kept));
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeftLanes.lanes[kept]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(left + count),
                     _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<int>(k - start))));
    count += kLeftLanes.counts[kept];
  }
  if (k < end) {
    // The last one to three directions, with (1, 1) in the lanes past them.
    alignas(32) double xs[4] = {1.0, 1.0, 1.0, 1.0};
    alignas(32) double ys[4] = {1.0, 1.0, 1.0, 1.0};
    alignas(32) double out[4];
    const std::size_t rest = end - k;
    for (std::size_t i = 0; i < rest; ++i) {
      xs[i] = x[k + i];
      ys[i] = y[k + i];
    }
    int kept;
    _mm256_store_pd(out, anglesFour(_mm256_load_pd(xs), _mm256_load_pd(ys), kept));
    for (std::size_t i = 0; i < rest; ++i) {
      angles[k + i] = out[i];
      if (!(kept >> i & 1)) left[count++] = static_cast<std::int32_t>(k + i - start);
    }
  }
  return count;
}

// The compiler's 512-bit intrinsics start some results from a deliberately
// undefined register, which GCC 12 reports as (maybe) uninitialized; every
// lane of those results is defined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// anglesFour for eight directions in 512-bit lanes: the same operations,
// lane by lane, in the same order. The two are written out apart: their
// fused operations, rounding, gathers and masks are intrinsics of their own
// instruction sets, which neither compiler inlines into a template shared
// by both widths (it would be built for the baseline processor).
__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512d anglesEight(__m512d x, __m512d y,
                                                                                      __mmask8& kept) {
  const __m512d signBit = _mm512_set1_pd(-0.0);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d ax = _mm512_andnot_pd(signBit, x);
  const __m512d ay = _mm512_andnot_pd(signBit, y);
  const __mmask8 steep = _mm512_cmp_pd_mask(ay, ax, _CMP_GT_OQ);
  const __m512d small = _mm512_min_pd(ax, ay);
  const __m512d large = _mm512_max_pd(ax, ay);
  __mmask8 usable = _mm512_cmp_pd_mask(small, _mm512_set1_pd(kSmallestMagnitude), _CMP_GE_OQ) &
                    _mm512_cmp_pd_mask(large, _mm512_set1_pd(kLargestMagnitude), _CMP_LE_OQ) &
                    _mm512_cmp_pd_mask(x, y, _CMP_ORD_Q);
  usable &= _mm512_cmp_pd_mask(small, _mm512_mul_pd(large, _mm512_set1_pd(kSmallestRatio)), _CMP_GE_OQ);
  const __m512d inverse = _mm512_div_pd(one, large);
  const __m512d qHigh = _mm512_mul_pd(small, inverse);
  const __m512d qLow = _mm512_mul_pd(_mm512_fnmadd_pd(qHigh, large, small), inverse);
  const __m512d steps = _mm512_roundscale_pd(_mm512_mul_pd(qHigh, _mm512_set1_pd(kAtanSteps)),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d c = _mm512_mul_pd(steps, _mm512_set1_pd(1.0 / kAtanSteps));
  const __m512d offset = _mm512_sub_pd(qHigh, c);
  const __m512d product = _mm512_mul_pd(qHigh, c);
  const __m512d productLow = _mm512_fmsub_pd(qHigh, c, product);
  const __m512d dHigh = _mm512_add_pd(one, product);
  const __m512d dLow = _mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(one, dHigh), product),
                                     _mm512_add_pd(productLow, _mm512_mul_pd(qLow, c)));
  const __m512d dInverse = _mm512_div_pd(one, dHigh);
  const __m512d tHigh = _mm512_mul_pd(offset, dInverse);
  const __m512d remainder = _mm512_fnmadd_pd(tHigh, dHigh, offset);
  const __m512d tLow =
      _mm512_mul_pd(_mm512_sub_pd(_mm512_add_pd(remainder, qLow), _mm512_mul_pd(tHigh, dLow)), dInverse);
  const __m512d s = _mm512_mul_pd(tHigh, tHigh);
  __m512d series = _mm512_add_pd(_mm512_set1_pd(-1.0 / 7), _mm512_mul_pd(s, _mm512_set1_pd(1.0 / 9)));
  series = _mm512_add_pd(_mm512_set1_pd(1.0 / 5), _mm512_mul_pd(s, series));
  series = _mm512_add_pd(_mm512_set1_pd(-1.0 / 3), _mm512_mul_pd(s, series));
  series = _mm512_mul_pd(_mm512_mul_pd(tHigh, s), series);
  // (Lanes left to the library read entry 0.)
  const __m256i entry = _mm512_cvtpd_epi32(_mm512_maskz_mov_pd(usable, steps));
  const __m512d tableHigh = _mm512_i32gather_pd(entry, kAtanHigh, 8);
  const __m512d tableLow = _mm512_i32gather_pd(entry, kAtanLow, 8);
  const __m512d aHigh = _mm512_add_pd(tableHigh, tHigh);
  const __m512d aLow = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(tableLow, tLow), series),
                                     _mm512_sub_pd(tHigh, _mm512_sub_pd(aHigh, tableHigh)));
  const __mmask8 left = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ);
  const __m512d minus = _mm512_maskz_mov_pd(steep ^ left, signBit);
  const __m512d bHigh =
      _mm512_mask_blend_pd(steep, _mm512_maskz_mov_pd(left, _mm512_set1_pd(kPiHigh)), _mm512_set1_pd(kHalfPiHigh));
  const __m512d bLow =
      _mm512_mask_blend_pd(steep, _mm512_maskz_mov_pd(left, _mm512_set1_pd(kPiLow)), _mm512_set1_pd(kHalfPiLow));
  const __m512d turn = _mm512_xor_pd(aHigh, minus);
  const __m512d sumHigh = _mm512_add_pd(bHigh, turn);
  const __m512d sumLow = _mm512_add_pd(_mm512_add_pd(bLow, _mm512_xor_pd(aLow, minus)),
                                       _mm512_sub_pd(turn, _mm512_sub_pd(sumHigh, bHigh)));
  const __m512d angle = _mm512_add_pd(sumHigh, sumLow);
  const __m512d angleLow = _mm512_sub_pd(sumLow, _mm512_sub_pd(angle, sumHigh));
  const __m512i bits = _mm512_castpd_si512(angle);
  const __m512d unit = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(bits, _mm512_set1_epi64(1))), angle);
  usable &= _mm512_cmp_pd_mask(_mm512_andnot_pd(signBit, angleLow),
                               _mm512_mul_pd(unit, _mm512_set1_pd(kMidpointMargin)), _CMP_LE_OQ);
  usable &= _mm512_test_epi64_mask(bits, _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL));
  kept = usable;
  return _mm512_or_pd(angle, _mm512_and_pd(y, signBit));
}

// A chunk eight directions at a time; the last group reads and writes only
// the directions there are, its other lanes holding (1, 1).
__attribute__((target("avx512f,avx512dq,avx512vl"))) std::uint32_t chunkByEight(const double* x, const double* y,
                                                                                std::size_t start, std::size_t end,
                                                                                double* angles, std::int32_t* left) {
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d ones = _mm512_set1_pd(1.0);
  std::uint32_t count = 0;
  for (std::size_t k = start; k < end; k += 8) {
    const __mmask8 present = end - k >= 8 ? 0xFF : static_cast<__mmask8>((1u << (end - k)) - 1);
    __mmask8 kept;
    const __m512d a =
        anglesEight(_mm512_mask_loadu_pd(ones, present, x + k), _mm512_mask_loadu_pd(ones, present, y + k), kept);
    _mm512_mask_storeu_pd(angles + k, present, a);
    const __mmask8 toLibrary = static_cast<__mmask8>(~kept & present);
    const __m256i offsets = _mm256_add_epi32(laneIndex, _mm256_set1_epi32(static_cast<int>(k - start)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + count), _mm256_maskz_compress_epi32(toLibrary, offsets));
    count += static_cast<std::uint32_t>(__builtin_popcount(toLibrary));
  }
  return count;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

bool fastAnglesAvailable() {
#ifdef KESTREL_X86
  return kFusedMultiplyAvailable && usingWideVectors();
#else
  return false;
#endif
}

std::size_t directionAngles(const double* x, const double* y, std::size_t n, double* angles) {
#ifdef KESTREL_X86
  if (fastAnglesAvailable()) return anglesByChunks(x, y, n, angles, usingAvx512() ? chunkByEight : chunkByFour);
#endif
  for (std::size_t k = 0; k < n; ++k) angles[k] = std::atan2(y[k], x[k]);
  return n;
}

}  // namespace kestrel
