/*
 * Checks the mutual search in which points of both images lay claims on each other and conflicts
 * are settled afterwards. It works from the inside out: resolveClaims on tables filled by hand,
 * then mutualSearches in memory with strips, boxes and limits, then the coversearch program on
 * files. A candidate dropped by the limits is -1 in its table, yet the pair can still be matched
 * by a claim from the other image, and most tests turn on that. The in-memory searches need vlen
 * set first, to one more than the number of descriptor values.
 */
#include "coversearch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "matcher_files.h"
#include "matching.h"
#include "regions.h"
#include "test_support.h"

using kestrel_test::boxAdmittingAll;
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

// The tables after pruning, as the claims read them.
struct ClaimCase {
  // The first three tables have one entry per image-1 point and the next three one per image-2
  // point; lengths within a group must agree.
  const char* name;
  // The index of the claimed point in the other image, or -1 where pruning dropped the candidate.
  // The distances stay filled in even then.
  std::vector<int> nearest1;
  // Squared distances to the nearest and second-nearest candidates. Their quotient, second over
  // best, is the ratio in the report; 1e100 stands where no candidate was found.
  std::vector<double> best1, second1;
  std::vector<int> nearest2;
  std::vector<double> best2, second2;
  std::string report;
  std::vector<int> expected;
};

// The constructor sizes the tables from the two nearest lists, then each one is replaced outright,
// so update and pruning play no part in these cases.
NearestTables tablesOf(const ClaimCase& c) {
  NearestTables tables(c.nearest1.size(), c.nearest2.size());
  tables.nearest1 = c.nearest1;
  tables.best1 = c.best1;
  tables.second1 = c.second1;
  tables.nearest2 = c.nearest2;
  tables.best2 = c.best2;
  tables.second2 = c.second2;
  return tables;
}

// The ratio is passed as text because the report uses stream formatting, such as 2, 1.6e+101 or
// inf, which std::to_string would not reproduce.
std::string line(int i, int j, const std::string& ratio) {
  return " Matched feature " + std::to_string(i) + " in image 1 with feature " + std::to_string(j) + " in image 2 " +
         ratio + " Ratio\n";
}

}  // namespace

TEST(CoverSearchResolveClaims, ClaimsFromEitherSide) {
  // In the first case image 1 has ratio 1 / 0.25 = 4 and image 2 has 0.5 / 0.25 = 2; the line
  // shows 2. In the case reported twice, the line for the image-2 claim comes first, but the claim
  // of image 1 is the one left in the result, so point 0 ends with index 1. In the last case but
  // one both entries hold index 0 while the count is 1: the total counts report lines, not filled
  // entries.
  const std::vector<ClaimCase> cases = {
      {"a mutual pair is reported once, with the image-2 point's ratio",
       {0}, {0.25}, {1}, {0}, {0.25}, {0.5},
       line(0, 0, "2") + "Matched 1 points.\n", {0}},
      {"an image-1 point whose own candidate was dropped is matched by the other side's claim",
       {-1}, {0.25}, {0.3}, {0}, {0.25}, {1},
       line(0, 0, "4") + "Matched 1 points.\n", {0}},
      {"a claim from image 1 alone is reported with the image-1 point's ratio",
       {0}, {0.25}, {1}, {-1}, {0.25}, {0.3},
       line(0, 0, "4") + "Matched 1 points.\n", {0}},
      {"of two image-1 claimants the nearer holds the claim",
       {0, 0}, {0.5, 0.25}, {1, 1}, {-1}, {0.25}, {0.3},
       line(1, 0, "4") + "Matched 1 points.\n", {-1, 0}},
      {"of two image-1 claimants at equal distance the lower index holds the claim",
       {0, 0}, {0.25, 0.25}, {1, 0.5}, {-1}, {0.25}, {0.3},
       line(0, 0, "4") + "Matched 1 points.\n", {0, -1}},
      {"of two image-2 claimants the nearer holds the claim",
       {-1}, {0.25}, {0.3}, {0, 0}, {0.5, 0.25}, {1, 1},
       line(0, 1, "4") + "Matched 1 points.\n", {1}},
      {"a point claimed by one side and claiming another is reported twice",
       {1, -1}, {0.125, 1e100}, {0.5, 1e100}, {0, -1}, {0.25, 1e100}, {0.5, 1e100},
       line(0, 0, "2") + line(0, 1, "4") + "Matched 2 points.\n", {1, -1}},
      {"a claim on a claimed point that is no stronger falls with that claim",
       {-1, 0}, {1e100, 0.5}, {1e100, 1}, {0}, {0.5}, {1},
       "Matched 0 points.\n", {-1, -1}},
      {"a stronger claim on a claimed point stands without a line",
       {-1, 0}, {1e100, 0.5}, {1e100, 1}, {0}, {0.25}, {1},
       line(1, 0, "2") + "Matched 1 points.\n", {0, 0}},
      {"a nearest distance of 0 gives an infinite ratio",
       {0}, {0}, {0.5}, {0}, {0}, {0.5},
       line(0, 0, "inf") + "Matched 1 points.\n", {0}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream report;
    EXPECT_EQ(resolveClaims(tablesOf(c), report), c.expected);
    EXPECT_EQ(report.str(), c.report);
  }
}

TEST(CoverSearchMutualSearches, WritesTheSizesAndAReportWithRatios) {
  vlen = 3;
  // Image-1 point 0 is equally near image-2 points 0 and 1, so it drops its
  // own candidate; image-2 point 0 claims it. Image-2 point 2 lies in no region.
  std::ostringstream report, messages;
  // Point 0 has two candidates at 0.25^2 = 0.0625, a ratio of 1 against the limit of 0.7, so its
  // own choice goes. Its box leaves out (5, 10), while the box of point 1 holds just that point,
  // at squared distance 0.25. The image-2 boxes admit nothing, so the boxes of image 1 decide
  // alone.
  const auto matches = mutualSearches(
      makePoints({{0, 0, 1, {0, 0}}, {0, 10, 1, {1, 1}}}),
      makePoints({{5, 0, 1, {0.25, 0}}, {0, 5, 1, {0, 0.25}}, {5, 10, 1, {1, 0.5}}}),
      makeRegions({stripAdmittingAll(), stripAdmittingAll()}),
      makeRegions({stripAdmittingAll(), stripAdmittingAll(), stripAdmittingAll()}),
      makeRegions({{-1, 6, -1, 6}, {4, 6, 9, 11}}),
      makeRegions({kestrel_test::boxAdmittingNone(), kestrel_test::boxAdmittingNone(),
                   kestrel_test::boxAdmittingNone()}),
      0.3, 0.7, report, messages);
  // Image-2 points 0 and 1 both claim image-1 point 0 at the same distance, and the lower index
  // gets it.
  EXPECT_EQ(matches, (std::vector<int>{0, 2}));
  EXPECT_EQ(messages.str(), "size ipts1 = 2\nsize ipts2 = 3\n");
  // A point with a single candidate keeps 1e100 as its second distance, so the ratios are 1e100 /
  // 0.0625 = 1.6e+101 and 1e100 / 0.25 = 4e+100.
  EXPECT_EQ(report.str(), line(0, 0, "1.6e+101") + line(1, 2, "4e+100") + "Matched 2 points.\n");
}

// The bounded distance stops early only where the result changes no table:
// the same search with full distances gives the same report.
TEST(CoverSearchMutualSearches, BoundedDistancesChangeNoResult) {
  std::vector<PointLine> lines1, lines2;
  kestrel_test::scatteredPoints(3, 60, 50, 8, lines1, lines2);
  vlen = 9;
  const auto pts1 = makePoints(lines1);
  const auto pts2 = makePoints(lines2);
  // Regions that admit everything leave the sign of the points as the one thing that excludes a
  // pair, which is what the hand-written loop below applies.
  const std::vector<std::vector<double>> boxes1(pts1.size(), boxAdmittingAll()), boxes2(pts2.size(), boxAdmittingAll());
  const std::vector<std::vector<double>> strips1(pts1.size(), stripAdmittingAll()),
      strips2(pts2.size(), stripAdmittingAll());

  // The reference result: each distance is computed to the end before it enters the tables.
  // Pruning must come after the last update and before the claims, with the same limits as the
  // search under test.
  NearestTables full(pts1.size(), pts2.size());
  for (std::size_t i = 0; i < pts1.size(); ++i)
    for (std::size_t j = 0; j < pts2.size(); ++j)
      if (pts1[i].laplace == pts2[j].laplace)
        full.update(static_cast<int>(i), static_cast<int>(j), descriptorDistance(pts1[i], pts2[j]));
  pruneByLimits(full, 1.0, 0.9);
  std::ostringstream expected;
  const auto expectedMatches = resolveClaims(full, expected);

  std::ostringstream report, messages;
  const auto matches = mutualSearches(pts1, pts2, makeRegions(strips1), makeRegions(strips2), makeRegions(boxes1),
                                      makeRegions(boxes2), 1.0, 0.9, report, messages);
  // Without this check two reports with no match at all would pass as equal.
  EXPECT_NE(expected.str().find(" Ratio"), std::string::npos);
  EXPECT_EQ(report.str(), expected.str());
  EXPECT_EQ(matches, expectedMatches);
}

// ---------------------------------------------------------------------------
// The program, end to end, on files written here.
// ---------------------------------------------------------------------------

namespace {

// Image-1 point 0 is equally near image-2 points 0 and 2 (the latter
// admitted through its own strip) and drops its candidate; image-2 point 0
// claims it. Points 1 and 1 choose each other.
class CoverSearchProgram : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("a.kestrel"), pointFile({{0, 0, 1, {0, 0}}, {0, 10, 1, {1, 1}}}, 2));
    // Squared distances are 0.0625, 1.25 and 0.0625 from image-1 point 0, and 1.5625, 0.25 and
    // 1.5625 from point 1.
    writeFile(dir.file("b.kestrel"), pointFile({{5, 0, 1, {0.25, 0}}, {5, 10, 1, {1, 0.5}}, {0, 5, 1, {0, 0.25}}}, 2));
    writeFile(dir.file("a.strip"), regionFile({{1, 0, 0, 0.5, 0, 0, 10, 1}, {1, 0, 0, 0.5, 0, 10, 10, 1}}, 8));
    // Just the third image-2 point has a strip that admits anything. The others can be paired only
    // through the strips of image 1, which shows that one side's strip is enough.
    writeFile(dir.file("b.strip"),
              regionFile({stripAdmittingNone(), stripAdmittingNone(), {0, -1, 1, 0, 0, 5, 10, 1}}, 8));
    writeFile(dir.file("a.box"), repeatedRegionFile(boxAdmittingAll(), 2));
    writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingAll(), 3));
  }

  // Supplies both point files and all four region files, then appends the options of the test.
  // Tests that need one of these left out or replaced call run directly.
  RunResult coversearch(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-S1", "a.strip", "-S2", "b.strip", "-RS1", "a.box", "-RS2", "b.box",
                                    "-k1", "a.kestrel", "-k2", "b.kestrel"};
    all.insert(all.end(), args.begin(), args.end());
    return run("coversearch", all, dir.path());
  }

  TempDir dir;
};

}  // namespace

TEST_F(CoverSearchProgram, WithoutPointsWritesTheUsageWithTheLimitsLine) {
  // With -k2 missing the usage is printed, followed by one more line on the two limits.
  const RunResult r = run("coversearch", {"-k1", "a.kestrel", "-s"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kMatcherUsage + "use -abs to set absolute threshould and -ratio to set rative threshould.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CoverSearchProgram, MutualModeResolvesClaims) {
  const RunResult r = coversearch({"-s"});
  EXPECT_EQ(r.status, 0);
  // The first line ends in the limits in use, printed without a gap: 0.3 and 0.7 when no option
  // sets them.
  EXPECT_EQ(r.err, "Using symmetricConS matches, using descriptor length 230.30.7\nsize ipts1 = 2\nsize ipts2 = 3\n");
  EXPECT_EQ(r.out, line(0, 0, "1.6e+101") + line(1, 1, "4e+100") + "Matched 2 points.\n");
  // The same files through stripsearch-limits lose the pair of points 0, since there a dropped
  // candidate is not recovered by a claim from the other image.
  const RunResult limited =
      run("stripsearch-limits",
          {"-S1", "a.strip", "-S2", "b.strip", "-RS1", "a.box", "-RS2", "b.box", "-k1", "a.kestrel", "-k2",
           "b.kestrel", "-s"},
          dir.path());
  EXPECT_EQ(limited.out, " Matched feature 1 in image 1 with feature 1 in image 2.\nMatched 1 points.\n");
}

TEST_F(CoverSearchProgram, OtherModesAnnounceThemselves) {
  // An absolute limit of 0 would refuse every one of these pairs, yet all six distances are
  // listed: -d applies neither limits nor regions.
  const RunResult distances = coversearch({"-d", "-abs", "0"});
  EXPECT_EQ(distances.status, 0);
  EXPECT_EQ(distances.err, "Use printAllDistances\n");
  EXPECT_EQ(distances.out, "0 0 0.0625\n0 1 1.25\n0 2 0.0625\n1 0 1.5625\n1 1 0.25\n1 2 1.5625\n");
  // One-sided matching has no claims to fall back on, so the tied point 0 stays unmatched.
  const RunResult oneSided = coversearch({});
  EXPECT_EQ(oneSided.status, 0);
  EXPECT_EQ(oneSided.err, "Use findMatches\n");
  EXPECT_EQ(oneSided.out,
            " Matched feature 1 in image 1 with feature 1 in image 2.\n --> Matched 1 features of 2 in image 1.\n");
  // With both -d and -s given, the mutual search runs. The absolute limit applies to squared
  // distances: 0.0625 is within 0.1, but the 0.25 of points 1 is not, so one pair remains. The
  // ratio limit of 2 lets the tie through.
  const RunResult both = coversearch({"-d", "-s", "-abs", "0.1", "-ratio", "2"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.err, "Using symmetricConS matches, using descriptor length 230.12\nsize ipts1 = 2\nsize ipts2 = 3\n");
  EXPECT_EQ(both.out, line(0, 0, "1.6e+101") + "Matched 1 points.\n");
}

// Strips must cover every point just as boxes must; two records for three points end the run
// before anything is reported.
TEST_F(CoverSearchProgram, UnusableRegionsEndTheMutualModeWithAnError) {
  writeFile(dir.file("short.strip"), repeatedRegionFile(stripAdmittingAll(), 2));
  const RunResult r = run("coversearch",
                          {"-S1", "a.strip", "-S2", "short.strip", "-RS1", "a.box", "-RS2", "b.box", "-k1", "a.kestrel",
                           "-k2", "b.kestrel", "-s"},
                          dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: search region file 'short.strip' has 2 records, fewer than the 3 points of 'b.kestrel'\n");
}
