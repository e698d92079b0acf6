// pipeline.cpp: the whole detector on an image: integral image, response
// maps and extremum search (fasthessian.h), then orientation and descriptor
// of each point (kestrel.h).
#include <kestrel/pipeline.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fasthessian.h"
#include "features_bridge.h"
#include "image.h"
#include "images_internal.h"
#include "imload.h"
#include "ipointfile.h"
#include "kestrel.h"
#include "threads.h"

namespace kestrel {

namespace {

constexpr std::size_t kReservedPoints = 1000;   // room made before detection
constexpr int kNormalBins = 4;                  // descriptor values per cell
constexpr int kExtendedBins = 8;                // the same, extended descriptor

// The low 16 bits of v, sign-extended.
short low16(long long v) {
  // Works on the unsigned low bits, so that the final cast gets a value a short can hold: 33000
  // exceeds 0x7FFF and becomes 33000 - 65536 = -32536.
  const auto bits = static_cast<std::uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
  return static_cast<short>(bits <= 0x7FFF ? static_cast<int>(bits) : static_cast<int>(bits) - 0x10000);
}

template <class... T>
std::string line(const T&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Points per chunk of the orientation and descriptor loops at least, and
// chunks per thread (for balance: points near the border cost less).
constexpr std::size_t kSmallestPointChunk = 16;
constexpr std::size_t kPointChunksPerThread = 8;

// Orientation and descriptor of every point, on the integral image. Each
// thread has its own engine (it holds per-point scratch); the points are
// split into chunks of consecutive points, and the diagnostics of each chunk
// go to its own list, joined in point order.
Features describePoints(Image& integral, std::vector<Ipoint>& points, const DetectorOptions& options,
                        std::vector<std::string>* diagnostics, const StageHook& hook) {
  const int length = options.descriptorLength();
  // One block holds every descriptor.
  attachDescriptors(points, static_cast<std::size_t>(length));
  if (hook) hook(Stage::Engine);
  const int threads = threadsFor(options.threads);
  const Chunks chunks = chunksFor(points.size(), threads, kPointChunksPerThread, kSmallestPointChunk);
  const auto chunkCount = static_cast<std::ptrdiff_t>(chunks.count());
  // Sized before the threads start, so pointers to the lists stay valid. A chunk is one loop
  // iteration, run by one thread, so the lists need no lock.
  std::vector<std::vector<std::string>> notes(chunks.count());
  // One parallel pass over all points. Each call builds new engines, so whatever the descriptor
  // pass needs from the orientation pass has to be kept outside the engine, in the points.
  const auto each = [&](auto&& work) {
    // OpenMP does not let an exception leave a parallel region, so the throwing work runs inside
    // guard() and rethrow() comes after the region.
    RegionFailure failure;
#pragma omp parallel num_threads(threads) if (threads > 1 && chunkCount > 1)
    {
      std::unique_ptr<Kestrel> engine;
      failure.guard([&] {
        engine = std::make_unique<Kestrel>(&integral, options.doubled, options.upright, options.extended,
                                           options.indexSize);
      });
#pragma omp for schedule(dynamic)
      for (std::ptrdiff_t c = 0; c < chunkCount; ++c) {
        // A thread whose engine could not be built still has to enter the shared loop, as OpenMP
        // requires of the whole team; it passes over the chunks it draws.
        if (!engine) continue;
        failure.guard([&] {
          const auto chunk = static_cast<std::size_t>(c);
          engine->setDiagnostics(diagnostics ? &notes[chunk] : nullptr);
          for (std::size_t k = chunks.begin(chunk); k < chunks.end(chunk); ++k) {
            engine->setIpoint(&points[k]);
            work(*engine);
          }
        });
      }
    }
    failure.rethrow();
  };
  // Two passes, not one: the Orientation hook runs when every point has been through
  // assignOrientation() and no descriptor is begun.
  each([](Kestrel& engine) { engine.assignOrientation(); });
  if (hook) hook(Stage::Orientation);
  each([](Kestrel& engine) { engine.makeDescriptor(); });
  if (hook) hook(Stage::Description);
  if (diagnostics)
    for (std::vector<std::string>& chunk : notes)
      for (std::string& note : chunk) diagnostics->push_back(std::move(note));
  return featuresOf(points, length);
}

Features detectOn(Image& integral, const DetectorOptions& options, std::vector<std::string>* diagnostics,
                  const StageHook& hook) {
  std::vector<Ipoint> points;
  points.reserve(kReservedPoints);
  {
    // The inner block ends the detector, and with it the response maps it owns, before descriptor
    // storage is taken.
    const DetectorOptions::HessianArguments h = options.hessianArguments();
    // The step goes in undoubled, because the constructor itself multiplies it by 2 for a doubled
    // image; the filter size is three lobes, which it divides by 3 again.
    FastHessian detector(&integral, points, options.threshold, options.doubled, h.filterSize, h.samplingStep,
                         h.octaves);
    detector.setThreads(threadsFor(options.threads));
    detector.getInterestPoints();
  }
  if (hook) hook(Stage::Detection);
  return describePoints(integral, points, options, diagnostics, hook);
}

Status checkRegions(const std::vector<Keypoint>& points) {
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Keypoint& p = points[k];
    if (!(std::isfinite(p.scale) && p.scale > 0.0))
      return Status::failure(line("Point ", k + 1, " has a scale that is not a positive number"));
    // Negated so that a NaN coordinate, for which <= is false, is refused along with one that is
    // too large.
    if (!(std::fabs(p.x) <= kRegionLimit && std::fabs(p.y) <= kRegionLimit && p.scale <= kRegionLimit))
      return Status::failure(line("Point ", k + 1, " lies beyond ", kRegionLimit, " pixels"));
  }
  return Status::success();
}

Features describeOn(Image& integral, const std::vector<Keypoint>& given, const DetectorOptions& options,
                    std::vector<std::string>* diagnostics, const StageHook& hook) {
  std::vector<Ipoint> points(given.size());
  for (std::size_t k = 0; k < given.size(); ++k) {
    points[k].x = given[k].x;
    points[k].y = given[k].y;
    points[k].scale = given[k].scale;
    points[k].ori = given[k].orientation;
    points[k].strength = given[k].strength;
    points[k].laplace = given[k].laplace;
  }
  // No search ran, yet the hook gets Detection here too, so detecting and describing report the
  // same sequence: Integral, Detection, Engine, Orientation, Description.
  if (hook) hook(Stage::Detection);
  return describePoints(integral, points, options, diagnostics, hook);
}

// The integral image of a file: straight from its samples, or of the
// doubled image.
std::unique_ptr<Image> integralOf(const ImageFile& file, bool doubled) {
  // Dereferences samples() untested: checked() has to run first, since it turns an empty file
  // away.
  const PgmRaster& raster = *file.samples()->raster;
  if (!doubled) return ImLoad::toIntegral(raster);
  std::unique_ptr<Image> image = ImLoad::toImage(raster);
  return std::make_unique<Image>(image.get(), true);
}

std::unique_ptr<Image> integralOf(const ImageView& view, bool doubled) {
  std::unique_ptr<Image> image = imageOf(view);
  return std::make_unique<Image>(image.get(), doubled);
}

// Declared without a body: each kind of source needs its own specialisation, placed ahead of the
// templates that call it.
template <class Source>
Status checked(const Source& image, const DetectorOptions& options);

template <>
Status checked(const ImageFile& image, const DetectorOptions& options) {
  if (image.empty()) return Status::failure("No image was read");
  return options.check(image.width(), image.height());
}

template <>
Status checked(const ImageView& image, const DetectorOptions& options) {
  if (Status s = checkView(image); !s) return s;
  return options.check(image.width, image.height);
}

// The checks come before any work, and features is assigned only once detection has returned, so a
// refused request or an exception during detection leaves the caller's old features in place.
template <class Source>
Status runDetect(const Source& image, const DetectorOptions& options, Features& features,
                 std::vector<std::string>* diagnostics, const StageHook& hook) {
  if (Status s = checked(image, options); !s) return s;
  std::unique_ptr<Image> integral = integralOf(image, options.doubled);
  if (hook) hook(Stage::Integral);
  features = detectOn(*integral, options, diagnostics, hook);
  return Status::success();
}

// Same order as runDetect, with the points checked before the integral image is built. The whole
// option check applies, so an unusable sampling step is refused even though no search runs.
template <class Source>
Status runDescribe(const Source& image, const std::vector<Keypoint>& points, const DetectorOptions& options,
                   Features& features, std::vector<std::string>* diagnostics, const StageHook& hook) {
  if (Status s = checked(image, options); !s) return s;
  if (Status s = checkRegions(points); !s) return s;
  std::unique_ptr<Image> integral = integralOf(image, options.doubled);
  if (hook) hook(Stage::Integral);
  features = describeOn(*integral, points, options, diagnostics, hook);
  return Status::success();
}

}  // namespace

Status DetectorOptions::check(int width, int height) const {
  const DetectorOptions::HessianArguments h = hessianArguments();
  const int step = low16(h.samplingStep * (doubled ? 2 : 1));   // FastHessian's own step
  // Both tests are needed: with doubling, a step of -20000 becomes -40000, whose low 16 bits read
  // as 25536, a positive number.
  if (h.samplingStep <= 0 || step <= 0)
    return Status::failure(
        line("Sampling step -ss ", samplingStep, " is unusable: it must be 1 to 32767 (1 to 16383 with -d)"));
  const int initLobe = static_cast<short>(h.filterSize / 3);
  // The detector makes initLobe + 2 maps, and a further octave reuses maps n-3 and n-1 of the
  // last, so it takes an initial lobe of 1 (three maps) to go past the first octave.
  if (initLobe < 1 && h.octaves > 1)
    return Status::failure(
        line("Lobe size -ms ", lobe, " gives an initial lobe of ", initLobe, ": below 1 it allows only one octave"));
  if (initLobe < -2)   // fewer than zero response maps
    return Status::failure(
        line("Lobe size -ms ", lobe, " gives an initial lobe of ", initLobe, ": it must be at least -2"));
  // With 8 bins, 2147483647 / 8 = 268435455; a size of 16383 gives 268435455 / 16383 = 16385 and
  // passes, 16384 gives 16383 and fails. Testing for less than 1 first also keeps a zero size out
  // of the division.
  const long long bins = extended ? kExtendedBins : kNormalBins;
  // bins x n x n must fit an int; the test divides, so that no product of a
  // huge n overflows.
  if (indexSize < 1 || indexSize > INT_MAX / bins / indexSize)
    return Status::failure(
        line("Descriptor size -in ", indexSize, " is unusable: it must be 1 to 16383 (1 to 23170 without -e)"));
  if (threads < 0)
    return Status::failure(line("Thread count -t ", threads, " is unusable: it must be 0 (all processors) or more"));
  if (doubled && (width < 2 || height < 2))
    return Status::failure("Image doubling (-d) needs an image of at least 2 x 2 pixels");
  return Status::success();
}

// Shared by check() and detectOn(), so that the values tested are the ones the detector receives.
// 3LL keeps the product from overflowing an int before it is cut to 16 bits.
DetectorOptions::HessianArguments DetectorOptions::hessianArguments() const {
  return {low16(3LL * lobe), low16(samplingStep), low16(octaves)};
}

// Multiplies in int, so it relies on check() having passed: the largest extended size gives 8 x
// 16383 x 16383 = 2147221512, just inside an int.
int DetectorOptions::descriptorLength() const { return (extended ? kExtendedBins : kNormalBins) * indexSize * indexSize; }

// diagnostics may be null and hook may be empty: each is tested before use.
Status detect(const ImageFile& image, const DetectorOptions& options, Features& features,
              std::vector<std::string>* diagnostics, const StageHook& hook) {
  return runDetect(image, options, features, diagnostics, hook);
}

Status detect(const ImageView& image, const DetectorOptions& options, Features& features,
              std::vector<std::string>* diagnostics, const StageHook& hook) {
  return runDetect(image, options, features, diagnostics, hook);
}

Status describe(const ImageFile& image, const std::vector<Keypoint>& points, const DetectorOptions& options,
                Features& features, std::vector<std::string>* diagnostics, const StageHook& hook) {
  return runDescribe(image, points, options, features, diagnostics, hook);
}

Status describe(const ImageView& image, const std::vector<Keypoint>& points, const DetectorOptions& options,
                Features& features, std::vector<std::string>* diagnostics, const StageHook& hook) {
  return runDescribe(image, points, options, features, diagnostics, hook);
}

}  // namespace kestrel
