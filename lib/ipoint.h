// ipoint.h: the record of one interest point.
//
// Conventions
//   - x is the column and y the row, in pixels of the input image (sub-pixel),
//     origin top-left; scale is the detection scale in input-image pixels
//     (the interest point file stores the region radius 2.5 x scale).
//   - ori is in radians, 0 along increasing column, counterclockwise as seen.
//   - laplace is the sign of the Laplacian: +1 or -1 from the detector,
//     0 for a record read from a region file.
//   - ivec is the descriptor, owned by the record; empty until attached. Its
//     length is not stored: VLength values in the detector, vlen - 1 in the
//     matchers (see ipointfile.h).
//   - Records are move-only, so a descriptor is owned, and freed, exactly once.
#ifndef KESTREL_IPOINT_H
#define KESTREL_IPOINT_H

#include <memory>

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
  std::unique_ptr<double[]> ivec;   // the descriptor; null until attached
};

}  // namespace kestrel

#endif
