// kernels.cpp: micro-benchmarks of the detector's and the matchers' kernels.
//
//   bench_kernels [--image=IMAGE.pgm] [Google Benchmark flags]
//
// Every benchmark works on one grey image: IMAGE.pgm when given, otherwise
// a synthetic 800 x 640 image made here (smooth blobs and a fixed
// pseudo-random texture). The interest points are those the detector finds
// on it with its default settings. Each benchmark reports items per second;
// an item is named in its label:
//   Hessian       one Image::getHessian call (9 x 9 filter) at a grid point
//   IntegralImage one integral image of the whole image (plain / doubled)
//   Orientation   one assignOrientation (setIpoint included)
//   Angles        one angle of a direction: the library's atan2 one call at
//                 a time / directionAngles, four or eight at a time where it can
//   Descriptor    one makeDescriptor, 64 values (setIpoint included)
//   DistSquare    one squared distance over 64 values (plain / bounded)
//   WritePoints   one point written through writeIpoints to a string stream
//   ReadPoints    one point read back through readIpoints from a string stream
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <kestrel/pipeline.h>
#include <kestrel/point_file.h>

#include "angles.h"
#include "features_bridge.h"
#include "fasthessian.h"
#include "image.h"
#include "imload.h"
#include "ipoint.h"
#include "ipointfile.h"
#include "point_io.h"
#include "kestrel.h"
#include "matching.h"

namespace {

using kestrel::Image;
using kestrel::Ipoint;

std::string gImagePath;

// A grey image in [0, 1]: Gaussian blobs on mid-grey plus a small texture,
// all from a fixed linear congruential sequence.
std::unique_ptr<Image> syntheticImage(int width, int height) {
  auto image = std::make_unique<Image>(width, height);
  std::uint32_t state = 12345u;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
  };
  std::vector<double> grey(static_cast<std::size_t>(width) * height, 0.5);
  for (int b = 0; b < 400; ++b) {
    const double cx = next() * width, cy = next() * height;
    const double sigma = 1.5 * std::pow(2.0, std::floor(next() * 5.0));
    const double amplitude = (next() < 0.5 ? -1.0 : 1.0) * (0.1 + 0.2 * next());
    const int r = static_cast<int>(3 * sigma) + 1;
    for (int y = std::max(0, static_cast<int>(cy) - r); y < std::min(height, static_cast<int>(cy) + r); ++y)
      for (int x = std::max(0, static_cast<int>(cx) - r); x < std::min(width, static_cast<int>(cx) + r); ++x) {
        const double dx = x - cx, dy = y - cy;
        grey[static_cast<std::size_t>(y) * width + x] += amplitude * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = grey[static_cast<std::size_t>(y) * width + x] + 0.02 * (next() - 0.5);
      image->setPix(x, y, std::round(std::min(1.0, std::max(0.0, v)) * 255.0) / 255.0);
    }
  return image;
}

// The image, its integral image and its interest points with orientations
// and descriptors, made once.
struct Scene {
  std::unique_ptr<Image> image;
  std::unique_ptr<Image> integral;
  kestrel::Features features;
  std::vector<Ipoint> points;   // the features' records, their descriptors in the features' block
  std::string pointText;        // the points as an interest point file
};

Scene& scene() {
  static Scene s = [] {
    Scene made;
    if (!gImagePath.empty()) {
      kestrel::ImLoad loader;
      std::string readError;
      made.image = loader.readImage(gImagePath.c_str(), readError);
      if (!made.image) {
        std::cerr << "cannot read " << gImagePath << "\n";
        std::exit(1);
      }
    } else {
      made.image = syntheticImage(800, 640);
    }
    made.integral = std::make_unique<Image>(made.image.get(), false);
    // The points of the whole pipeline on the same image.
    std::vector<double> grey(static_cast<std::size_t>(made.image->getWidth()) * made.image->getHeight());
    for (int y = 0; y < made.image->getHeight(); ++y)
      std::copy_n(made.image->getPix(0, y), made.image->getWidth(), grey.data() + std::size_t(y) * made.image->getWidth());
    const kestrel::ImageView view{grey.data(), made.image->getWidth(), made.image->getHeight(),
                                  static_cast<std::ptrdiff_t>(sizeof(double)) * made.image->getWidth(),
                                  kestrel::SampleType::F64, 0};
    if (!kestrel::detect(view, kestrel::DetectorOptions(), made.features)) {
      std::cerr << "cannot detect the points\n";
      std::exit(1);
    }
    made.points = kestrel::pointsOf(made.features);
    std::ostringstream out;
    if (!kestrel::writePoints(out, made.features)) {
      std::cerr << "cannot write the points\n";
      std::exit(1);
    }
    made.pointText = out.str();
    return made;
  }();
  return s;
}

void BM_Hessian(benchmark::State& state) {
  Image* integral = scene().integral.get();
  const int lobe = 3, g = lobe / 2, border = 2 * lobe;
  const int width = integral->getWidth(), height = integral->getHeight();
  int geom[9] = {0, 0, g, 2 * g, 3 * g, 0, 0, 0, 0};
  std::int64_t calls = 0;
  for (auto _ : state) {
    double sum = 0.0;
    for (int y = border; y < height - border; y += 2) {
      geom[1] = y;
      geom[7] = y + lobe;
      geom[8] = y - lobe;
      for (int x = border; x < width - border; x += 2) {
        geom[0] = x;
        geom[5] = x + lobe;
        geom[6] = x - lobe;
        sum += integral->getHessian(geom);
        ++calls;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(calls);
  state.SetLabel("item = one getHessian call, 9x9 filter");
}
BENCHMARK(BM_Hessian)->Unit(benchmark::kMicrosecond);

void BM_IntegralImage(benchmark::State& state) {
  Image* image = scene().image.get();
  const bool doubled = state.range(0) != 0;
  for (auto _ : state) {
    Image integral(image, doubled);
    benchmark::DoNotOptimize(integral.getPixels()[1][1]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(doubled ? "item = one doubled integral image" : "item = one integral image");
}
BENCHMARK(BM_IntegralImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Orientation(benchmark::State& state) {
  Scene& s = scene();
  kestrel::Kestrel engine(s.integral.get(), false, false, false, 4);
  std::vector<Ipoint> points(s.points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k].x = s.points[k].x;
    points[k].y = s.points[k].y;
    points[k].scale = s.points[k].scale;
    points[k].laplace = s.points[k].laplace;
  }
  for (auto _ : state)
    for (Ipoint& p : points) {
      engine.setIpoint(&p);
      engine.assignOrientation();
      benchmark::DoNotOptimize(p.ori);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
  state.SetLabel("item = one point, " + std::to_string(points.size()) + " points");
}
BENCHMARK(BM_Orientation)->Unit(benchmark::kMillisecond);

// The angles of 256 directions of normally distributed components, the
// spread of a disc's Haar responses.
void BM_Angles(benchmark::State& state) {
  const bool many = state.range(0) != 0;
  constexpr std::size_t kDirections = 256;
  std::vector<double> x(kDirections), y(kDirections), angles(kDirections);
  std::uint64_t seed = 12345;
  const auto normal = [&seed] {   // sum of four uniforms, centred
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      sum += static_cast<double>(seed >> 11) * 0x1p-53;
    }
    return sum - 2.0;
  };
  for (std::size_t k = 0; k < kDirections; ++k) {
    x[k] = normal();
    y[k] = normal();
  }
  for (auto _ : state) {
    if (many)
      kestrel::directionAngles(x.data(), y.data(), kDirections, angles.data());
    else
      for (std::size_t k = 0; k < kDirections; ++k) angles[k] = std::atan2(y[k], x[k]);
    benchmark::DoNotOptimize(angles.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDirections));
  state.SetLabel(many ? "item = one angle, directionAngles" : "item = one angle, atan2 one call at a time");
}
BENCHMARK(BM_Angles)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Descriptor(benchmark::State& state) {
  Scene& s = scene();
  kestrel::Kestrel engine(s.integral.get(), false, false, false, 4);
  std::vector<Ipoint> points(s.points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k].x = s.points[k].x;
    points[k].y = s.points[k].y;
    points[k].scale = s.points[k].scale;
    points[k].ori = s.points[k].ori;
    points[k].laplace = s.points[k].laplace;
  }
  for (auto _ : state)
    for (Ipoint& p : points) {
      engine.setIpoint(&p);
      engine.makeDescriptor();
      benchmark::DoNotOptimize(p.ivec.get());
    }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
  state.SetLabel("item = one point, " + std::to_string(points.size()) + " points");
}
BENCHMARK(BM_Descriptor)->Unit(benchmark::kMillisecond);

// Distances between every pair of the first 256 descriptors (or all, when
// fewer), over 64 values; the bounded form with the bound of a typical
// second-nearest distance.
void BM_DistSquare(benchmark::State& state) {
  Scene& s = scene();
  const bool bounded = state.range(0) != 0;
  const std::size_t n = std::min<std::size_t>(256, s.points.size());
  const double bound = 0.5;
  std::int64_t count = 0;
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        sum += bounded ? distSquare(s.points[i].ivec.get(), s.points[j].ivec.get(), 64, &bound)
                       : distSquare(s.points[i].ivec.get(), s.points[j].ivec.get(), 64);
      }
    count += static_cast<std::int64_t>(n * n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(count);
  state.SetLabel(bounded ? "item = one bounded distance, 64 values" : "item = one distance, 64 values");
}
BENCHMARK(BM_DistSquare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WritePoints(benchmark::State& state) {
  Scene& s = scene();
  std::string error;
  for (auto _ : state) {
    std::ostringstream out;
    if (!writeIpoints(out, s.points, 64, true, error)) state.SkipWithError("writeIpoints failed");
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.points.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.pointText.size()));
  state.SetLabel("item = one point of 64 values, " + std::to_string(s.points.size()) + " points");
}
BENCHMARK(BM_WritePoints)->Unit(benchmark::kMillisecond);

// Reading a point file as the programs do: the file's text in memory,
// scanned by the number scanners (readIpoints on the text).
void BM_ReadPoints(benchmark::State& state) {
  Scene& s = scene();
  std::string error;
  for (auto _ : state) {
    std::vector<Ipoint> points;
    unsigned int length = 0;
    if (!readIpoints(std::string_view(s.pointText), points, length, error)) state.SkipWithError("readIpoints failed");
    benchmark::DoNotOptimize(points.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.points.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.pointText.size()));
  state.SetLabel("item = one point of 64 values, " + std::to_string(s.points.size()) + " points");
}
BENCHMARK(BM_ReadPoints)->Unit(benchmark::kMillisecond);

// The same through a stream (operator>> one number at a time), as a library
// caller with its own stream gets it.
void BM_ReadPointsFromStream(benchmark::State& state) {
  Scene& s = scene();
  std::string error;
  for (auto _ : state) {
    std::istringstream in(s.pointText);
    std::vector<Ipoint> points;
    unsigned int length = 0;
    if (!readIpoints(in, points, length, error)) state.SkipWithError("readIpoints failed");
    benchmark::DoNotOptimize(points.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.points.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.pointText.size()));
  state.SetLabel("item = one point of 64 values, " + std::to_string(s.points.size()) + " points");
}
BENCHMARK(BM_ReadPointsFromStream)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--image=", 8) == 0) gImagePath = argv[i] + 8;
    else rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  scene();   // made before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
