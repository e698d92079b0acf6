// features_bridge.h: between the public Features and the records the
// library's stages work on (Ipoint, ipoint.h).
//
// Conventions
//   - pointsOf gives records whose descriptors point into the features'
//     block without owning it: they are valid while the features live and
//     keep their descriptors.
//   - featuresOf copies the records' fields and their first `length`
//     descriptor values (a record without a descriptor gives zeros).
#ifndef KESTREL_FEATURES_BRIDGE_H
#define KESTREL_FEATURES_BRIDGE_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "ipoint.h"
#include <kestrel/features.h>

namespace kestrel {

inline Keypoint keypointOf(const Ipoint& p) { return {p.x, p.y, p.scale, p.ori, p.strength, p.laplace}; }

inline std::vector<Ipoint> pointsOf(const Features& features) {
  std::vector<Ipoint> points(features.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Keypoint& q = features.keypoints[k];
    Ipoint& p = points[k];
    p.x = q.x;
    p.y = q.y;
    p.scale = q.scale;
    p.strength = q.strength;
    p.ori = q.orientation;
    p.laplace = q.laplace;
    // Aliasing an empty owner: the pointer is kept, nothing is owned.
    p.ivec = std::shared_ptr<double[]>(std::shared_ptr<double[]>(), const_cast<double*>(features.descriptor(k)));
  }
  return points;
}

inline Features featuresOf(const std::vector<Ipoint>& points, int length) {
  Features features;
  features.length = length;
  features.keypoints.reserve(points.size());
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  features.descriptors.resize(points.size() * n);
  for (std::size_t k = 0; k < points.size(); ++k) {
    features.keypoints.push_back(keypointOf(points[k]));
    if (n != 0 && points[k].ivec) std::copy_n(points[k].ivec.get(), n, features.descriptor(k));
  }
  return features;
}

}  // namespace kestrel

#endif
