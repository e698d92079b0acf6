// match.cpp: the public matching functions (kestrel/match.h): each checks
// its inputs, views the features as point records (pointsOf) and runs the
// search of search.h.
#include <kestrel/match.h>

#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "admission.h"
#include "descriptor_blocks.h"
#include "features_bridge.h"
#include "search.h"
#include "threads.h"

namespace kestrel {

namespace {

// Puts the point count, descriptor length and value count into the message, so a caller can see
// which of the three disagrees; image is inserted as given.
Status consistency(const Features& features, const char* image) {
  if (features.consistent()) return Status::success();
  return Status::failure(std::string("the features of ") + image + " are inconsistent: " +
                         std::to_string(features.size()) + " points of descriptor length " +
                         std::to_string(features.length) + " with " + std::to_string(features.descriptors.size()) +
                         " descriptor values");
}

// A region table for the points of one image: enough rows, enough values.
Status regionCheck(const RegionRows& rows, std::size_t points, std::size_t values, const char* what) {
  // Surplus rows are accepted: a table of 12 rows serves 10 points, and one of 9 rows fails.
  if (rows.rows < points)
    return Status::failure(std::string("the ") + what + " have " + std::to_string(rows.rows) + " rows, fewer than the " +
                           std::to_string(points) + " points");
  // Tested even when the table has no rows, so an empty table still needs a stride of at least
  // values.
  if (rows.stride < values)
    return Status::failure(std::string("the ") + what + " have " + std::to_string(rows.stride) +
                           " values per row, fewer than " + std::to_string(values));
  // A null pointer is acceptable only for a table without rows, which is what an empty vector's
  // data() may give.
  if (rows.rows > 0 && rows.data == nullptr) return Status::failure(std::string("the ") + what + " have no values");
  return Status::success();
}

Status boxesCheck(const Features& f1, const Features& f2, const RegionRows& boxes1, const RegionRows& boxes2) {
  if (Status s = regionCheck(boxes1, f1.size(), kBoxValues, "image-1 boxes"); !s) return s;
  return regionCheck(boxes2, f2.size(), kBoxValues, "image-2 boxes");
}

Status stripsCheck(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2) {
  if (Status s = regionCheck(strips1, f1.size(), kStripValues, "image-1 strips"); !s) return s;
  return regionCheck(strips2, f2.size(), kStripValues, "image-2 strips");
}

// Only NaN is refused, because every ordered comparison with it is false and a limit test would
// then give the same answer whatever the distance. Infinite and negative limits pass.
Status limitsCheck(const MatchLimits& limits) {
  if (std::isnan(limits.absolute)) return Status::failure("the absolute limit is not a number");
  if (std::isnan(limits.ratio)) return Status::failure("the ratio limit is not a number");
  return Status::success();
}

// Runs search(pts1, pts2, length) into result once check passed; result is
// left as it was on failure.
template <class Search>
Status run(const Features& f1, const Features& f2, const MatchOptions& options, Status regions, MatchResult& result,
           Search search) {
  // The caller has already computed regions when this runs, but a failure of the options or
  // features is reported first. If the features are inconsistent and the boxes too few, the
  // message is about the features.
  if (Status s = options.check(f1, f2); !s) return s;
  if (!regions) return regions;
  const std::vector<Ipoint> pts1 = pointsOf(f1);
  const std::vector<Ipoint> pts2 = pointsOf(f2);
  // The length cannot be -1 here, since check has refused that case. The search returns before
  // result is assigned, so an exception thrown by it also leaves result untouched.
  result = search(pts1, pts2, options.lengthFor(f1, f2), threadsFor(options.threads));
  return Status::success();
}

}  // namespace

// -1 has two meanings: as the length member it asks for the features' common length, as the return
// value it says that no length is usable. With features of 64 and 128 values, -1 gives -1, 64
// gives 64, and 100 gives -1 because it exceeds the shorter one.
int MatchOptions::lengthFor(const Features& f1, const Features& f2) const {
  if (length == -1) return f1.length == f2.length ? f1.length : -1;
  if (length < 0 || length > f1.length || length > f2.length) return -1;
  return length;
}

// Tests the thread count, then each image's consistency, then the length, and reports the first
// failure. The lengths are compared only once both feature sets are known to be consistent.
Status MatchOptions::check(const Features& f1, const Features& f2) const {
  if (threads < 0)
    return Status::failure("thread count " + std::to_string(threads) +
                           " is unusable: it must be 0 (all processors) or more");
  if (Status s = consistency(f1, "image 1"); !s) return s;
  if (Status s = consistency(f2, "image 2"); !s) return s;
  // Zero counts as usable, so features that both have length 0 pass.
  if (lengthFor(f1, f2) >= 0) return Status::success();
  // A request for the common length fails only when the two lengths differ; any other failure
  // comes from an explicit length that is negative or too long, which the last message covers.
  if (length == -1)
    return Status::failure("the descriptor lengths differ (" + std::to_string(f1.length) + " and " +
                           std::to_string(f2.length) + "): give the length to match over");
  return Status::failure("descriptor length " + std::to_string(length) + " is not within the features' (" +
                         std::to_string(f1.length) + " and " + std::to_string(f2.length) + ")");
}

// The result points into the descriptors of regions and owns nothing: regions must outlive it, and
// its descriptors must not be reallocated meanwhile. A negative length becomes stride 0, since
// converting it to size_t would give a huge stride that passes regionCheck.
RegionRows regionRows(const Features& regions) {
  RegionRows rows;
  rows.data = regions.descriptors.data();
  rows.rows = regions.size();
  rows.stride = regions.length > 0 ? static_cast<std::size_t>(regions.length) : 0;
  return rows;
}

// There is no region table to check, so a success takes that place in run.
Status matchOneSided(const Features& f1, const Features& f2, MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, Status::success(), result,
             [](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchOneSided(pts1, pts2, length, threads);
             });
}

Status matchMutual(const Features& f1, const Features& f2, MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, Status::success(), result,
             [](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchMutual(pts1, pts2, length, threads);
             });
}

// The lambda may capture the tables by reference because run calls it before returning.
Status matchBoxes(const Features& f1, const Features& f2, const RegionRows& boxes1, const RegionRows& boxes2,
                  MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, boxesCheck(f1, f2, boxes1, boxes2), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchBoxes(pts1, pts2, boxes1, boxes2, length, threads);
             });
}

Status matchStrips(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, stripsCheck(f1, f2, strips1, strips2), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchStrips(pts1, pts2, strips1, strips2, length, threads);
             });
}

namespace {

// The boxes are checked before the strips, although the strips come first in the parameters; with
// both too short, the boxes are named.
Status limitedCheck(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                    const RegionRows& boxes1, const RegionRows& boxes2, const MatchLimits& limits) {
  if (Status s = boxesCheck(f1, f2, boxes1, boxes2); !s) return s;
  if (Status s = stripsCheck(f1, f2, strips1, strips2); !s) return s;
  return limitsCheck(limits);
}

}  // namespace

Status matchLimits(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   const RegionRows& boxes1, const RegionRows& boxes2, const MatchLimits& limits,
                   MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, limitedCheck(f1, f2, strips1, strips2, boxes1, boxes2, limits), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchLimits(pts1, pts2, strips1, strips2, boxes1, boxes2, limits, length, threads);
             });
}

// Accepts and refuses the same inputs as matchLimits; only the search differs.
Status matchClaims(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   const RegionRows& boxes1, const RegionRows& boxes2, const MatchLimits& limits,
                   MatchResult& result, const MatchOptions& options) {
  return run(f1, f2, options, limitedCheck(f1, f2, strips1, strips2, boxes1, boxes2, limits), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchClaims(pts1, pts2, strips1, strips2, boxes1, boxes2, limits, length, threads);
             });
}

// F is a reference to an array of exactly nine doubles, so an array of another size does not
// compile.
Status matchEpipolarOneSided(const Features& f1, const Features& f2, const double (&F)[9], MatchResult& result,
                             const MatchOptions& options) {
  return run(f1, f2, options, Status::success(), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchEpipolarOneSided(pts1, pts2, F, length, threads);
             });
}

Status matchEpipolar(const Features& f1, const Features& f2, const double (&F)[9], MatchResult& result,
                     const MatchOptions& options) {
  return run(f1, f2, options, Status::success(), result,
             [&](const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
               return searchEpipolar(pts1, pts2, F, length, threads);
             });
}

// Calls visit once for each image-1 point, in ascending order and on the calling thread. The row
// is valid only during that call, because the next tile overwrites the buffer.
Status forEachDistanceRow(const Features& f1, const Features& f2,
                          const std::function<void(std::size_t i, const double* row)>& visit,
                          const MatchOptions& options) {
  if (Status s = options.check(f1, f2); !s) return s;
  // Each image-1 point still gets its call, with a pointer that is not null but has no distance
  // behind it; visit must go by f2.size().
  if (f2.empty()) {
    const double none = 0.0;   // a row of no values
    for (std::size_t i = 0; i < f1.size(); ++i) visit(i, &none);
    return Status::success();
  }
  // Every image-2 point is a candidate whatever its laplace; the distances
  // come a tile of image-1 points at a time.
  const std::vector<Ipoint> pts2 = pointsOf(f2);
  // The indices run 0, 1, 2 and so on, so that value j of a row belongs to image-2 point j.
  std::vector<int> everyPoint(pts2.size());
  std::iota(everyPoint.begin(), everyPoint.end(), 0);
  const DescriptorBlocks candidates(pts2, std::move(everyPoint), options.lengthFor(f1, f2));
  // Rows are sized in whole blocks, so one can be longer than f2.size(); only the first f2.size()
  // values are distances to points.
  const std::size_t width = candidates.blocks() * kBlockLanes;
  std::vector<double> rows(kQueryTile * width);
  for (std::size_t first = 0; first < f1.size(); first += kQueryTile) {
    // The last tile may be partial: with a tile of 4, ten points would go as 4, 4 and 2. Only the
    // first count entries of queries and out are then set.
    const int count = static_cast<int>(std::min<std::size_t>(kQueryTile, f1.size() - first));
    const double* queries[kQueryTile];
    double* out[kQueryTile];
    for (int q = 0; q < count; ++q) {
      queries[q] = f1.descriptor(first + static_cast<std::size_t>(q));
      out[q] = rows.data() + static_cast<std::size_t>(q) * width;
    }
    candidates.distances(queries, count, out);
    for (int q = 0; q < count; ++q) visit(first + static_cast<std::size_t>(q), out[q]);
  }
  return Status::success();
}

// Fills the matrix row by row, the distance from point i to point j at i * n2 + j: with n2 = 3,
// row 2 takes places 6 to 8. If either image has no points, the matrix ends up empty.
Status allDistances(const Features& f1, const Features& f2, std::vector<double>& matrix, const MatchOptions& options) {
  // Checking here avoids allocating for unusable input, and lets the status of forEachDistanceRow
  // be dropped below, since it repeats this check on the same arguments.
  if (Status s = options.check(f1, f2); !s) return s;
  const std::size_t n2 = f2.size();
  std::vector<double> values(f1.size() * n2);
  forEachDistanceRow(
      f1, f2, [&](std::size_t i, const double* row) { std::copy_n(row, n2, values.begin() + static_cast<std::ptrdiff_t>(i * n2)); },
      options);
  // The values are moved in only at the end, so a failed check leaves the caller's matrix as it
  // was.
  matrix = std::move(values);
  return Status::success();
}

}  // namespace kestrel
