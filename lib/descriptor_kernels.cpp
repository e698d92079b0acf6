// descriptor_kernels.cpp: the descriptor row path's vector kernels (see
// kestrel_internal.h): the rows' samples four at a time on 256-bit units,
// read one by one, side by side or from column runs, and added into the
// padded grid. Each gives the bits of sampleRowBaseline in descriptor.cpp.
#include <algorithm>
#include <cstddef>

#include "kestrel_internal.h"

#ifdef KESTREL_X86

namespace kestrel::detail {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// The vector kernels below instantiate the shared arithmetic (haarResponses,
// gridPosition, turnResponses) with the intrinsic vector types, whose
// aliasing attribute plays no part in a template argument; only values of
// those types pass through the templates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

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

}  // namespace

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

template void sampleRowsWide<true, 4>(const SampleFrame& f, const SampleRow* rows, int rowCount);
template void sampleRowsWide<true, 8>(const SampleFrame& f, const SampleRow* rows, int rowCount);
template void sampleRowsWide<false, 4>(const SampleFrame& f, const SampleRow* rows, int rowCount);
template void sampleRowsWide<false, 8>(const SampleFrame& f, const SampleRow* rows, int rowCount);

#pragma GCC diagnostic pop

}  // namespace kestrel::detail

#endif
