// kestrel/features.h: the interest points of one image and their descriptors.
//
// Conventions
//   - Origin top-left: x is the column and y the row, in pixels of the input
//     image (sub-pixel); pixel (0, 0) covers [0, 1) x [0, 1).
//   - scale is the detection scale in input-image pixels; the point's
//     circular region has radius 2.5 x scale.
//   - orientation is in radians, 0 along increasing column, growing
//     counterclockwise as the image is seen (not reduced to a range).
//   - strength is the detector's response at the point (0 for points that
//     were given, not detected); laplace is the sign of the Laplacian, +1 or
//     -1 (0 for points read from a region file). Matching compares only
//     points of equal laplace.
//   - Descriptors lie in one contiguous row-major block: point k's
//     `length` values are descriptors[k x length .. (k + 1) x length).
//     A detected descriptor has unit length (see diagnostics in pipeline.h
//     for the exception).
#ifndef KESTREL_PUBLIC_FEATURES_H
#define KESTREL_PUBLIC_FEATURES_H

#include <cstddef>
#include <vector>

namespace kestrel {

struct Keypoint {
  double x = 0.0;             // column
  double y = 0.0;             // row
  double scale = 0.0;         // detection scale, input-image pixels
  double orientation = 0.0;   // radians
  double strength = 0.0;      // detector response
  int laplace = 0;            // +1, -1, or 0 (regions)
};

struct Features {
  // --- data ---
  std::vector<Keypoint> keypoints;
  int length = 0;                     // descriptor values per point
  std::vector<double> descriptors;    // keypoints.size() x length values

  // --- access ---
  std::size_t size() const { return keypoints.size(); }
  bool empty() const { return keypoints.empty(); }
  const double* descriptor(std::size_t k) const { return descriptors.data() + k * static_cast<std::size_t>(length); }
  double* descriptor(std::size_t k) { return descriptors.data() + k * static_cast<std::size_t>(length); }
  // Whether descriptors holds exactly size() x length values (length >= 0).
  bool consistent() const {
    return length >= 0 && descriptors.size() == keypoints.size() * static_cast<std::size_t>(length);
  }
};

}  // namespace kestrel

#endif
