// descriptor_blocks.h: descriptors laid out for computing the distances of
// one descriptor to many candidates at once.
//
// Conventions
//   - The candidates of a search are image-2 points of one laplace value, in
//     index order. Their descriptors are stored in blocks of kBlockLanes
//     candidates; within a block, value k of every candidate lies side by
//     side: candidate c, value k is at
//       [((c / kBlockLanes) * length + k) * kBlockLanes + c % kBlockLanes].
//     Lanes after the last candidate hold zeros.
//   - A distance is distSquare's arithmetic (search.h), one lane per
//     candidate: d = 0.0; for k = 0 .. length-1: t = query[k] - value[k];
//     d = d + t * t; each operation rounded on its own, in this order. The
//     vector forms do, in each lane, exactly these operations in this order;
//     they only do several candidates side by side. As (a - b)^2 and
//     (b - a)^2 are the same double, d equals distSquare with the two
//     descriptors in either order.
//   - Storage comes from pages.h: large blocks in large pages, so that the
//     system does not map them page by page as the candidates are copied in.
//   - The kernel is chosen once, when a search first needs it: the widest
//     the processor runs (AVX-512, else AVX2), else the x86-64 baseline
//     (SSE2). All give the same bits.
#ifndef KESTREL_DESCRIPTOR_BLOCKS_H
#define KESTREL_DESCRIPTOR_BLOCKS_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ipoint.h"
#include "pages.h"

namespace kestrel {

// Candidates per block: a multiple of every vector width the kernels use.
constexpr int kBlockLanes = 8;
// Query descriptors a kernel takes at once: each candidate value loaded
// serves them all.
constexpr int kQueryTile = 4;

enum class DistanceKernel { Baseline, Avx2, Avx512 };

// --- kernels ---
bool kernelRuns(DistanceKernel kernel);   // whether this processor runs it
DistanceKernel chosenKernel();            // the one every search uses

// The candidates of one laplace value, as blocks.
class DescriptorBlocks {
public:
  // --- construction ---
  // members: indices into points, ascending; each point holds at least
  // length descriptor values.
  DescriptorBlocks(const std::vector<kestrel::Ipoint>& points, std::vector<int> members, int length);

  // --- access ---
  std::size_t size() const { return _members.size(); }      // candidates
  std::size_t blocks() const { return _blocks; }
  int member(std::size_t c) const { return _members[c]; }    // point index of candidate c

  // --- processing ---
  // out[c] = distance of query (length values) to candidate c, for every
  // candidate of every block b with wanted[b] != 0 (all blocks when wanted
  // is null); out holds blocks() x kBlockLanes entries, of which those of
  // other blocks and of empty lanes are left unspecified.
  void distances(const double* query, double* out, const unsigned char* wanted = nullptr) const;
  // The same for count (1 .. kQueryTile) queries at once, query q into out[q].
  void distances(const double* const* queries, int count, double* const* out,
                 const unsigned char* wanted = nullptr) const;
  void distances(DistanceKernel kernel, const double* const* queries, int count, double* const* out,
                 const unsigned char* wanted) const;

private:
  std::vector<int> _members;
  int _length;
  std::size_t _blocks;
  kestrel::Pages _values;   // the blocks, one after the other
};

// The image-2 points grouped by laplace value, each group as blocks.
class CandidateGroups {
public:
  // --- construction ---
  CandidateGroups(const std::vector<kestrel::Ipoint>& points, int length);

  // --- access ---
  const DescriptorBlocks* find(int laplace) const;   // null when no point has this value
  int indexOf(int laplace) const;                     // the group's index, -1 when no point has this value
  std::size_t size() const { return _groups.size(); }
  const DescriptorBlocks& group(std::size_t index) const { return _groups[index]; }

private:
  std::vector<int> _laplaces;   // ascending
  std::vector<DescriptorBlocks> _groups;
};

}  // namespace kestrel

#endif
