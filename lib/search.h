// search.h: the nearest-neighbour searches behind match.h, on the library's
// point records (Ipoint).
//
// Conventions
//   - "Image 1" is the first set of records, "image 2" the second. Indices
//     are positions in the vectors, from 0.
//   - Distances are squared Euclidean distances of descriptors, in double,
//     terms added in index order; no square root is taken. Every distance
//     runs over the `length` values given to the search (each record holds
//     at least that many). distSquare is the arithmetic of every distance;
//     the searches compute it for many candidates at once with the kernels
//     of descriptor_blocks.h, which do in each lane exactly distSquare's
//     operations in its order.
//   - kNoCandidate (1e100) fills every nearest and second-nearest slot that
//     has no candidate yet. A point is only ever compared with candidates of
//     the same laplace sign; the first candidate in index order wins a tie.
//   - A search returns a MatchResult (match.h): one partner per image-1
//     point (-1 for none) and the pairs in the order the programs report
//     them. Nothing here prints or keeps state between calls.
//   - Threads: a search's image-1 points are split into chunks of
//     consecutive points, searched on `threads` threads (1 or more). A
//     point's own nearest entries are its chunk's alone. The image-2 side
//     of a mutual search: each chunk offers its pairs, in the serial order,
//     to tables of its own that start empty; the chunks' tables are then
//     offered to the search's, chunk by chunk in order, each entry as two
//     offers (its nearest with its best distance, then its second
//     distance), which gives the tables the serial offers give (see
//     mergeChunk in search.cpp). The results are the same for any count.
#ifndef KESTREL_SEARCH_H
#define KESTREL_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "descriptor_blocks.h"
#include "ipoint.h"
#include <kestrel/match.h>

namespace kestrel {

// Distance that stands for "no candidate yet".
constexpr double kNoCandidate = 1e100;
// The nearest distance must be below kMatchRatio times the second-nearest
// (one-sided search) or at most that (mutual search).
constexpr double kMatchRatio = 0.7;
// Nearest distances at or above this are never dropped as ambiguous by the
// strip search.
constexpr double kStripDistanceLimit = 0.4;

// ---------------------------------------------------------------------------
// Distances and the nearest candidates
// ---------------------------------------------------------------------------

// --- processing ---
double distSquare(const double* a, const double* b, int n);                       // sum of (a[k] - b[k])^2, k = 0 .. n-1; 0.0 for n <= 0
double distSquare(const double* a, const double* b, int n, const double* bound);  // the same, stopping before a term once the sum exceeds *bound

// Nearest and second-nearest distance of one point, and the index of the
// nearest candidate. offer() is the update rule of every search: a distance
// below best moves best to second; otherwise one below second replaces it.
struct Nearest {
  int index = -1;
  double best = kNoCandidate;
  double second = kNoCandidate;
  void offer(int candidate, double distance);
};

// The update rule on table entries (the form used by NearestTables).
inline void offerCandidate(int& nearest, double& best, double& second, int candidate, double distance) {
  if (distance < best) {
    second = best;
    best = distance;
    nearest = candidate;
  } else if (distance < second) {
    second = distance;
  }
}

int acceptedMatch(const Nearest& nearest);                     // nearest.index when best < kMatchRatio x second, else -1
MatchResult oneSidedResult(const std::vector<Nearest>& nearest);   // acceptedMatch per image-1 point

// The image-2 entries of one chunk of a mutual search (see the threads
// convention): nearest image-1 index, nearest and second-nearest distance
// per image-2 point.
struct SideTables {
  explicit SideTables(std::size_t count) : nearest(count, -1), best(count, kNoCandidate), second(count, kNoCandidate) {}
  std::vector<int> nearest;
  std::vector<double> best, second;
};

// Admits every pair of equal laplace (see comparePairs).
struct AdmitAll {
  bool operator()(std::size_t, std::size_t) const { return true; }
};

// The pair loop of every search: for each image-1 point i in order, for each
// image-2 point j with the same laplace in order, when admit(i, j): calls
// visit(i, j, d) with d = distSquare of the two descriptors over length
// values. admit must depend on the two points only. Distances are computed
// block by block before the pairs are visited: with AdmitAll for the next
// kQueryTile image-1 points of a laplace value at once, each row kept until
// the loop reaches its point; otherwise for one image-1 point, and only for
// blocks that hold an admitted pair. visit sees exactly the sequence of
// pairs and distances of the plain nested loop, so whatever it updates, it
// updates as that loop would.
template <class Admit, class Visit>
void comparePairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, Admit admit,
                  Visit visit);
// The same for the image-1 points [first, last) only, on the candidate
// groups of image 2 made beforehand (they are only read: threads may share
// them).
template <class Admit, class Visit>
void comparePairsIn(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, std::size_t first,
                    std::size_t last, Admit admit, Visit visit);


// The pair loop of comparePairs with AdmitAll, a row at a time: for each
// image-1 point i in order whose laplace has candidates, calls
// visitRow(i, g, row) with g the index of that group in groups and row[c]
// the distance of point i to candidate c of the group (c < its size).
template <class VisitRow>
void compareRows(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, VisitRow visitRow);
// The same for the image-1 points [first, last) only.
template <class VisitRow>
void compareRowsIn(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, std::size_t first,
                   std::size_t last, VisitRow visitRow);

// The six tables of a mutual search, one entry per point of each image:
// nearest image-2 index, nearest and second-nearest distance of each image-1
// point (nearest1, best1, second1), and the same for each image-2 point.
struct NearestTables {
  // --- construction ---
  NearestTables(std::size_t count1, std::size_t count2);   // -1 and kNoCandidate everywhere

  // --- processing ---
  void update(int i, int j, double distance);   // offers the pair (i, j) at this distance to both sides
  void updateAllPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                      int threads = 1);         // update for every pair of comparePairs with AdmitAll, in its order; a row at a time (offerRow)
  void mergeChunk(const SideTables& chunk);     // offers a chunk's image-2 entries, each as its two offers (nearest at best, then second)
  template <class Drop>
  void prune(Drop drop);                        // nearest := -1 wherever drop(best, second); image 1 first, then image 2
  MatchResult keepMutual();                     // keeps (in nearest1 too) the pairs that chose each other; they are the result

  // --- tables ---
  std::vector<int> nearest1;
  std::vector<double> best1, second1;
  std::vector<int> nearest2;
  std::vector<double> best2, second2;
};

// The image-2 entries of one candidate group during a row-wise search, in
// candidate order: entry c is that of image-2 point member(c), its nearest
// image-1 index held as a double (exact).
struct GroupEntries {
  std::vector<double> nearest, best, second;
};

// The updates of one row: update(i, member(c), row[c]) for c = 0 .. size-1
// in order, the image-2 side in entries2, the image-1 side in the three
// values given. Side by side in vector lanes of the kernel's width; every
// kernel gives the same tables for rows of distances (which are never -0.0,
// so that tied values have the same bits). Defined in nearest_rows.cpp.
void offerRow(DistanceKernel kernel, int i, const double* row, const DescriptorBlocks& candidates,
              GroupEntries& entries2, int& nearest1, double& best1, double& second1);

// ---------------------------------------------------------------------------
// The searches (see match.h for what each reproduces)
// ---------------------------------------------------------------------------
// Regions are RegionRows tables (match.h) with at least one row per point
// of their image and at least kBoxValues (boxes) or kStripValues (strips)
// values per row; F holds kMatrixValues values. The searches do not check.
// threads: 1 or more (see the threads convention).
MatchResult searchOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                           int threads = 1);
MatchResult searchMutual(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                         int threads = 1);
MatchResult searchBoxes(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& boxes1,
                        const RegionRows& boxes2, int length, int threads = 1);
MatchResult searchStrips(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, int length, int threads = 1);
MatchResult searchLimits(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2,
                         const MatchLimits& limits, int length, int threads = 1);
MatchResult searchClaims(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2,
                         const MatchLimits& limits, int length, int threads = 1);
MatchResult searchEpipolarOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                                   int length, int threads = 1);
MatchResult searchEpipolar(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                           int length, int threads = 1);

// --- the steps of the limited searches ---
// The pair loop of searchLimits: box test first, then strip test, each pair
// by the distance bounded by max(second1[i], second2[j]); updates both sides.
void limitedPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                  const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2, int length,
                  NearestTables& tables, int threads = 1);
void pruneByLimits(NearestTables& tables, double absolute, double ratio);   // nearest := -1 where best > ratio x second or best > absolute
// Claims: each point claims its nearest candidate; of several claimants of
// one point the one with the smallest nearest distance holds the claim (the
// lower index on equal distances). The pairs are the image-2 claims in
// image-1 order that are not outweighed, then the image-1 claims that still
// stand, in image-2 order, each with the ratio second / best of the
// claiming point; a point may appear twice, partner holds its last partner.
MatchResult settleClaims(const NearestTables& tables);

// ---------------------------------------------------------------------------
// Template definitions
// ---------------------------------------------------------------------------

inline void NearestTables::update(int i, int j, double distance) {
  offerCandidate(nearest1[i], best1[i], second1[i], j, distance);
  offerCandidate(nearest2[j], best2[j], second2[j], i, distance);
}

template <class Drop>
void NearestTables::prune(Drop drop) {
  for (std::size_t i = 0; i < nearest1.size(); ++i)
    if (drop(best1[i], second1[i])) nearest1[i] = -1;
  for (std::size_t j = 0; j < nearest2.size(); ++j)
    if (drop(best2[j], second2[j])) nearest2[j] = -1;
}

template <class VisitRow>
void compareRows(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, VisitRow visitRow) {
  compareRowsIn(pts1, groups, 0, pts1.size(), visitRow);
}

template <class VisitRow>
void compareRowsIn(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, std::size_t first,
                   std::size_t last, VisitRow visitRow) {
  // For each group: its image-1 points in order, how many of them were
  // visited, and the rows of the tile that holds the next one.
  struct Tile {
    std::vector<std::size_t> points;
    std::size_t visited = 0;
    std::size_t first = 0;
    std::size_t end = 0;
    std::vector<double> rows;
  };
  std::vector<Tile> tiles(groups.size());
  std::vector<int> groupOf(last - first);   // by i - first
  for (std::size_t i = first; i < last; ++i) {
    groupOf[i - first] = groups.indexOf(pts1[i].laplace);
    if (groupOf[i - first] >= 0) tiles[static_cast<std::size_t>(groupOf[i - first])].points.push_back(i);
  }
  for (std::size_t i = first; i < last; ++i) {
    if (groupOf[i - first] < 0) continue;
    const std::size_t g = static_cast<std::size_t>(groupOf[i - first]);
    const DescriptorBlocks& candidates = groups.group(g);
    Tile& tile = tiles[g];
    const std::size_t width = candidates.blocks() * kBlockLanes;
    if (tile.visited == tile.end) {
      const int count = static_cast<int>(std::min<std::size_t>(kQueryTile, tile.points.size() - tile.visited));
      tile.rows.resize(kQueryTile * width);
      const double* queries[kQueryTile];
      double* rows[kQueryTile];
      for (int q = 0; q < count; ++q) {
        queries[q] = pts1[tile.points[tile.visited + static_cast<std::size_t>(q)]].ivec.get();
        rows[q] = tile.rows.data() + static_cast<std::size_t>(q) * width;
      }
      candidates.distances(queries, count, rows);
      tile.first = tile.visited;
      tile.end = tile.visited + static_cast<std::size_t>(count);
    }
    visitRow(i, g, tile.rows.data() + (tile.visited - tile.first) * width);
    ++tile.visited;
  }
}

template <class Admit, class Visit>
void comparePairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, Admit admit,
                  Visit visit) {
  const CandidateGroups groups(pts2, length);
  comparePairsIn(pts1, groups, 0, pts1.size(), admit, visit);
}

template <class Admit, class Visit>
void comparePairsIn(const std::vector<Ipoint>& pts1, const CandidateGroups& groups, std::size_t first,
                    std::size_t last, Admit admit, Visit visit) {
  if constexpr (std::is_same_v<Admit, AdmitAll>) {
    compareRowsIn(pts1, groups, first, last, [&](std::size_t i, std::size_t g, const double* row) {
      const DescriptorBlocks& candidates = groups.group(g);
      for (std::size_t c = 0; c < candidates.size(); ++c) visit(i, static_cast<std::size_t>(candidates.member(c)), row[c]);
    });
  } else {
    std::vector<double> distance;
    std::vector<unsigned char> admitted;   // per candidate of the current group
    std::vector<unsigned char> wanted;     // per block: holds an admitted candidate
    for (std::size_t i = first; i < last; ++i) {
      const DescriptorBlocks* candidates = groups.find(pts1[i].laplace);
      if (!candidates) continue;
      distance.resize(candidates->blocks() * kBlockLanes);
      admitted.assign(candidates->size(), 0);
      wanted.assign(candidates->blocks(), 0);
      bool any = false;
      for (std::size_t c = 0; c < candidates->size(); ++c) {
        if (!admit(i, static_cast<std::size_t>(candidates->member(c)))) continue;
        admitted[c] = 1;
        wanted[c / kBlockLanes] = 1;
        any = true;
      }
      if (!any) continue;
      candidates->distances(pts1[i].ivec.get(), distance.data(), wanted.data());
      for (std::size_t c = 0; c < candidates->size(); ++c)
        if (admitted[c]) visit(i, static_cast<std::size_t>(candidates->member(c)), distance[c]);
    }
  }
}

}  // namespace kestrel

#endif
