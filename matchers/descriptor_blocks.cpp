// descriptor_blocks.cpp: the block layout of candidate descriptors and the
// distance kernels that run over it.
#include "descriptor_blocks.h"

#include <algorithm>
#include <new>
#include <utility>

#include <immintrin.h>

using kestrel::Ipoint;

namespace {

// Computes squared distances from one query descriptor to many candidates at once. CandidateGroups
// sorts the points into one DescriptorBlocks per laplace value, and each of these stores its
// candidates interleaved, so that one vector holds the same value of several candidates.
// distances() then runs a kernel picked for the processor over the wanted blocks. The kernels use
// aligned loads, which rely on the constructor's cache-line allocation, and they write whole
// blocks, padding lanes included.
constexpr std::size_t kBlockBytes = kBlockLanes * sizeof(double);   // one value of a whole block: a cache line

// Every kernel: the distances of query to the candidates of the wanted
// blocks among `count` blocks of `length` values each, into out.
using Kernel = void (*)(const double* query, const double* values, int length, std::size_t count,
                        const unsigned char* wanted, double* out);

// Calls two(b, c) for wanted blocks b < c taken in pairs, and one(b) for a
// wanted block left over at the end.
template <class Two, class One>
void inPairs(std::size_t count, const unsigned char* wanted, Two two, One one) {
  // A null `wanted` means every block is wanted. Returns `count` when no wanted block is left.
  auto nextWanted = [count, wanted](std::size_t b) {
    while (b < count && wanted && !wanted[b]) ++b;
    return b;
  };
  // With 5 blocks and wanted 1 0 1 1 0, this calls two(0, 2), then finds block 3 without a partner
  // and calls one(3).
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

// The sums are squared distances; no root is taken. Blocks that are not wanted leave their part of
// `out` untouched, so the caller must not read results there.
void baselineKernel(const double* query, const double* values, int length, std::size_t count,
                    const unsigned char* wanted, double* out) {
  const std::size_t blockValues = static_cast<std::size_t>(length) * kBlockLanes;
  auto one = [&](std::size_t b) {
    const double* v = values + b * blockValues;
    __m128d sum[kSse2Vectors];
    for (__m128d& s : sum) s = _mm_setzero_pd();
    // Each step of v passes one value of all the block's candidates, so sum[h] gathers the
    // distances of lanes 2h and 2h + 1.
    for (int k = 0; k < length; ++k, v += kBlockLanes) {
      const __m128d a = _mm_set1_pd(query[k]);
      for (int h = 0; h < kSse2Vectors; ++h) {
        const __m128d difference = _mm_sub_pd(a, _mm_load_pd(v + 2 * h));
        sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(difference, difference));
      }
    }
    // Stored unaligned because `out` belongs to the caller and need not start on a vector
    // boundary.
    for (int h = 0; h < kSse2Vectors; ++h) _mm_storeu_pd(out + b * kBlockLanes + 2 * h, sum[h]);
  };
  // Two blocks share each broadcast query value. Every lane goes through the same operations in
  // the same order as in `one`, so keep both in step when changing either.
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
  // Two vectors of four lanes cover a block of eight. The target attribute allows AVX2
  // instructions in this function whatever the rest of the file is built for, so it may run only
  // where kernelRuns(Avx2) holds.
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

// The paired form of avx2One, with four running sums: low and high halves for each of the two
// blocks.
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

// Only computes addresses; the vector code stays in the two functions that carry the target
// attribute.
void avx2Kernel(const double* query, const double* values, int length, std::size_t count,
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

// Does not ask whether the processor can run the kernel; a caller naming Avx2 itself must have
// checked kernelRuns first.
Kernel kernelOf(DistanceKernel kernel) { return kernel == DistanceKernel::Avx2 ? avx2Kernel : baselineKernel; }

}  // namespace

bool kernelRuns(DistanceKernel kernel) {
  if (kernel == DistanceKernel::Avx2) {
    // Makes the query below valid even if it happens during static initialization, before the
    // runtime has set up its processor data.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
  return true;
}

// The processor is asked once; the static's initialization is thread-safe, so threads may make the
// first call together.
DistanceKernel chosenKernel() {
  static const DistanceKernel chosen =
      kernelRuns(DistanceKernel::Avx2) ? DistanceKernel::Avx2 : DistanceKernel::Baseline;
  return chosen;
}

// Value k of candidate c lies at (c / lanes) * length * lanes + k * lanes + c % lanes. With eight
// lanes and length 2, ten members fill 2 blocks, and value 1 of candidate 9 is at 16 + 8 + 1 = 25.
// _blocks is computed from _members, so _members must stay declared before it.
DescriptorBlocks::DescriptorBlocks(const std::vector<Ipoint>& points, std::vector<int> members, int length)
    : _members(std::move(members)),
      _length(std::max(length, 0)),
      _blocks((_members.size() + kBlockLanes - 1) / kBlockLanes) {
  // Whole cache lines, so that every value of a block starts one (and at
  // least one line, for an empty group or descriptors of no values).
  const std::size_t count =
      std::max<std::size_t>(_blocks * static_cast<std::size_t>(_length) * kBlockLanes, kBlockLanes);
  // aligned_alloc wants a size that is a multiple of the alignment; count is a multiple of
  // kBlockLanes, so it is. The memory has to be released with free, not delete.
  void* memory = std::aligned_alloc(kBlockBytes, count * sizeof(double));
  if (!memory) throw std::bad_alloc();
  _values.reset(static_cast<double*>(memory));
  // Every lane of a value is written: the candidate's value, or 0.0 after
  // the last candidate.
  for (std::size_t c = _members.size(); c < _blocks * kBlockLanes; ++c) {
    // The kernels read the padding lanes too. Their results are distances to an all-zero
    // descriptor and belong to no candidate.
    double* lane = _values.get() + (c / kBlockLanes) * static_cast<std::size_t>(_length) * kBlockLanes + c % kBlockLanes;
    for (int k = 0; k < _length; ++k) lane[static_cast<std::size_t>(k) * kBlockLanes] = 0.0;
  }
  for (std::size_t c = 0; c < _members.size(); ++c) {
    // Members are indices into points, and each descriptor must hold at least _length values.
    const double* descriptor = points[static_cast<std::size_t>(_members[c])].ivec.get();
    double* lane = _values.get() + (c / kBlockLanes) * static_cast<std::size_t>(_length) * kBlockLanes + c % kBlockLanes;
    for (int k = 0; k < _length; ++k) lane[static_cast<std::size_t>(k) * kBlockLanes] = descriptor[k];
  }
}

void DescriptorBlocks::distances(const double* query, double* out, const unsigned char* wanted) const {
  distances(chosenKernel(), query, out, wanted);
}

void DescriptorBlocks::distances(DistanceKernel kernel, const double* query, double* out,
                                 const unsigned char* wanted) const {
  // The result for member c goes to out[c], so `out` needs room for _blocks * kBlockLanes values,
  // which can be more than there are members.
  kernelOf(kernel)(query, _values.get(), _length, _blocks, wanted, out);
}

// Laplaces 1, -1, 1 give _laplaces {-1, 1} and the groups {1} and {0, 2}. Points are added in
// index order, so indices rise within each group.
CandidateGroups::CandidateGroups(const std::vector<Ipoint>& points, int length) {
  for (const Ipoint& p : points) _laplaces.push_back(p.laplace);
  std::sort(_laplaces.begin(), _laplaces.end());
  _laplaces.erase(std::unique(_laplaces.begin(), _laplaces.end()), _laplaces.end());
  std::vector<std::vector<int>> members(_laplaces.size());
  for (std::size_t j = 0; j < points.size(); ++j) {
    // The value is sure to be found, since _laplaces was built from these same points.
    const auto at = std::lower_bound(_laplaces.begin(), _laplaces.end(), points[j].laplace);
    members[static_cast<std::size_t>(at - _laplaces.begin())].push_back(static_cast<int>(j));
  }
  // Group i belongs to _laplaces[i]; find() depends on the two lists staying parallel.
  _groups.reserve(_laplaces.size());
  for (std::vector<int>& group : members) _groups.emplace_back(points, std::move(group), length);
}

const DescriptorBlocks* CandidateGroups::find(int laplace) const {
  const auto at = std::lower_bound(_laplaces.begin(), _laplaces.end(), laplace);
  // lower_bound gives the first value not less than the one sought: for 0 in {-1, 1} it stops at
  // 1, so equality must be tested as well. The pointer returned refers into _groups; null means no
  // candidate has this laplace.
  if (at == _laplaces.end() || *at != laplace) return nullptr;
  return &_groups[static_cast<std::size_t>(at - _laplaces.begin())];
}
