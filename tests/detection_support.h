// detection_support.h: pictures of Gaussian blobs and the detector built on
// them as the program builds it, for the tests of FastHessian
// (fasthessian_test, response_maps_test).
#ifndef KESTREL_DETECTION_SUPPORT_H
#define KESTREL_DETECTION_SUPPORT_H

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "fasthessian.h"

namespace kestrel_test {

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;

// A Gaussian blob added to the background: centre (x, y) in input pixels.
struct Blob {
  double x, y, sigma, amplitude;
};

inline std::unique_ptr<Image> drawBlobs(int w, int h, double background, const std::vector<Blob>& blobs) {
  auto image = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = background;
      for (const Blob& b : blobs)
        v += b.amplitude * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.sigma * b.sigma));
      image->setPix(x, y, v);
    }
  return image;
}

// A source image, its integral image, the point vector and the detector on
// them, kept together so the detector's pointers stay valid.
struct Detection {
  std::unique_ptr<Image> source;
  std::unique_ptr<Image> integral;
  std::vector<Ipoint> points;
  std::unique_ptr<FastHessian> detector;
};

// The detector as the program builds it: lobe option, step option, octaves.
inline std::unique_ptr<Detection> detection(std::unique_ptr<Image> source, double threshold, bool doubled,
                                            int lobe, int step, int octaves) {
  auto d = std::make_unique<Detection>();
  d->source = std::move(source);
  d->integral = std::make_unique<Image>(d->source.get(), doubled);
  d->detector = std::make_unique<FastHessian>(d->integral.get(), d->points, threshold, doubled,
                                              static_cast<short>(3 * lobe), static_cast<short>(step),
                                              static_cast<short>(octaves));
  return d;
}

inline std::unique_ptr<Detection> detect(std::unique_ptr<Image> source, double threshold, bool doubled, int lobe,
                                         int step, int octaves) {
  auto d = detection(std::move(source), threshold, doubled, lobe, step, octaves);
  d->detector->getInterestPoints();
  return d;
}

}  // namespace kestrel_test

#endif
