/*
 * Checks strip-constrained matching at two levels: mutualSearches called on points held in memory,
 * and the stripsearch program run on small files. The in-memory tests walk tables of cases, which
 * search() turns into library input, and compare the partner found for each image-1 point. The
 * program tests share a fixture that writes its files to a temporary directory, runs the program
 * there and compares status and output text exactly. Descriptor distances are squared throughout.
 */
#include "stripsearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "matcher_files.h"
#include "matching.h"
#include "test_support.h"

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

// One table row: strips1 and strips2 hold one strip per point of pts1 and pts2, and expected
// holds, per image-1 point, its partner's index in pts2 or -1.
struct StripCase {
  const char* name;
  std::vector<PointLine> pts1, pts2;
  std::vector<std::vector<double>> strips1, strips2;
  std::vector<int> expected;
};

std::vector<std::vector<double>> admitAll(std::size_t count) {
  return std::vector<std::vector<double>>(count, stripAdmittingAll());
}

std::vector<int> search(const StripCase& c) {
  // vlen outlives the call, so setting it here keeps a case independent of what ran before.
  vlen = 3;
  std::ostringstream report;
  return mutualSearches(makePoints(c.pts1), makePoints(c.pts2), makeRegions(c.strips1), makeRegions(c.strips2),
                        report);
}

}  // namespace

// One image-1 point at the origin of descriptor space and two image-2
// candidates at the squared distances named; every strip admits every pair.
TEST(StripSearchMutualSearches, AmbiguousCandidatesAreDroppedOnlyBelowTheDistanceLimit) {
  // A rounded square root need not square back to its source, and these cases sit exactly on a
  // threshold. The assertions prove the inputs before the cases rely on them.
  const double root04 = exactRoot(0.4);
  const double root035 = exactRoot(0.35);
  const double below04 = std::nextafter(root04, 0.0);
  ASSERT_EQ(root04 * root04, kStripDistanceLimit);
  ASSERT_EQ(root035 * root035, kMatchRatio * 0.5);
  ASSERT_LT(below04 * below04, kStripDistanceLimit);
  // A match is dropped when its best distance exceeds 0.7 times the second best and is also below
  // 0.4. So 0.25 against 0.3125 goes, as 0.7 x 0.3125 = 0.21875, while 0.5625 against 0.625 is
  // ambiguous too but not below 0.4. In the last case the ambiguity is seen from image 2, at 0.25
  // against 0.3125, and costs both image-1 points their match.
  const std::vector<StripCase> cases = {
      {"0.5625 against 0.625 is kept: not below the limit",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {0.75, 0}}, {0, 0, 1, {0.75, 0.25}}},
       admitAll(1),
       admitAll(2),
       {0}},
      {"0.25 against 0.3125 is dropped: ambiguous and below the limit",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {0.5, 0}}, {0, 0, 1, {0.5, 0.25}}},
       admitAll(1),
       admitAll(2),
       {-1}},
      {"0.0625 against 0.25 is kept: distinct",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {0.25, 0}}, {0, 0, 1, {0.5, 0}}},
       admitAll(1),
       admitAll(2),
       {0}},
      {"exactly 0.4 against 0.5 is kept",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {root04, 0}}, {0, 0, 1, {0.5, 0.5}}},
       admitAll(1),
       admitAll(2),
       {0}},
      {"just below 0.4 against 0.5 is dropped",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {below04, 0}}, {0, 0, 1, {0.5, 0.5}}},
       admitAll(1),
       admitAll(2),
       {-1}},
      {"exactly 0.7 x 0.5 is kept",
       {{0, 0, 1, {0, 0}}},
       {{0, 0, 1, {root035, 0}}, {0, 0, 1, {0.5, 0.5}}},
       admitAll(1),
       admitAll(2),
       {0}},
      {"an ambiguous image-2 point breaks the pair",
       {{0, 0, 1, {0, 0}}, {0, 0, 1, {1, 0.25}}},
       {{0, 0, 1, {0.5, 0}}},
       admitAll(2),
       admitAll(1),
       {-1, -1}},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c), c.expected);
  }
}

TEST(StripSearchMutualSearches, OnlyPairsInAStripAreCompared) {
  const std::vector<double> alongX = {1, 0, 0, 1, 10, 10, 20, 1};   // from (10, 10) to (30, 10), 1 to either side
  const std::vector<StripCase> cases = {
      {"the nearest candidate lies outside every strip",
       {{10, 10, 1, {0, 0}}},
       {{50, 50, 1, {0.125, 0}}, {20, 10, 1, {1, 0}}},
       {alongX},
       {stripAdmittingNone(), stripAdmittingNone()},
       {1}},
      {"the image-2 point's strip alone admits the pair",
       {{20, 11, 1, {0, 0}}},
       {{80, 80, 1, {1, 0}}},
       {stripAdmittingNone()},
       {alongX},
       {0}},
      {"a refused candidate takes no second-nearest place",
       {{10, 10, 1, {0, 0}}},
       {{20, 10, 1, {0.5, 0}}, {20, 12, 1, {0.5, 0}}},
       {alongX},
       {stripAdmittingNone(), stripAdmittingNone()},
       {0}},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The program, end to end, on files written here.
// ---------------------------------------------------------------------------

namespace {

// Unconstrained, point 0 of image 1 is nearest to point 2 of image 2; its
// strip (along +x from the origin, |y| <= 2) holds only point 0 of image 2.
class StripSearchProgram : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("a.kestrel"), pointFile({{0, 0, 1, {0, 0}}, {0, 10, 1, {1, 1}}}, 2));
    writeFile(dir.file("b.kestrel"), pointFile({{5, 0, 1, {0.25, 0}}, {5, 10, 1, {1, 0.5}}, {0, 5, 1, {0, 0.125}}}, 2));
    // The fourth value scales the offset across the strip: 0.5 x 2 reaches the half-width 1, hence
    // |y| <= 2. Image-2 point 2 is 5 off both strips' axes, giving 2.5, so neither holds it.
    writeFile(dir.file("a.strip"), regionFile({{1, 0, 0, 0.5, 0, 0, 10, 1}, {1, 0, 0, 0.5, 0, 10, 10, 1}}, 8));
    writeFile(dir.file("b.strip"), repeatedRegionFile(stripAdmittingNone(), 3));
    writeFile(dir.file("one.value"), regionFile({{0}}, 1));
  }

  // Runs inside dir, so arguments are bare file names and error messages repeat them without the
  // temporary path.
  RunResult stripsearch(const std::vector<std::string>& args) { return run("stripsearch", args, dir.path()); }

  TempDir dir;
};

}  // namespace

// Only -k2 is absent; the usage goes to standard output, yet the status is 1.
TEST_F(StripSearchProgram, WithoutPointsWritesTheUsage) {
  const RunResult r = stripsearch({"-k1", "a.kestrel", "-S1", "a.strip", "-S2", "b.strip", "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kMatcherUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(StripSearchProgram, MutualModeMatchesWithinTheStrips) {
  const RunResult r = stripsearch({"-S1", "a.strip", "-S2", "b.strip", "-k1", "a.kestrel", "-k2", "b.kestrel", "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Using symmetricConS matches, using descriptor length 30.5\n");
  EXPECT_EQ(r.out,
            " Matched feature 0 in image 1 with feature 0 in image 2.\n"
            " Matched feature 1 in image 1 with feature 1 in image 2.\n"
            "Matched 2 points.\n");
  // Without strips, point 0 takes image-2 point 2 at 0.015625 over point 0 at 0.0625, so the
  // result above is due to the strips.
  const RunResult unconstrained = stripsearch({"-k1", "a.kestrel", "-k2", "b.kestrel"});
  EXPECT_EQ(unconstrained.status, 0);
  EXPECT_EQ(unconstrained.out,
            " Matched feature 0 in image 1 with feature 2 in image 2.\n"
            " Matched feature 1 in image 1 with feature 1 in image 2.\n"
            " --> Matched 2 features of 2 in image 1.\n");
}

// one.value has one value per record, which cuts the comparison to the first descriptor value:
// pair 0 1 falls from 1 + 0.25 to 1. The missing -RS2 file gives an error and status 1, but the
// distances are still written.
TEST_F(StripSearchProgram, TheOtherRegionFilesOnlySetTheDescriptorLength) {
  const std::vector<std::string> points = {"-k1", "a.kestrel", "-k2", "b.kestrel", "-d"};
  const RunResult two = stripsearch(points);
  EXPECT_EQ(two.out, "0 0 0.0625\n0 1 1.25\n0 2 0.015625\n1 0 1.5625\n1 1 0.25\n1 2 1.76562\n");
  std::vector<std::string> withOne = points;
  withOne.insert(withOne.end(), {"-RS1", "one.value", "-RS2", "missing.strip"});
  const RunResult one = stripsearch(withOne);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "ERROR in loadIpoints(): Couldn't open file 'missing.strip'!\n");
  EXPECT_EQ(one.out, "0 0 0.0625\n0 1 1\n0 2 0\n1 0 0.5625\n1 1 0\n1 2 1\n");
}

TEST_F(StripSearchProgram, UnusableStripsEndTheMutualModeWithAnError) {
  writeFile(dir.file("short.strip"), repeatedRegionFile(stripAdmittingAll(), 1));
  // Three records suit the three points of b.kestrel, so only the width of seven is wrong.
  writeFile(dir.file("box.strip"), repeatedRegionFile({0, 100, 0, 100, 0, 0, 0}, 3));
  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<ErrorCase> cases = {
      {"no image-1 strips",
       {"-S2", "b.strip", "-RS1", "a.strip"},
       "ERROR: the mutual search needs a search region file (-S1) for the points of 'a.kestrel'\n"},
      {"fewer strips than points",
       {"-S1", "short.strip", "-S2", "b.strip"},
       "ERROR: search region file 'short.strip' has 1 records, fewer than the 2 points of 'a.kestrel'\n"},
      {"seven values per strip",
       {"-S1", "a.strip", "-S2", "box.strip"},
       "ERROR: search region file 'box.strip' has 7 values per record, fewer than the 8 of a strip\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"});
    const RunResult r = stripsearch(args);
    EXPECT_EQ(r.status, 1);
    // Unusable strips must be reported before any match is written.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}
