// ipoint.h: the record of one interest point.
//
// Conventions
//   - x is the column and y the row, in pixels of the input image (sub-pixel),
//     origin top-left; scale is the detection scale in input-image pixels
//     (the interest point file stores the region radius 2.5 x scale).
//   - ori is in radians, 0 along increasing column, counterclockwise as seen.
//   - laplace is the sign of the Laplacian: +1 or -1 from the detector,
//     0 for a record read from a region file.
//   - ivec is the descriptor; null until attached. Its length is not stored:
//     VLength values in the detector, vlen - 1 in the matchers (see
//     ipointfile.h).
//   - Descriptor storage: the readers and the detector give the points of a
//     file (of a run) consecutive slices of one block (newDescriptorBlock,
//     attachDescriptors), so that a few large pages hold them all instead
//     of one small allocation each. ivec shares the ownership of its block:
//     the block lives as long as any record that refers to it, whatever the
//     order in which records and vectors go. A descriptor of its own
//     (p.ivec = std::make_unique<double[]>(n)) works as well.
//   - Records are move-only: a descriptor belongs to one record, and its
//     storage is freed exactly once, with the last record of its block.
#ifndef KESTREL_IPOINT_H
#define KESTREL_IPOINT_H

#include <cstddef>
#include <memory>
#include <vector>

#include "pages.h"

namespace kestrel {

struct Ipoint {
  // --- construction ---
  Ipoint() = default;
  Ipoint(Ipoint&&) noexcept = default;
  Ipoint& operator=(Ipoint&&) noexcept = default;
  Ipoint(const Ipoint&) = delete;
  Ipoint& operator=(const Ipoint&) = delete;

  // --- fields ---
  double x = 0.0;
  double y = 0.0;
  double scale = 0.0;
  double strength = 0.0;
  double ori = 0.0;
  int laplace = 0;
  std::shared_ptr<double[]> ivec;   // the descriptor; null until attached
};

// --- descriptor storage ---
std::shared_ptr<double[]> newDescriptorBlock(std::size_t values, Fill fill = Fill::Zeros);   // room for values doubles (pages.h); never null
void attachDescriptors(std::vector<Ipoint>& points, std::size_t length);   // point k gets values [k x length, (k + 1) x length) of one new block

}  // namespace kestrel

#endif
