// descriptor_blocks.cpp: the block layout of candidate descriptors and the
// distance kernels that run over it.
#include "descriptor_blocks.h"

#include <algorithm>
#include <new>
#include <utility>

#include <immintrin.h>

namespace kestrel {

namespace {

// Every kernel: the distances of queries[0 .. tile-1] to the candidates of
// the wanted blocks among `count` blocks of `length` values each, query q
// into out[q].
using Kernel = void (*)(const double* const* queries, int tile, const double* values, int length, std::size_t count,
                        const unsigned char* wanted, double* const* out);

// Calls two(b, c) for wanted blocks b < c taken in pairs, and one(b) for a
// wanted block left over at the end.
template <class Two, class One>
void inPairs(std::size_t count, const unsigned char* wanted, Two two, One one) {
  auto nextWanted = [count, wanted](std::size_t b) {
    while (b < count && wanted && !wanted[b]) ++b;
    return b;
  };
  for (std::size_t b = nextWanted(0); b < count;) {
    const std::size_t c = nextWanted(b + 1);
    if (c == count) {
      one(b);
      return;
    }
    two(b, c);
    b = nextWanted(c + 1);
  }
}

// --- baseline: SSE2, two lanes per vector ---

constexpr int kSse2Vectors = kBlockLanes / 2;

void baselineQuery(const double* query, const double* values, int length, std::size_t count,
                   const unsigned char* wanted, double* out) {
  const std::size_t blockValues = static_cast<std::size_t>(length) * kBlockLanes;
  auto one = [&](std::size_t b) {
    const double* v = values + b * blockValues;
    __m128d sum[kSse2Vectors];
    for (__m128d& s : sum) s = _mm_setzero_pd();
    for (int k = 0; k < length; ++k, v += kBlockLanes) {
      const __m128d a = _mm_set1_pd(query[k]);
      for (int h = 0; h < kSse2Vectors; ++h) {
        const __m128d difference = _mm_sub_pd(a, _mm_load_pd(v + 2 * h));
        sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(difference, difference));
      }
    }
    for (int h = 0; h < kSse2Vectors; ++h) _mm_storeu_pd(out + b * kBlockLanes + 2 * h, sum[h]);
  };
  auto two = [&](std::size_t b, std::size_t c) {
    const double* v = values + b * blockValues;
    const double* w = values + c * blockValues;
    __m128d sumV[kSse2Vectors];
    __m128d sumW[kSse2Vectors];
    for (int h = 0; h < kSse2Vectors; ++h) sumV[h] = sumW[h] = _mm_setzero_pd();
    for (int k = 0; k < length; ++k, v += kBlockLanes, w += kBlockLanes) {
      const __m128d a = _mm_set1_pd(query[k]);
      for (int h = 0; h < kSse2Vectors; ++h) {
        const __m128d dv = _mm_sub_pd(a, _mm_load_pd(v + 2 * h));
        const __m128d dw = _mm_sub_pd(a, _mm_load_pd(w + 2 * h));
        sumV[h] = _mm_add_pd(sumV[h], _mm_mul_pd(dv, dv));
        sumW[h] = _mm_add_pd(sumW[h], _mm_mul_pd(dw, dw));
      }
    }
    for (int h = 0; h < kSse2Vectors; ++h) {
      _mm_storeu_pd(out + b * kBlockLanes + 2 * h, sumV[h]);
      _mm_storeu_pd(out + c * kBlockLanes + 2 * h, sumW[h]);
    }
  };
  inPairs(count, wanted, two, one);
}

// --- AVX2: four lanes per vector ---

__attribute__((target("avx2"))) void avx2One(const double* query, const double* v, int length, double* out) {
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  for (int k = 0; k < length; ++k, v += kBlockLanes) {
    const __m256d a = _mm256_broadcast_sd(query + k);
    const __m256d dLow = _mm256_sub_pd(a, _mm256_load_pd(v));
    const __m256d dHigh = _mm256_sub_pd(a, _mm256_load_pd(v + 4));
    low = _mm256_add_pd(low, _mm256_mul_pd(dLow, dLow));
    high = _mm256_add_pd(high, _mm256_mul_pd(dHigh, dHigh));
  }
  _mm256_storeu_pd(out, low);
  _mm256_storeu_pd(out + 4, high);
}

__attribute__((target("avx2"))) void avx2Two(const double* query, const double* v, const double* w, int length,
                                             double* outV, double* outW) {
  __m256d vLow = _mm256_setzero_pd();
  __m256d vHigh = _mm256_setzero_pd();
  __m256d wLow = _mm256_setzero_pd();
  __m256d wHigh = _mm256_setzero_pd();
  for (int k = 0; k < length; ++k, v += kBlockLanes, w += kBlockLanes) {
    const __m256d a = _mm256_broadcast_sd(query + k);
    const __m256d dvLow = _mm256_sub_pd(a, _mm256_load_pd(v));
    const __m256d dvHigh = _mm256_sub_pd(a, _mm256_load_pd(v + 4));
    const __m256d dwLow = _mm256_sub_pd(a, _mm256_load_pd(w));
    const __m256d dwHigh = _mm256_sub_pd(a, _mm256_load_pd(w + 4));
    vLow = _mm256_add_pd(vLow, _mm256_mul_pd(dvLow, dvLow));
    vHigh = _mm256_add_pd(vHigh, _mm256_mul_pd(dvHigh, dvHigh));
    wLow = _mm256_add_pd(wLow, _mm256_mul_pd(dwLow, dwLow));
    wHigh = _mm256_add_pd(wHigh, _mm256_mul_pd(dwHigh, dwHigh));
  }
  _mm256_storeu_pd(outV, vLow);
  _mm256_storeu_pd(outV + 4, vHigh);
  _mm256_storeu_pd(outW, wLow);
  _mm256_storeu_pd(outW + 4, wHigh);
}

void avx2Query(const double* query, const double* values, int length, std::size_t count,
               const unsigned char* wanted, double* out) {
  const std::size_t blockValues = static_cast<std::size_t>(length) * kBlockLanes;
  inPairs(
      count, wanted,
      [&](std::size_t b, std::size_t c) {
        avx2Two(query, values + b * blockValues, values + c * blockValues, length, out + b * kBlockLanes,
                out + c * kBlockLanes);
      },
      [&](std::size_t b) { avx2One(query, values + b * blockValues, length, out + b * kBlockLanes); });
}

// Several queries against one block: every value loaded serves them all.
// The sums are named one by one rather than kept in an array, which the
// compiler would store back to memory at every step.
//
// Each step has as many subtractions and additions as multiplications, and
// processors with separate adding and multiplying units wait on the adding
// ones. So half of the subtractions, a - v, are made on the multiplying
// units as a x 1 - v in one fused operation: the product a x 1 is exact, so
// the operation's one rounding is that of the subtraction, and its result
// has the subtraction's bits, a zero's sign and an infinity alike. (Of two
// NaNs, either may come out, as of any addition whose operands the
// compiler may swap; descriptors read from point files are never NaN.) On
// processors whose units all do both, this changes nothing.
static_assert(kQueryTile == 4, "avx2Tile holds the sums of four queries");
__attribute__((target("avx2,fma"), always_inline)) inline void addSquares(__m256d& low, __m256d& high, __m256d a,
                                                                          __m256d vLow, __m256d vHigh) {
  const __m256d dLow = _mm256_fmsub_pd(a, _mm256_set1_pd(1.0), vLow);   // a - vLow, on a multiplying unit
  const __m256d dHigh = _mm256_sub_pd(a, vHigh);
  low = _mm256_add_pd(low, _mm256_mul_pd(dLow, dLow));
  high = _mm256_add_pd(high, _mm256_mul_pd(dHigh, dHigh));
}

__attribute__((target("avx2,fma"))) void avx2Tile(const double* const* queries, const double* v, int length,
                                              double* const* out) {
  const double* q0 = queries[0];
  const double* q1 = queries[1];
  const double* q2 = queries[2];
  const double* q3 = queries[3];
  __m256d low0 = _mm256_setzero_pd(), low1 = low0, low2 = low0, low3 = low0;
  __m256d high0 = low0, high1 = low0, high2 = low0, high3 = low0;
  for (int k = 0; k < length; ++k, v += kBlockLanes) {
    const __m256d vLow = _mm256_load_pd(v);
    const __m256d vHigh = _mm256_load_pd(v + 4);
    addSquares(low0, high0, _mm256_broadcast_sd(q0 + k), vLow, vHigh);
    addSquares(low1, high1, _mm256_broadcast_sd(q1 + k), vLow, vHigh);
    addSquares(low2, high2, _mm256_broadcast_sd(q2 + k), vLow, vHigh);
    addSquares(low3, high3, _mm256_broadcast_sd(q3 + k), vLow, vHigh);
  }
  const __m256d lows[kQueryTile] = {low0, low1, low2, low3};
  const __m256d highs[kQueryTile] = {high0, high1, high2, high3};
  for (int q = 0; q < kQueryTile; ++q) {
    _mm256_storeu_pd(out[q], lows[q]);
    _mm256_storeu_pd(out[q] + 4, highs[q]);
  }
}

// Fewer queries than a tile repeat the last one, into the same place.
template <class Single, class Tile>
void tiled(const double* const* queries, int tile, const double* values, int length, std::size_t count,
           const unsigned char* wanted, double* const* out, Single single, Tile tileOfBlock) {
  if (tile == 1) {
    single(queries[0], values, length, count, wanted, out[0]);
    return;
  }
  const double* q[kQueryTile];
  for (int t = 0; t < kQueryTile; ++t) q[t] = queries[t < tile ? t : tile - 1];
  const std::size_t blockValues = static_cast<std::size_t>(length) * kBlockLanes;
  double* o[kQueryTile];
  for (std::size_t b = 0; b < count; ++b) {
    if (wanted && !wanted[b]) continue;
    for (int t = 0; t < kQueryTile; ++t) o[t] = out[t < tile ? t : tile - 1] + b * kBlockLanes;
    tileOfBlock(q, values + b * blockValues, length, o);
  }
}

void baselineKernel(const double* const* queries, int tile, const double* values, int length, std::size_t count,
                    const unsigned char* wanted, double* const* out) {
  for (int q = 0; q < tile; ++q) baselineQuery(queries[q], values, length, count, wanted, out[q]);
}

void avx2Kernel(const double* const* queries, int tile, const double* values, int length, std::size_t count,
                const unsigned char* wanted, double* const* out) {
  tiled(queries, tile, values, length, count, wanted, out, avx2Query, avx2Tile);
}

// --- AVX-512: a whole block per vector, four blocks at a time ---

constexpr int kAvx512Blocks = 4;

// One query against four blocks, half of the subtractions on the
// multiplying units (see addSquares).
__attribute__((target("avx512f"))) void avx512Blocks(const double* query, const double* const* v, int length,
                                                     double* const* out) {
  __m512d sum[kAvx512Blocks];
  for (__m512d& s : sum) s = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  for (int k = 0; k < length; ++k) {
    const __m512d a = _mm512_set1_pd(query[k]);
    const std::size_t at = static_cast<std::size_t>(k) * kBlockLanes;
    for (int b = 0; b < kAvx512Blocks; ++b) {
      const __m512d values = _mm512_load_pd(v[b] + at);
      const __m512d difference = b % 2 == 0 ? _mm512_fmsub_pd(a, one, values) : _mm512_sub_pd(a, values);
      sum[b] = _mm512_add_pd(sum[b], _mm512_mul_pd(difference, difference));
    }
  }
  for (int b = 0; b < kAvx512Blocks; ++b) _mm512_storeu_pd(out[b], sum[b]);
}

__attribute__((target("avx512f"))) void avx512One(const double* query, const double* v, int length, double* out) {
  __m512d sum = _mm512_setzero_pd();
  for (int k = 0; k < length; ++k, v += kBlockLanes) {
    const __m512d difference = _mm512_sub_pd(_mm512_set1_pd(query[k]), _mm512_load_pd(v));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(difference, difference));
  }
  _mm512_storeu_pd(out, sum);
}

// As avx2Tile, half of the subtractions on the multiplying units (see
// addSquares).
__attribute__((target("avx512f"))) void avx512Tile(const double* const* queries, const double* v, int length,
                                                   double* const* out) {
  __m512d sum[kQueryTile];
  for (__m512d& s : sum) s = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  for (int k = 0; k < length; ++k, v += kBlockLanes) {
    const __m512d values = _mm512_load_pd(v);
    for (int q = 0; q < kQueryTile; ++q) {
      const __m512d a = _mm512_set1_pd(queries[q][k]);
      const __m512d difference = q % 2 == 0 ? _mm512_fmsub_pd(a, one, values) : _mm512_sub_pd(a, values);
      sum[q] = _mm512_add_pd(sum[q], _mm512_mul_pd(difference, difference));
    }
  }
  for (int q = 0; q < kQueryTile; ++q) _mm512_storeu_pd(out[q], sum[q]);
}

void avx512Query(const double* query, const double* values, int length, std::size_t count,
                 const unsigned char* wanted, double* out) {
  const std::size_t blockValues = static_cast<std::size_t>(length) * kBlockLanes;
  const double* v[kAvx512Blocks];
  double* o[kAvx512Blocks];
  int gathered = 0;
  for (std::size_t b = 0; b < count; ++b) {
    if (wanted && !wanted[b]) continue;
    v[gathered] = values + b * blockValues;
    o[gathered] = out + b * kBlockLanes;
    if (++gathered == kAvx512Blocks) {
      avx512Blocks(query, v, length, o);
      gathered = 0;
    }
  }
  for (int g = 0; g < gathered; ++g) avx512One(query, v[g], length, o[g]);
}

void avx512Kernel(const double* const* queries, int tile, const double* values, int length, std::size_t count,
                  const unsigned char* wanted, double* const* out) {
  tiled(queries, tile, values, length, count, wanted, out, avx512Query, avx512Tile);
}

Kernel kernelOf(DistanceKernel kernel) {
  switch (kernel) {
    case DistanceKernel::Avx512: return avx512Kernel;
    case DistanceKernel::Avx2: return avx2Kernel;
    case DistanceKernel::Baseline: break;
  }
  return baselineKernel;
}

}  // namespace

bool kernelRuns(DistanceKernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case DistanceKernel::Avx512: return __builtin_cpu_supports("avx512f");
    case DistanceKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case DistanceKernel::Baseline: break;
  }
  return true;
}

DistanceKernel chosenKernel() {
  static const DistanceKernel chosen = kernelRuns(DistanceKernel::Avx512) ? DistanceKernel::Avx512
                                       : kernelRuns(DistanceKernel::Avx2) ? DistanceKernel::Avx2
                                                                          : DistanceKernel::Baseline;
  return chosen;
}

DescriptorBlocks::DescriptorBlocks(const std::vector<Ipoint>& points, std::vector<int> members, int length)
    : _members(std::move(members)),
      _length(std::max(length, 0)),
      _blocks((_members.size() + kBlockLanes - 1) / kBlockLanes) {
  // Whole cache lines, so that every value of a block starts one (and at
  // least one line, for an empty group or descriptors of no values). Every
  // line is written below, lanes after the last candidate with 0.0, so the
  // storage need not come zero-filled.
  const std::size_t count =
      std::max<std::size_t>(_blocks * static_cast<std::size_t>(_length) * kBlockLanes, kBlockLanes);
  _values = kestrel::obtainPages(count * sizeof(double), kestrel::Fill::Unfilled);
  double* values = static_cast<double*>(_values.get());
  if (_blocks * static_cast<std::size_t>(_length) == 0) std::fill(values, values + count, 0.0);
  // Block by block, value k of its candidates side by side: each line
  // written whole, each descriptor read in order.
  for (std::size_t b = 0; b < _blocks; ++b) {
    const std::size_t first = b * kBlockLanes;
    const int lanes = static_cast<int>(std::min<std::size_t>(kBlockLanes, _members.size() - first));
    const double* descriptors[kBlockLanes];
    for (int l = 0; l < lanes; ++l)
      descriptors[l] = points[static_cast<std::size_t>(_members[first + static_cast<std::size_t>(l)])].ivec.get();
    double* block = values + b * static_cast<std::size_t>(_length) * kBlockLanes;
    for (int k = 0; k < _length; ++k, block += kBlockLanes) {
      for (int l = 0; l < lanes; ++l) block[l] = descriptors[l][k];
      for (int l = lanes; l < kBlockLanes; ++l) block[l] = 0.0;
    }
  }
}

void DescriptorBlocks::distances(const double* query, double* out, const unsigned char* wanted) const {
  distances(chosenKernel(), &query, 1, &out, wanted);
}

void DescriptorBlocks::distances(const double* const* queries, int count, double* const* out,
                                 const unsigned char* wanted) const {
  distances(chosenKernel(), queries, count, out, wanted);
}

void DescriptorBlocks::distances(DistanceKernel kernel, const double* const* queries, int count, double* const* out,
                                 const unsigned char* wanted) const {
  kernelOf(kernel)(queries, count, static_cast<const double*>(_values.get()), _length, _blocks, wanted, out);
}

CandidateGroups::CandidateGroups(const std::vector<Ipoint>& points, int length) {
  for (const Ipoint& p : points) _laplaces.push_back(p.laplace);
  std::sort(_laplaces.begin(), _laplaces.end());
  _laplaces.erase(std::unique(_laplaces.begin(), _laplaces.end()), _laplaces.end());
  std::vector<std::vector<int>> members(_laplaces.size());
  for (std::size_t j = 0; j < points.size(); ++j) {
    const auto at = std::lower_bound(_laplaces.begin(), _laplaces.end(), points[j].laplace);
    members[static_cast<std::size_t>(at - _laplaces.begin())].push_back(static_cast<int>(j));
  }
  _groups.reserve(_laplaces.size());
  for (std::vector<int>& group : members) _groups.emplace_back(points, std::move(group), length);
}

int CandidateGroups::indexOf(int laplace) const {
  const auto at = std::lower_bound(_laplaces.begin(), _laplaces.end(), laplace);
  if (at == _laplaces.end() || *at != laplace) return -1;
  return static_cast<int>(at - _laplaces.begin());
}

const DescriptorBlocks* CandidateGroups::find(int laplace) const {
  const int index = indexOf(laplace);
  return index < 0 ? nullptr : &_groups[static_cast<std::size_t>(index)];
}

}  // namespace kestrel
