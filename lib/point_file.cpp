// point_file.cpp: the public point file calls over the readers and the
// writer of ipointfile.h.
#include <kestrel/point_file.h>

#include <climits>
#include <string>
#include <vector>

#include "features_bridge.h"
#include "ipointfile.h"
#include "threads.h"

namespace kestrel {

namespace {

// Both writers call this before anything is opened or written, so refused features leave the
// target as it was.
Status checkWritable(const Features& features, int threads) {
  if (threads < 0)
    return Status::failure("Thread count " + std::to_string(threads) + " is unusable: it must be 0 (all processors) or more");
  if (!features.consistent())
    return Status::failure("The features hold " + std::to_string(features.descriptors.size()) +
                           " descriptor values, not " + std::to_string(features.size()) + " x " +
                           std::to_string(features.length));
  return Status::success();
}

}  // namespace

Status writePointFile(const std::string& path, const Features& features, bool laplace, int threads) {
  if (Status s = checkWritable(features, threads); !s) return s;
  std::string error;
  if (!storeIpoints(path, pointsOf(features), features.length, laplace, error, threadsFor(threads)))
    return Status::failure(error);
  return Status::success();
}

Status writePoints(std::ostream& out, const Features& features, bool laplace, int threads) {
  if (Status s = checkWritable(features, threads); !s) return s;
  std::string error;
  if (!writeIpoints(out, pointsOf(features), features.length, laplace, error, threadsFor(threads)))
    return Status::failure(error);
  // Tests the stream itself as well. Text it still holds in a buffer may fail later, at a flush
  // this test comes too early to see.
  if (!out) return Status::failure("The point text could not be written");
  return Status::success();
}

Status readPointFile(const std::string& path, Features& features) {
  std::vector<Ipoint> points;
  unsigned int columns = 0;
  std::string error;
  if (!loadPointFile(path, points, columns, error)) return Status::failure(error);
  // A length beyond an int needs records of more than 2^31 values each, so
  // only a file of no points gets here with one; it keeps the largest.
  const unsigned int length = columns - 1;
  // Compared as unsigned before the cast: 65 columns give a length of 64, while 0 columns would
  // wrap to 4294967295 and be cut to 2147483647.
  features = featuresOf(points, length > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(length));
  return Status::success();
}

Status readRegionFile(const std::string& path, std::vector<Keypoint>& points) {
  std::vector<Ipoint> regions;
  std::string error;
  if (!loadRegionFile(path, regions, error)) return Status::failure(error);
  // The caller's points are cleared only after the file was read successfully, so a failed read
  // keeps them.
  points.clear();
  points.reserve(regions.size());
  for (const Ipoint& p : regions) points.push_back(keypointOf(p));
  return Status::success();
}

// The leading :: reaches the global function; without it the call would find this one and recurse
// without end.
double regionScale(float a, float b, float c) { return ::regionScale(a, b, c); }

Keypoint regionKeypoint(double x, double y, double a, double b, double c) {
  Keypoint k;
  k.x = static_cast<float>(x);
  k.y = static_cast<float>(y);
  // The result is not tested here: a scale that comes out zero, negative or not finite is refused
  // later, by describe(). Orientation, strength and laplace keep a Keypoint's initial values.
  k.scale = ::regionScale(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c));
  return k;
}

}  // namespace kestrel
