// kestrel/match.h: pairing the points of two images by their descriptors.
//
// Conventions
//   - "Image 1" is the first set of features, "image 2" the second; indices
//     are positions in their keypoints, from 0.
//   - The distance of two points is the squared Euclidean distance of their
//     descriptors over MatchOptions::length values, in double, terms added
//     in index order (d = 0; d = d + (a[k] - b[k]) * (a[k] - b[k]), each
//     operation rounded on its own); no square root is taken.
//   - A point is compared only with points of the same laplace sign; the
//     first candidate in index order wins a tie.
//   - Ratio test: a point's nearest candidate is kept when its distance is
//     below 0.7 times the second-nearest's (one-sided search; "at most" in
//     the mutual searches). Without a second candidate the second distance
//     is 1e100.
//   - A search returns a MatchResult: `partner` has one entry per image-1
//     point (its image-2 partner, or -1), and `pairs` lists the pairs in the
//     order the programs report them (ascending image-1 index, except for
//     matchClaims, see there).
//   - Regions (search boxes and strips) come as a RegionRows table: row k
//     holds the region of point k of its image, in the other image's pixel
//     coordinates; a region file read with readPointFile gives one through
//     regionRows(features).
//       box (4 values):   xmin xmax ymin ymax; (x, y) is inside when
//                         xmin <= x <= xmax and ymin <= y <= ymax.
//       strip (8 values): dirX dirY normalX normalY originX originY length
//                         halfWidth; with (dx, dy) = (x - originX, y - originY),
//                         inside when across = normalX dx + normalY dy, rounded
//                         to float, lies in [-halfWidth, halfWidth] and
//                         along = dirX dx + dirY dy, rounded to float, lies in
//                         [0, length].
//     A pair (p, q) is admitted when q lies in p's region or p in q's.
//   - Every function checks its inputs first and returns a failed Status
//     (nothing computed) for inconsistent features, a length beyond either
//     descriptor, too few region rows or values, a NaN limit or a
//     negative thread count (an infinite limit drops nothing).
//   - Threads: a search runs on MatchOptions::threads threads (0: one per
//     processor the process may run on, its affinity mask; 1: the calling
//     thread alone), splitting the image-1 points into chunks; the result
//     is the same for every count.
//   - Functions are reentrant: several threads may match at once.
#ifndef KESTREL_PUBLIC_MATCH_H
#define KESTREL_PUBLIC_MATCH_H

#include <cstddef>
#include <functional>
#include <vector>

#include "features.h"
#include "status.h"

namespace kestrel {

struct MatchOptions {
  // Descriptor values every distance runs over; -1: the length of the two
  // feature sets, which must then be equal.
  int length = -1;
  // Threads a search runs on: 0 for one per processor the process may run
  // on, 1 for the calling thread alone; check() refuses negative counts.
  int threads = 0;
  // The length a search uses with these options, or -1 when it cannot run
  // (a length beyond either set's, or -1 with unequal lengths).
  int lengthFor(const Features& f1, const Features& f2) const;
  Status check(const Features& f1, const Features& f2) const;
};

struct Match {
  int index1 = -1;     // image-1 point
  int index2 = -1;     // image-2 point
  double ratio = 0.0;  // matchClaims only: second-nearest / nearest distance of the claim; else 0
};

struct MatchResult {
  std::vector<int> partner;   // per image-1 point: image-2 index or -1
  std::vector<Match> pairs;   // the accepted pairs, in report order
};

// Rows of region values: row k starts at data + k x stride.
struct RegionRows {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t stride = 0;     // values per row (at least 4 for boxes, 8 for strips)
};
RegionRows regionRows(const Features& regions);   // the descriptor rows of a region file

// Limits of matchLimits and matchClaims.
struct MatchLimits {
  double absolute = 0.3;   // a nearest distance above this is dropped
  double ratio = 0.7;      // a nearest distance above ratio x second-nearest is dropped
};

// --- searches (each: the program and mode it reproduces) ---
// One-sided: each image-1 point's nearest image-2 point when it passes the
// ratio test (mutualsearch without -s).
Status matchOneSided(const Features& f1, const Features& f2, MatchResult& result, const MatchOptions& options = {});
// Mutual: pairs that pass the ratio test (at most 0.7) on both sides and are
// each other's nearest (mutualsearch -s).
Status matchMutual(const Features& f1, const Features& f2, MatchResult& result, const MatchOptions& options = {});
// Mutual among pairs admitted by the boxes (boxsearch -s).
Status matchBoxes(const Features& f1, const Features& f2, const RegionRows& boxes1, const RegionRows& boxes2,
                  MatchResult& result, const MatchOptions& options = {});
// Mutual among pairs admitted by the strips (stripsearch -s).
Status matchStrips(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   MatchResult& result, const MatchOptions& options = {});
// Mutual among pairs admitted by the boxes and then the strips, each
// distance bounded by the larger second-nearest distance so far; a nearest
// candidate beyond the limits is dropped (stripsearch-limits -s).
Status matchLimits(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   const RegionRows& boxes1, const RegionRows& boxes2, const MatchLimits& limits,
                   MatchResult& result, const MatchOptions& options = {});
// As matchLimits, then resolved by claims: each image-2 point claimed by its
// best image-1 point and vice versa; pairs reported first for image-2
// claims in image-1 order, then the image-1 claims that still stand in
// image-2 order, each with its ratio (coversearch -s).
Status matchClaims(const Features& f1, const Features& f2, const RegionRows& strips1, const RegionRows& strips2,
                   const RegionRows& boxes1, const RegionRows& boxes2, const MatchLimits& limits,
                   MatchResult& result, const MatchOptions& options = {});
// Epipolar admission: q is admitted for p when the residual
// ((l0 q.x) + (l1 q.y)) + l2 lies in [-0.5, 0.5], with
// lk = ((F[3k] p.x) + (F[3k+1] p.y)) + F[3k+2] (row-major F; all zeros
// admit everything). One-sided with the 0.7 test (epipolarsearch), or mutual
// with each side keeping its nearest when it is at most 0.8 times the
// second-nearest (epipolarsearch -s).
Status matchEpipolarOneSided(const Features& f1, const Features& f2, const double (&F)[9], MatchResult& result,
                             const MatchOptions& options = {});
Status matchEpipolar(const Features& f1, const Features& f2, const double (&F)[9], MatchResult& result,
                     const MatchOptions& options = {});

// --- distances ---
// Every pair's distance, whatever the laplace: row i holds image-1 point i's
// distance to each image-2 point in order. visit is called once per image-1
// point, in order, with a row of f2.size() values valid during the call.
Status forEachDistanceRow(const Features& f1, const Features& f2,
                          const std::function<void(std::size_t i, const double* row)>& visit,
                          const MatchOptions& options = {});
// The same as one N1 x N2 row-major matrix.
Status allDistances(const Features& f1, const Features& f2, std::vector<double>& matrix,
                    const MatchOptions& options = {});

}  // namespace kestrel

#endif
