/*
 * Tests the mutual matcher that admits a pair by box and strip and then drops weak matches by an
 * absolute and a ratio limit. The first tests call mutualSearches directly with records built in
 * memory and check the returned indices, where -1 means no match. The rest run the program on
 * files in a temporary directory and compare exit status, output and error text exactly. A fixture
 * writes a small scene in which the regions leave a single possible pair, so that a change of
 * limits shows directly in the report. The last test opens the regions wide and expects the report
 * of the plain mutual matcher.
 */
#include "stripsearch-limits.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "matcher_files.h"
#include "matching.h"
#include "regions.h"
#include "test_support.h"

using kestrel_test::boxAdmittingAll;
using kestrel_test::boxAdmittingNone;
using kestrel_test::exactRoot;
using kestrel_test::kMatcherUsage;
using kestrel_test::makePoints;
using kestrel_test::makeRegions;
using kestrel_test::PointLine;
using kestrel_test::pointFile;
using kestrel_test::regionFile;
using kestrel_test::repeatedRegionFile;
using kestrel_test::run;
using kestrel_test::RunResult;
using kestrel_test::stripAdmittingAll;
using kestrel_test::stripAdmittingNone;
using kestrel_test::TempDir;
using kestrel_test::writeFile;

namespace {

using Records = std::vector<std::vector<double>>;

// The expected value is the index of the matched candidate, 0 for nearest, or -1 when a limit
// drops it.
struct LimitCase {
  const char* name;
  std::vector<double> nearest, second;   // descriptors of the two candidates of a point at the origin
  double absolute, ratio;
  int expected;
};

}  // namespace

// Distances are squared: {0.5, 0} is at 0.25 and {0.5, 0.25} at 0.3125 from the origin. A match
// needs nearest <= absolute and nearest <= ratio x second. At the default ratio 0.7 the second
// value gives 0.21875, so 0.25 is dropped, while against 0.5 the limit is 0.35 and it passes.
TEST(StripSearchLimitsMutualSearches, BothLimitsDropACandidate) {
  const double root035 = exactRoot(0.35);
  // The case below relies on a descriptor value whose square is exactly 0.35, so this is checked
  // before the value is used.
  ASSERT_EQ(root035 * root035, 0.35);
  const std::vector<LimitCase> cases = {
      {"0.25 against 0.5 passes the defaults", {0.5, 0}, {0.5, 0.5}, 0.3, 0.7, 0},
      {"0.25 is dropped by an absolute limit of 0.2", {0.5, 0}, {0.5, 0.5}, 0.2, 0.7, -1},
      {"0.35 against 1 is dropped by the default absolute limit", {root035, 0}, {1, 0}, 0.3, 0.7, -1},
      {"0.25 against 0.3125 is dropped by the default ratio", {0.5, 0}, {0.5, 0.25}, 0.3, 0.7, -1},
      {"ratio 1 leaves only the absolute limit", {0.5, 0}, {0.5, 0.25}, 0.3, 1.0, 0},
      {"absolute 0 keeps distance 0", {0, 0}, {0.5, 0}, 0.0, 0.7, 0},
      {"absolute 0 drops any other distance", {0.25, 0}, {0.5, 0}, 0.0, 0.7, -1},
      {"a nearest distance equal to the absolute limit passes", {0.5, 0}, {1, 0}, 0.25, 0.7, 0},
      {"a nearest distance equal to ratio x second passes", {0.5, 0}, {0.5, 0.5}, 0.3, 0.5, 0},
  };
  // Stands for two descriptor values; it is global and has to be set before mutualSearches runs.
  vlen = 3;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The regions admit everything here, which leaves the two limits as the sole reason for a
    // dropped match.
    const Records strips(1, stripAdmittingAll()), boxes(1, boxAdmittingAll());
    std::ostringstream report;
    const auto matches =
        mutualSearches(makePoints({{0, 0, 1, {0, 0}}}), makePoints({{0, 0, 1, c.nearest}, {0, 0, 1, c.second}}),
                       makeRegions(strips), makeRegions({stripAdmittingAll(), stripAdmittingAll()}),
                       makeRegions(boxes), makeRegions({boxAdmittingAll(), boxAdmittingAll()}), c.absolute, c.ratio,
                       report);
    EXPECT_EQ(matches, std::vector<int>{c.expected});
  }
}

TEST(StripSearchLimitsMutualSearches, APairMustPassTheBoxAndTheStrip) {
  // Image-2 point 0 is the nearest; one region of image-1 point 0 refuses it,
  // the other holds both candidates.
  const std::vector<double> holdsOnly1Box = {15, 25, 5, 15};         // (20, 10), not (50, 50)
  // Runs along +x from (10, 10) for 20 with half width 1. The point (20, 10) is at along 10,
  // across 0; (50, 50) is at along 40 and across 40, outside on both counts.
  const std::vector<double> holdsOnly1Strip = {1, 0, 0, 1, 10, 10, 20, 1};
  struct GateCase {
    const char* name;
    Records boxes1, strips1;
  };
  const std::vector<GateCase> cases = {
      {"outside the box, inside the strip", {holdsOnly1Box}, {stripAdmittingAll()}},
      {"inside the box, outside the strip", {boxAdmittingAll()}, {holdsOnly1Strip}},
  };
  vlen = 3;
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream report;
    // The regions of image 2 admit nothing, so a pair can pass through the regions of image 1
    // alone. Were the two gates joined by "or", point 0 at distance 0.015625 would win over point
    // 1 at 0.0625 and the result would be 0.
    const auto matches = mutualSearches(
        makePoints({{10, 10, 1, {0, 0}}}), makePoints({{50, 50, 1, {0.125, 0}}, {20, 10, 1, {0.25, 0}}}),
        makeRegions(c.strips1), makeRegions({stripAdmittingNone(), stripAdmittingNone()}), makeRegions(c.boxes1),
        makeRegions({boxAdmittingNone(), boxAdmittingNone()}), 0.3, 0.7, report);
    EXPECT_EQ(matches, std::vector<int>{1});
    EXPECT_EQ(report.str(), " Matched feature 0 in image 1 with feature 1 in image 2.\nMatched 1 points.\n");
  }
}

// ---------------------------------------------------------------------------
// The program, end to end, on files written here.
// ---------------------------------------------------------------------------

namespace {

const std::string kLimitsUsage =
    kMatcherUsage + "use -abs to set absolute threshould and -ratio to set rative threshould.\n";

// Image-1 point 0 has one candidate in its box and strip, at distance
// 0.0625; image-1 point 1 has a box that holds nothing.
class StripSearchLimitsProgram : public ::testing::Test {
protected:
  // Image-2 point 2 is the nearest to image-1 point 0, at 0.015625, but its y of 5 lies above the
  // box limit of 2.5, and with the normal (0, 0.5) it is at across 2.5, beyond the half width 1.
  // Point 0 of image 2 is at along 5, across 0 and remains. The strip of image-1 point 1 does hold
  // image-2 point 1; its box is what refuses it.
  void SetUp() override {
    writeFile(dir.file("a.kestrel"), pointFile({{0, 0, 1, {0, 0}}, {0, 10, 1, {1, 1}}}, 2));
    writeFile(dir.file("b.kestrel"), pointFile({{5, 0, 1, {0.25, 0}}, {5, 10, 1, {1, 0.5}}, {0, 5, 1, {0, 0.125}}}, 2));
    writeFile(dir.file("a.strip"), regionFile({{1, 0, 0, 0.5, 0, 0, 10, 1}, {1, 0, 0, 0.5, 0, 10, 10, 1}}, 8));
    writeFile(dir.file("b.strip"), repeatedRegionFile(stripAdmittingNone(), 3));
    writeFile(dir.file("a.box"), regionFile({{0, 10, -1, 2.5}, boxAdmittingNone()}, 4));
    writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingNone(), 3));
  }

  // The arguments of the caller follow the region files, so a test can name a region option again
  // and have the later file take effect. File names are relative to the temporary directory, which
  // keeps the paths in error messages predictable.
  RunResult limits(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-S1", "a.strip", "-S2", "b.strip", "-RS1", "a.box", "-RS2", "b.box"};
    all.insert(all.end(), args.begin(), args.end());
    return run("stripsearch-limits", all, dir.path());
  }

  TempDir dir;
};

}  // namespace

// The usage goes to standard output, not to the error stream, although the exit status is 1.
TEST_F(StripSearchLimitsProgram, WithoutPointsWritesTheUsageWithTheLimitsLine) {
  const RunResult r = limits({"-k2", "b.kestrel", "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kLimitsUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(StripSearchLimitsProgram, MutualModeReportsItsLimits) {
  struct ModeCase {
    const char* name;
    std::vector<std::string> limits;
    std::string err, out;
  };
  const std::string prefix = "Using symmetricConS matches, using descriptor length ";
  const std::vector<ModeCase> cases = {
      {"defaults", {}, prefix + "32.50.30.7\n",
       " Matched feature 0 in image 1 with feature 0 in image 2.\nMatched 1 points.\n"},
      {"absolute limit below the distance", {"-abs", "0.05"}, prefix + "32.50.050.7\n", "Matched 0 points.\n"},
      {"limits that are no numbers become 0", {"-abs", "none", "-ratio", "x"}, prefix + "32.500\n",
       "Matched 0 points.\n"},
      {"leading numbers are taken", {"-ratio", "1.5e0x", "-abs", "7e-2."}, prefix + "32.50.071.5\n",
       " Matched feature 0 in image 1 with feature 0 in image 2.\nMatched 1 points.\n"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    const RunResult r = limits(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// Without -s, image-1 point 0 gets image-2 point 2, which its box refuses in the mutual mode, and
// limits of 0 do not drop distances of 0.015625 and 0.25. The summary line also has its own form.
TEST_F(StripSearchLimitsProgram, DefaultModeUsesNeitherRegionsNorLimits) {
  const RunResult r = limits({"-k1", "a.kestrel", "-k2", "b.kestrel", "-abs", "0", "-ratio", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " Matched feature 0 in image 1 with feature 2 in image 2.\n"
            " Matched feature 1 in image 1 with feature 1 in image 2.\n"
            " --> Matched 2 features of 2 in image 1.\n");
}

TEST_F(StripSearchLimitsProgram, UnusableRegionsEndTheMutualModeWithAnError) {
  // Four values per record make a valid box file but are too few for a strip, and one record is
  // too few for the two points of image 1.
  writeFile(dir.file("four.strip"), repeatedRegionFile(boxAdmittingAll(), 3));
  writeFile(dir.file("short.box"), repeatedRegionFile(boxAdmittingAll(), 1));
  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<ErrorCase> cases = {
      {"boxes that cannot be opened",
       {"-RS2", "missing.box"},
       // the earlier -RS2 file stays in force, and the search runs
       "ERROR in loadIpoints(): Couldn't open file 'missing.box'!\n"
       "Using symmetricConS matches, using descriptor length 32.50.30.7\n"},
      {"fewer boxes than points",
       {"-RS1", "short.box"},
       "ERROR: search region file 'short.box' has 1 records, fewer than the 2 points of 'a.kestrel'\n"},
      {"boxes given as strips",
       {"-S2", "four.strip"},
       "ERROR: search region file 'four.strip' has 4 values per record, fewer than the 8 of a strip\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"});
    // Standard output is not compared, because the first case still carries out its search and
    // writes a report before ending with status 1.
    const RunResult r = limits(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Calls the program directly, since limits() would supply the region files whose absence is
  // tested.
  const RunResult none = run("stripsearch-limits", {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "ERROR: the mutual search needs a search region file (-RS1) for the points of 'a.kestrel'\n");
}

TEST(StripSearchLimitsProgramRun, RegionsAdmittingEveryPairMatchLikeTheMutualMatcher) {
  TempDir dir;
  std::vector<PointLine> pts1, pts2;
  kestrel_test::scatteredPoints(11, 40, 30, 4, pts1, pts2);
  writeFile(dir.file("a.kestrel"), pointFile(pts1, 4));
  writeFile(dir.file("b.kestrel"), pointFile(pts2, 4));
  // One record per point is required, so the counts come from the generated points and not from a
  // fixed number.
  writeFile(dir.file("a.box"), repeatedRegionFile(boxAdmittingAll(), pts1.size()));
  writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingAll(), pts2.size()));
  writeFile(dir.file("a.strip"), repeatedRegionFile(stripAdmittingAll(), pts1.size()));
  writeFile(dir.file("b.strip"), repeatedRegionFile(stripAdmittingAll(), pts2.size()));
  const RunResult plain = run("mutualsearch", {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"}, dir.path());
  // An absolute limit of 1e300 is far above these distances and so has no effect; the ratio is
  // left at its default.
  const RunResult limited = run("stripsearch-limits",
                                {"-S1", "a.strip", "-S2", "b.strip", "-RS1", "a.box", "-RS2", "b.box", "-k1",
                                 "a.kestrel", "-k2", "b.kestrel", "-s", "-abs", "1e300"},
                                dir.path());
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(limited.status, 0);
  // Guards against two reports that agree merely because neither contains a match.
  EXPECT_NE(plain.out.find(" Matched feature "), std::string::npos);
  EXPECT_EQ(limited.out, plain.out);
  // The line ends in 1e+300 followed directly by the ratio 0.7.
  EXPECT_EQ(limited.err, "Using symmetricConS matches, using descriptor length 51e+061e+3000.7\n");
}
