// matching.h: what every matcher program shares: descriptor distances, the
// nearest-neighbour searches, the match picture, and the option scan and flow
// of a matcher program.
//
// Conventions
//   - "Image 1" is the point file of -k1, "image 2" that of -k2. Indices are
//     positions in the vectors as read, from 0.
//   - Positions are x = column and y = row in pixels of their own image,
//     origin top-left. They become pixel coordinates by truncation toward 0.
//   - Distances are squared Euclidean distances of descriptors, in double,
//     terms added in index order; no square root is taken. Every distance runs
//     over descriptorLength() = vlen - 1 values, vlen being the header value D
//     of the last point file read (see ipointfile.h). distSquare is the
//     arithmetic of every distance; the searches compute it for many
//     candidates at once with the kernels of descriptor_blocks.h, which do
//     in each lane exactly distSquare's operations in its order.
//   - A match list holds one int per image-1 point: the index of its image-2
//     partner, or -1 for none.
//   - kNoCandidate (1e100) fills every nearest and second-nearest slot that
//     has no candidate yet. A point is only ever compared with candidates of
//     the same laplace sign; the first candidate in index order wins a tie.
//   - The match picture stacks image 1 (rows 0 .. h1-1) above image 2 (rows
//     h1 .. h1+h2-1), both from column 0; it is max(w1, w2) wide. Pixels that
//     neither image covers are black (0.0). Lines and crosses are drawn with
//     ink 1.0 (white), overwriting what was there.
//   - Reports go to standard output, each line flushed (the distance list
//     of -d excepted: its lines reach the stream in large pieces and are
//     flushed once, at its end, before anything else is written); messages
//     and diagnostics to standard error, one line each.
//
// A matcher program defines itself by deriving from MatcherProgram: its
// options in test order (standard handlers plus its own), its mutual step,
// and, where it differs, its usage text, its messages before the -d and
// default modes, and its one-sided search. runMatcher does the rest. Example:
//
//   class BoxSearch : public MatcherProgram {
//   public:
//     std::vector<MatcherOption> options() override {
//       return matcherOptions({pointSetOption("-S1", _boxes1), pointSetOption("-S2", _boxes2)});
//     }
//     bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
//       ...  // may write its messages; returns false after a one-line error
//       matches = mutualSearches(run.points1.points, run.points2.points, _boxes1.points, _boxes2.points);
//       return true;
//     }
//   private:
//     PointSet _boxes1, _boxes2;
//   };
//   std::unique_ptr<MatcherProgram> boxsearchProgram() { return std::make_unique<BoxSearch>(); }
//
// and boxsearch_main.cpp is: int main(int argc, char** argv) { return runMatcher(*boxsearchProgram(), argc, argv); }
#ifndef KESTREL_MATCHING_H
#define KESTREL_MATCHING_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "descriptor_blocks.h"
#include "image.h"
#include "ipoint.h"
#include "ipointfile.h"
#include "match_picture.h"
#include "point_io.h"

// Distance that stands for "no candidate yet".
constexpr double kNoCandidate = 1e100;
// The nearest distance must be below kMatchRatio times the second-nearest
// (one-sided search) or at most that (mutual search of mutualsearch).
constexpr double kMatchRatio = 0.7;

// ---------------------------------------------------------------------------
// Distances and searches
// ---------------------------------------------------------------------------

// --- access ---
int descriptorLength();   // vlen - 1: the number of descriptor values every distance runs over

// --- processing ---
double distSquare(const double* a, const double* b, int n);                       // sum of (a[k] - b[k])^2, k = 0 .. n-1; 0.0 for n <= 0
double distSquare(const double* a, const double* b, int n, const double* bound);  // the same, stopping before a term once the sum exceeds *bound
double descriptorDistance(const kestrel::Ipoint& a, const kestrel::Ipoint& b);     // distSquare of the two descriptors over descriptorLength()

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

int acceptedMatch(const Nearest& nearest);                                               // nearest.index when best < kMatchRatio x second, else -1
std::vector<int> reportOneSided(const std::vector<Nearest>& nearest, std::ostream& report);   // acceptedMatch per image-1 point; a line per match and the summary; the match list
int findMatch(const kestrel::Ipoint& p, const std::vector<kestrel::Ipoint>& others);    // nearest neighbour of p with best < kMatchRatio x second, or -1
std::vector<int> findMatches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                             std::ostream& report = std::cout);                          // findMatch for each image-1 point; one line per match and a summary
void printAllDistances(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                       std::ostream& report = std::cout);                                // "i j distance" for every pair, i outer, j inner

// Admits every pair of equal laplace (see comparePairs).
struct AdmitAll {
  bool operator()(std::size_t, std::size_t) const { return true; }
};

// The pair loop of every search: for each image-1 point i in order, for each
// image-2 point j with the same laplace in order, when admit(i, j): calls
// visit(i, j, d) with d = descriptorDistance(pts1[i], pts2[j]). admit must
// depend on the two points only. Distances are computed block by block
// before the pairs are visited: with AdmitAll for the next kQueryTile
// image-1 points of a laplace value at once, each row kept until the loop
// reaches its point; otherwise for one image-1 point, and only for blocks
// that hold an admitted pair. visit sees exactly the sequence of pairs and
// distances of the plain nested loop, so whatever it updates, it updates as
// that loop would.
template <class Admit, class Visit>
void comparePairs(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2, Admit admit,
                  Visit visit);

// The pair loop of comparePairs with AdmitAll, a row at a time: for each
// image-1 point i in order whose laplace has candidates, calls
// visitRow(i, g, row) with g the index of that group in groups and row[c]
// the distance of point i to candidate c of the group (c < its size).
template <class VisitRow>
void compareRows(const std::vector<kestrel::Ipoint>& pts1, const CandidateGroups& groups, VisitRow visitRow);

// The six tables of a mutual search, one entry per point of each image:
// nearest image-2 index, nearest and second-nearest distance of each image-1
// point (nearest1, best1, second1), and the same for each image-2 point.
struct NearestTables {
  // --- construction ---
  NearestTables(std::size_t count1, std::size_t count2);   // -1 and kNoCandidate everywhere

  // --- processing ---
  void update(int i, int j, double distance);   // offers the pair (i, j) at this distance to both sides
  void updateAllPairs(const std::vector<kestrel::Ipoint>& pts1,
                      const std::vector<kestrel::Ipoint>& pts2);   // update for every pair of comparePairs with AdmitAll, in its order; a row at a time (offerRow)
  template <class Drop>
  void prune(Drop drop);                         // nearest := -1 wherever drop(best, second); image 1 first, then image 2
  std::vector<int> keepMutual(std::ostream& report = std::cout);   // keeps pairs that chose each other, reports them and "Matched n points."; returns nearest1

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

// --- processing ---
// The updates of one row: update(i, member(c), row[c]) for c = 0 .. size-1
// in order, the image-2 side in entries2, the image-1 side in the three
// values given. Side by side in vector lanes of the kernel's width; every
// kernel gives the same tables for rows of distances (which are never -0.0,
// so that tied values have the same bits).
void offerRow(DistanceKernel kernel, int i, const double* row, const DescriptorBlocks& candidates,
              GroupEntries& entries2, int& nearest1, double& best1, double& second1);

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
void compareRows(const std::vector<kestrel::Ipoint>& pts1, const CandidateGroups& groups, VisitRow visitRow) {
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
  std::vector<int> groupOf(pts1.size());
  for (std::size_t i = 0; i < pts1.size(); ++i) {
    groupOf[i] = groups.indexOf(pts1[i].laplace);
    if (groupOf[i] >= 0) tiles[static_cast<std::size_t>(groupOf[i])].points.push_back(i);
  }
  for (std::size_t i = 0; i < pts1.size(); ++i) {
    if (groupOf[i] < 0) continue;
    const std::size_t g = static_cast<std::size_t>(groupOf[i]);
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
void comparePairs(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2, Admit admit,
                  Visit visit) {
  const CandidateGroups groups(pts2, descriptorLength());
  if constexpr (std::is_same_v<Admit, AdmitAll>) {
    compareRows(pts1, groups, [&](std::size_t i, std::size_t g, const double* row) {
      const DescriptorBlocks& candidates = groups.group(g);
      for (std::size_t c = 0; c < candidates.size(); ++c) visit(i, static_cast<std::size_t>(candidates.member(c)), row[c]);
    });
  } else {
    std::vector<double> distance;
    std::vector<unsigned char> admitted;   // per candidate of the current group
    std::vector<unsigned char> wanted;     // per block: holds an admitted candidate
    for (std::size_t i = 0; i < pts1.size(); ++i) {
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

// ---------------------------------------------------------------------------
// The match picture (drawing: match_picture.h)
// ---------------------------------------------------------------------------

// --- construction ---
bool writeMatchPicture(kestrel::Image* image1, kestrel::Image* image2, const std::vector<kestrel::Ipoint>& pts1,
                       const std::vector<kestrel::Ipoint>& pts2, const std::vector<int>& matches, bool crosses,
                       const std::string& filename);   // composes and saves; false after the writer's message

// ---------------------------------------------------------------------------
// The matcher program
// ---------------------------------------------------------------------------

// A file read during the option scan: its name, the header value D it was
// read with (its records hold D - 1 descriptor values) and its records.
struct PointSet {
  std::string filename;     // empty until a read succeeds
  unsigned int header = 0;  // vlen right after that read
  std::vector<kestrel::Ipoint> points;
};

// The state every matcher run shares.
struct MatcherRun {
  PointSet points1;                         // -k1
  PointSet points2;                         // -k2
  std::unique_ptr<kestrel::Image> image1;   // -im1, null until read
  std::unique_ptr<kestrel::Image> image2;   // -im2
  std::string output;                       // -o, the match picture; empty: none
  bool cross = false;                       // -c
  bool mutual = false;                      // -s
  bool distances = false;                   // -d
  bool failed = false;                      // an error message was written: the run ends with status 1
};

// One option of the scan. apply gets the value word (empty for a flag) and
// returns false to end the run at once with status 1 after writing its
// one-line message; a failure that lets the run go on sets run.failed.
struct MatcherOption {
  std::string word;
  bool takesValue = false;
  std::function<bool(MatcherRun& run, const std::string& value)> apply;
};

// --- standard options ---
MatcherOption pointSetOption(const std::string& word, PointSet& target);   // reads a point or region file into target
MatcherOption numberOption(const std::string& word, double& target);       // target = strtod of the value (0.0 when no number)
std::vector<MatcherOption> matcherOptions(std::vector<MatcherOption> afterPoints,
                                          std::vector<MatcherOption> afterModes = {});   // -k1 -k2, afterPoints, -im1 -im2 -o -c -s -d, afterModes
bool readPointSet(MatcherRun& run, PointSet& target, const std::string& filename);      // loadIpoints into target; on failure run.failed, target unchanged
std::vector<std::string> standardUsage();                                              // the six usage lines of mutualsearch

// What one matcher program adds to the shared scan and flow.
class MatcherProgram {
public:
  virtual ~MatcherProgram() = default;
  virtual std::vector<MatcherOption> options() = 0;                              // in the order they are tested
  virtual std::vector<std::string> usage() const { return standardUsage(); }    // written to standard output
  virtual bool mutualStep(const MatcherRun& run, std::vector<int>& matches) = 0;   // -s: messages and mutual search; false after a one-line error
  virtual void beforeDistances(const MatcherRun&) {}                             // -d (without -s): messages before the distance list
  virtual void beforeOneSided(const MatcherRun&) {}                              // default mode: messages before the search
  virtual std::vector<int> oneSidedSearch(const MatcherRun& run);               // default mode: findMatches
};

// --- the run ---
void writeUsage(const MatcherProgram& program);
bool parseMatcherOptions(MatcherProgram& program, MatcherRun& run, int argc, const char* const* argv);   // false: end now with status 1 (message written; for an option standing last, the usage too)
int runMatching(MatcherProgram& program, MatcherRun& run);    // after the scan: checks, one mode, the picture; the exit status
int runMatcher(MatcherProgram& program, int argc, const char* const* argv);   // scan and run; the exit status

// ---------------------------------------------------------------------------
// The six programs, each defined in its own file
// ---------------------------------------------------------------------------
std::unique_ptr<MatcherProgram> mutualsearchProgram();
std::unique_ptr<MatcherProgram> boxsearchProgram();
std::unique_ptr<MatcherProgram> stripsearchProgram();
std::unique_ptr<MatcherProgram> stripsearchLimitsProgram();
std::unique_ptr<MatcherProgram> coversearchProgram();
std::unique_ptr<MatcherProgram> epipolarsearchProgram();

// mutualsearch's mutual search: keeps pairs whose points pass the ratio test
// (best <= kMatchRatio x second) on both sides and are each other's nearest.
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                std::ostream& report = std::cout);

#endif
