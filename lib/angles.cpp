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

// Four directions in the lanes of 256-bit vectors.
namespace four {

using Vector = __m256d;
using Mask = __m256d;   // all bits of a lane set, or none
using KeptLanes = int;
#define KESTREL_LANE_FUNCTION __attribute__((target("avx2,fma"), always_inline)) inline
#define KESTREL_WIDE(name) _mm256_##name

template <int predicate>
KESTREL_LANE_FUNCTION Mask compare(Vector a, Vector b) { return _mm256_cmp_pd(a, b, predicate); }
KESTREL_LANE_FUNCTION Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
KESTREL_LANE_FUNCTION Mask differ(Mask a, Mask b) { return _mm256_xor_pd(a, b); }
KESTREL_LANE_FUNCTION Vector zeroUnless(Mask m, Vector v) { return _mm256_and_pd(m, v); }
KESTREL_LANE_FUNCTION Vector select(Mask m, Vector ifNot, Vector ifSet) { return _mm256_blendv_pd(ifNot, ifSet, m); }
KESTREL_LANE_FUNCTION Vector roundNearest(Vector v) {
  return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
// table[k] in each lane, k the lane's whole number.
KESTREL_LANE_FUNCTION Vector lookUp(const double* table, Vector k) {
  const Vector all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, _mm256_cvtpd_epi32(k), all, 8);
}
// The unit in the last place of v > 0: the next double minus it.
KESTREL_LANE_FUNCTION Vector unitInLastPlace(Vector v) {
  const __m256i next = _mm256_add_epi64(_mm256_castpd_si256(v), _mm256_set1_epi64x(1));
  return _mm256_castsi256_pd(next) - v;
}
// usable without the lanes whose v is a power of two.
KESTREL_LANE_FUNCTION Mask awayFromPowersOfTwo(Mask usable, Vector v) {
  const __m256i fraction = _mm256_and_si256(_mm256_castpd_si256(v), _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL));
  return _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256())), usable);
}
KESTREL_LANE_FUNCTION KeptLanes keptLanes(Mask m) { return _mm256_movemask_pd(m); }

#include "angles_lanes.inc"
#undef KESTREL_LANE_FUNCTION
#undef KESTREL_WIDE

}  // namespace four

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
    _mm256_storeu_pd(angles + k, four::laneAngles(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k), kept));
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
    _mm256_store_pd(out, four::laneAngles(_mm256_load_pd(xs), _mm256_load_pd(ys), kept));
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

// Eight directions in the lanes of 512-bit vectors.
namespace eight {

using Vector = __m512d;
using Mask = __mmask8;
using KeptLanes = __mmask8;
#define KESTREL_LANE_FUNCTION __attribute__((target("avx512f,avx512dq"), always_inline)) inline
#define KESTREL_WIDE(name) _mm512_##name

template <int predicate>
KESTREL_LANE_FUNCTION Mask compare(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, predicate); }
KESTREL_LANE_FUNCTION Mask both(Mask a, Mask b) { return a & b; }
KESTREL_LANE_FUNCTION Mask differ(Mask a, Mask b) { return a ^ b; }
KESTREL_LANE_FUNCTION Vector zeroUnless(Mask m, Vector v) { return _mm512_maskz_mov_pd(m, v); }
KESTREL_LANE_FUNCTION Vector select(Mask m, Vector ifNot, Vector ifSet) { return _mm512_mask_blend_pd(m, ifNot, ifSet); }
KESTREL_LANE_FUNCTION Vector roundNearest(Vector v) {
  return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
// table[k] in each lane, k the lane's whole number.
KESTREL_LANE_FUNCTION Vector lookUp(const double* table, Vector k) {
  return _mm512_i32gather_pd(_mm512_cvtpd_epi32(k), table, 8);
}
// The unit in the last place of v > 0: the next double minus it.
KESTREL_LANE_FUNCTION Vector unitInLastPlace(Vector v) {
  const __m512i next = _mm512_add_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64(1));
  return _mm512_castsi512_pd(next) - v;
}
// usable without the lanes whose v is a power of two.
KESTREL_LANE_FUNCTION Mask awayFromPowersOfTwo(Mask usable, Vector v) {
  return usable & _mm512_test_epi64_mask(_mm512_castpd_si512(v), _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL));
}
KESTREL_LANE_FUNCTION KeptLanes keptLanes(Mask m) { return m; }

#include "angles_lanes.inc"
#undef KESTREL_LANE_FUNCTION
#undef KESTREL_WIDE

}  // namespace eight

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
        eight::laneAngles(_mm512_mask_loadu_pd(ones, present, x + k), _mm512_mask_loadu_pd(ones, present, y + k), kept);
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
