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
//     of the last point file read (see ipointfile.h). The searches are the
//     library's (kestrel/match.h): the programs hand it their records as
//     Features of descriptorLength() values each and write its MatchResult.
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

#include "image.h"
#include "ipoint.h"
#include "ipointfile.h"
#include "match_picture.h"
#include "point_io.h"
#include "search.h"
#include <kestrel/images.h>
#include <kestrel/match.h>
#include <kestrel/picture.h>
#include <kestrel/point_file.h>

// ---------------------------------------------------------------------------
// Distances and searches
// ---------------------------------------------------------------------------

// The searches are the library's (match.h, on the records through search.h
// and admission.h); the programs name them without the namespace.
using kestrel::AdmitAll;
using kestrel::CandidateGroups;
using kestrel::DescriptorBlocks;
using kestrel::DistanceKernel;
using kestrel::GroupEntries;
using kestrel::Nearest;
using kestrel::NearestTables;
using kestrel::acceptedMatch;
using kestrel::chosenKernel;
using kestrel::comparePairs;
using kestrel::compareRows;
using kestrel::distSquare;
using kestrel::kBlockLanes;
using kestrel::kMatchRatio;
using kestrel::kNoCandidate;
using kestrel::kQueryTile;
using kestrel::kernelRuns;
using kestrel::offerCandidate;
using kestrel::offerRow;

// --- access ---
int descriptorLength();   // vlen - 1: the number of descriptor values every distance runs over
kestrel::MatchOptions searchOptions();   // the searches' options: descriptorLength() values (0 when below), matcherThreads threads
extern int matcherThreads;               // -t: the searches' threads (0, the default: one per processor)

// --- conversion ---
kestrel::Features featuresOfPoints(const std::vector<kestrel::Ipoint>& points);   // positions, laplace and the first descriptorLength() values
kestrel::Features regionTable(const std::vector<kestrel::Ipoint>& regions, int values);   // the first `values` values of each record, for regionRows

// --- processing ---
double descriptorDistance(const kestrel::Ipoint& a, const kestrel::Ipoint& b);   // distSquare of the two descriptors over descriptorLength()
bool searchRan(const kestrel::Status& status);   // false after writing a failed search's message on standard error

int findMatch(const kestrel::Ipoint& p, const std::vector<kestrel::Ipoint>& others);    // nearest neighbour of p with best < kMatchRatio x second, or -1
std::vector<int> findMatches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                             std::ostream& report = std::cout);                          // matchOneSided; one line per match and a summary; the match list
void printAllDistances(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                       std::ostream& report = std::cout);                                // "i j distance" for every pair, i outer, j inner (forEachDistanceRow)
// The same two on features of at least descriptorLength() values each (the
// record forms above copy their records into such features).
std::vector<int> reportOneSidedSearch(const kestrel::Features& f1, const kestrel::Features& f2, std::ostream& report);
void reportAllDistances(const kestrel::Features& f1, const kestrel::Features& f2, std::ostream& report);

// --- reports ---
// One-sided: " Matched feature i in image 1 with feature j in image 2." per
// pair, then " --> Matched n features of count1 in image 1." (count1 =
// result.partner.size()).
void reportOneSided(const kestrel::MatchResult& result, std::ostream& report);
// Mutual: the same lines per pair, then "Matched n points.".
void reportMutual(const kestrel::MatchResult& result, std::ostream& report);

// ---------------------------------------------------------------------------
// The matcher program
// ---------------------------------------------------------------------------

// A file read during the option scan: its name, the header value D it was
// read with (its records hold D - 1 descriptor values) and its records. A
// read keeps the records as features (D - 1 values each) and points as a
// view of them (pointsOf): the searches take the features without a copy.
// Points set otherwise (tests) leave features behind; searchFeatures then
// copies.
struct PointSet {
  std::string filename;     // empty until a read succeeds
  unsigned int header = 0;  // vlen right after that read
  kestrel::Features features;
  std::vector<kestrel::Ipoint> points;
};

// The set as the searches take it: its features when its points still view
// them, else a copy of the points (featuresOfPoints; regionTable with
// `values` for region sets).
class SearchFeatures {
public:
  explicit SearchFeatures(const PointSet& set);
  SearchFeatures(const PointSet& set, int values);
  const kestrel::Features& features() const { return *_features; }
  kestrel::RegionRows rows() const { return kestrel::regionRows(*_features); }

private:
  kestrel::Features _copy;
  const kestrel::Features* _features;
};

// The match picture of a run (kestrel/picture.h), written to filename;
// false after the writer's one-line message.
bool writeMatchPicture(const kestrel::GreyImage& image1, const kestrel::GreyImage& image2, const PointSet& points1,
                       const PointSet& points2, const std::vector<int>& matches, bool crosses,
                       const std::string& filename);

// The state every matcher run shares.
struct MatcherRun {
  PointSet points1;                         // -k1
  PointSet points2;                         // -k2
  std::unique_ptr<kestrel::GreyImage> image1;   // -im1, null until read
  std::unique_ptr<kestrel::GreyImage> image2;   // -im2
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
                                          std::vector<MatcherOption> afterModes = {});   // -k1 -k2, afterPoints, -im1 -im2 -o -c -s -d, afterModes, -t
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
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    std::ostream& report);   // the same on features (matchMutual)

#endif
