/*
 * Checks the mutual descriptor search in which search boxes decide which pairs are compared at
 * all. The first tests call mutualSearches on points and regions built in memory; they must set
 * the shared vlen first, since the distances take their length from it. The later ones write point
 * and box files into a temporary directory, run the boxsearch program there, and compare exit
 * status, output and error text, mostly to the letter. Descriptors are small binary fractions, so
 * squared distances are exact and ties are true ties. The last two tests set the program against
 * mutualsearch and against itself with its files read in another order.
 */
#include "boxsearch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "matcher_files.h"
#include "matching.h"
#include "test_support.h"

using kestrel_test::boxAdmittingAll;
using kestrel_test::boxAdmittingNone;
using kestrel_test::kMatcherUsage;
using kestrel_test::makePoints;
using kestrel_test::makeRegions;
using kestrel_test::PointLine;
using kestrel_test::pointFile;
using kestrel_test::regionFile;
using kestrel_test::repeatedRegionFile;
using kestrel_test::run;
using kestrel_test::RunResult;
using kestrel_test::TempDir;
using kestrel_test::writeFile;

namespace {

// One in-memory search. Each point needs its own box at the same index, and each descriptor must
// hold exactly length values.
struct BoxCase {
  const char* name;
  int length;   // descriptor values every distance runs over
  std::vector<PointLine> pts1, pts2;
  // A box is given as low x, high x, low y, high y.
  std::vector<std::vector<double>> boxes1, boxes2;
  // One entry per image-1 point: the index of its image-2 partner, or -1 when it has none.
  std::vector<int> expected;
};

const std::vector<double> around10 = {0.0, 20.0, 0.0, 20.0};   // holds (10, 10) and (12, 12), not (50, 50)

}  // namespace

// A pair is compared when the box of either point admits the other point. What the boxes refuse
// must leave no trace, neither as nearest nor as second nearest.
TEST(BoxSearchMutualSearches, OnlyPairsInABoxAreCompared) {
  // In the first case the refused candidate is at squared distance 0.125^2 = 0.015625 and the
  // admitted one at 1, so index 1 wins only because of the box. In the third case both candidates
  // are at distance 1; were the refused one counted as second nearest, 1 against 0.7 x 1 would
  // fail and the result would be -1. In the last case point 1 is at 0.125^2 from the single
  // candidate and point 0 at 1, so point 0 goes unmatched.
  const std::vector<BoxCase> cases = {
      {"the nearest candidate lies outside every box",
       1,
       {{10, 10, 1, {0}}},
       {{50, 50, 1, {0.125}}, {12, 12, 1, {1}}},
       {around10},
       {boxAdmittingNone(), boxAdmittingNone()},
       {1}},
      {"the image-2 point's box alone admits the pair",
       1,
       {{10, 10, 1, {0}}},
       {{80, 80, 1, {1}}},
       {boxAdmittingNone()},
       {around10},
       {0}},
      {"a refused candidate takes no second-nearest place",
       1,
       {{10, 10, 1, {0}}},
       {{12, 12, 1, {1}}, {50, 50, 1, {-1}}},
       {around10},
       {boxAdmittingNone(), boxAdmittingNone()},
       {0}},
      {"no admitted candidate",
       1,
       {{10, 10, 1, {0}}},
       {{12, 12, 1, {1}}},
       {boxAdmittingNone()},
       {boxAdmittingNone()},
       {-1}},
      // Squared distances 100 and 70 = 0.7 x 100: the mutual test lets equality pass.
      {"best exactly 0.7 x second passes",
       3,
       {{10, 10, 1, {0, 0, 0}}},
       {{12, 12, 1, {6, 8, 0}}, {12, 12, 1, {5, 3, 6}}},
       {boxAdmittingAll()},
       {boxAdmittingAll(), boxAdmittingAll()},
       {1}},
      {"a nearest candidate taken by a closer point is lost",
       1,
       {{10, 10, 1, {0}}, {11, 11, 1, {0.875}}},
       {{12, 12, 1, {1}}},
       {boxAdmittingAll(), boxAdmittingAll()},
       {boxAdmittingAll()},
       {-1, 0}},
  };
  // The equality case means something only if this product is exactly 70 in floating point, so a
  // changed ratio or a rounding difference stops the test here.
  ASSERT_EQ(kMatchRatio * 100.0, 70.0);
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    // vlen counts one more than the number of descriptor values compared, so one value needs vlen
    // 2.
    vlen = static_cast<unsigned int>(c.length) + 1;
    std::ostringstream report;
    EXPECT_EQ(mutualSearches(makePoints(c.pts1), makePoints(c.pts2), makeRegions(c.boxes1), makeRegions(c.boxes2),
                             report),
              c.expected);
  }
}

TEST(BoxSearchMutualSearches, ReportsEachPairAndTheCount) {
  vlen = 2;
  std::ostringstream report;
  // The four squared distances are all 1 and the boxes admit every point, so only the 1 or -1
  // after the coordinates tells the candidates apart. Without that separation each point would see
  // two tied candidates and fail the ratio test.
  const auto matches = mutualSearches(makePoints({{10, 10, 1, {0}}, {10, 10, -1, {0}}}),
                                      makePoints({{12, 12, -1, {1}}, {12, 12, 1, {1}}}),
                                      makeRegions({around10, around10}), makeRegions({around10, around10}), report);
  EXPECT_EQ(matches, (std::vector<int>{1, 0}));
  EXPECT_EQ(report.str(),
            " Matched feature 0 in image 1 with feature 1 in image 2.\n"
            " Matched feature 1 in image 1 with feature 0 in image 2.\n"
            "Matched 2 points.\n");
}

// ---------------------------------------------------------------------------
// The program, end to end, on files written here.
// ---------------------------------------------------------------------------

namespace {

// Two image-1 and three image-2 points with 4-value descriptors, as long as
// the box records, so that the files may come in any order. Unconstrained,
// point 0 of image 1 is nearest to point 2 of image 2; its box [0, 2.5]^2
// holds only point 0 of image 2.
class BoxSearchProgram : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("a.kestrel"), pointFile({{1, 2, 1, {0, 0, 0, 0}}, {40, 40, 1, {1, 1, 0, 0}}}, 4));
    // From point 0 of image 1 the squared distances are 0.0625, 1.25 and 0.015625, so the
    // unconstrained choice is index 2. That point has x = 3, outside the limit of 2.5, which
    // leaves index 0.
    writeFile(dir.file("b.kestrel"),
              pointFile({{2, 2, 1, {0.25, 0, 0, 0}}, {41, 41, 1, {1, 0.5, 0, 0}}, {3, 1, 1, {0, 0.125, 0, 0}}}, 4));
    writeFile(dir.file("a.box"), regionFile({{0, 2.5, 0, 2.5}, {35, 45, 35, 45}}, 4));
    // These boxes admit nothing, so pairs can enter the mutual search only through the boxes of
    // image 1.
    writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingNone(), 3));
  }

  // The program runs inside the temporary directory, so tests pass bare file names and quoted
  // names in error messages stay predictable.
  RunResult boxsearch(const std::vector<std::string>& args) { return run("boxsearch", args, dir.path()); }

  TempDir dir;
};

}  // namespace

// Missing point files count as a usage error: status 1, with the usage on standard output and
// nothing on the error stream.
TEST_F(BoxSearchProgram, WithoutPointsWritesTheUsage) {
  const RunResult r = boxsearch({"-S1", "a.box", "-S2", "b.box", "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kMatcherUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(BoxSearchProgram, MutualModeMatchesWithinTheBoxes) {
  const RunResult r = boxsearch({"-S1", "a.box", "-S2", "b.box", "-k1", "a.kestrel", "-k2", "b.kestrel", "-s"});
  EXPECT_EQ(r.status, 0);
  // The text 52.5 is two numbers printed without a gap: 5, which is vlen for four descriptor
  // values, and 2.5, the upper bound in the first record of a.box.
  EXPECT_EQ(r.err, "Using symmetricConS matches, using descriptor length 52.5\n");
  EXPECT_EQ(r.out,
            " Matched feature 0 in image 1 with feature 0 in image 2.\n"
            " Matched feature 1 in image 1 with feature 1 in image 2.\n"
            "Matched 2 points.\n");
}

// Without -s the search is one-sided and the same box files change nothing: point 0 goes back to
// index 2, since 0.015625 is well below 0.7 x 0.0625.
TEST_F(BoxSearchProgram, DefaultModeIgnoresTheBoxes) {
  const RunResult r = boxsearch({"-k1", "a.kestrel", "-k2", "b.kestrel", "-S1", "a.box", "-S2", "b.box"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " Matched feature 0 in image 1 with feature 2 in image 2.\n"
            " Matched feature 1 in image 1 with feature 1 in image 2.\n"
            " --> Matched 2 features of 2 in image 1.\n");
  // The last distance is 1 + 0.875^2 = 1.765625, which the stream's six significant digits print
  // as 1.76562.
  const RunResult distances = boxsearch({"-k1", "a.kestrel", "-k2", "b.kestrel", "-d"});
  EXPECT_EQ(distances.status, 0);
  EXPECT_EQ(distances.out, "0 0 0.0625\n0 1 1.25\n0 2 0.015625\n1 0 1.5625\n1 1 0.25\n1 2 1.76562\n");
}

TEST_F(BoxSearchProgram, UnusableBoxesEndTheMutualModeWithAnError) {
  writeFile(dir.file("short.box"), repeatedRegionFile(boxAdmittingAll(), 2));
  // Two records are enough for the two points of a.kestrel, so the record count passes and the
  // width of three values is what fails.
  writeFile(dir.file("narrow.box"), repeatedRegionFile({0, 100, 0}, 2));
  // The file has a header but no records, so it opens normally and fails on the count instead.
  writeFile(dir.file("empty.box"), regionFile({}, 4));
  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // A file that cannot be opened gives two messages: one from the loader, then the one for a
  // region file that was never given, because the search is left without regions for that image.
  const std::vector<ErrorCase> cases = {
      {"no image-1 boxes",
       {"-S2", "b.box"},
       "ERROR: the mutual search needs a search region file (-S1) for the points of 'a.kestrel'\n"},
      {"no image-2 boxes",
       {"-S1", "a.box"},
       "ERROR: the mutual search needs a search region file (-S2) for the points of 'b.kestrel'\n"},
      {"a box file that cannot be opened",
       {"-S1", "missing.box", "-S2", "b.box"},
       "ERROR in loadIpoints(): Couldn't open file 'missing.box'!\n"
       "ERROR: the mutual search needs a search region file (-S1) for the points of 'a.kestrel'\n"},
      {"fewer boxes than points",
       {"-S1", "a.box", "-S2", "short.box"},
       "ERROR: search region file 'short.box' has 2 records, fewer than the 3 points of 'b.kestrel'\n"},
      {"no boxes at all",
       {"-S1", "empty.box", "-S2", "b.box"},
       "ERROR: search region file 'empty.box' has 0 records, fewer than the 2 points of 'a.kestrel'\n"},
      {"three values per box",
       {"-S1", "narrow.box", "-S2", "b.box"},
       "ERROR: search region file 'narrow.box' has 3 values per record, fewer than the 4 of a box\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"});
    const RunResult r = boxsearch(args);
    EXPECT_EQ(r.status, 1);
    // The regions are checked before any matching, so no partial report comes out.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The one-sided search does not need the boxes and still prints its matches, but the failed load
// turns the exit status to 1.
TEST_F(BoxSearchProgram, ABoxFileThatCannotBeOpenedFailsTheDefaultModeToo) {
  const RunResult r = boxsearch({"-k1", "a.kestrel", "-k2", "b.kestrel", "-S1", "missing.box"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR in loadIpoints(): Couldn't open file 'missing.box'!\n");
  EXPECT_NE(r.out.find(" --> Matched 2 features of 2 in image 1.\n"), std::string::npos);
}

// With boxes that admit everything, boxsearch must print exactly what mutualsearch prints for the
// same points.
TEST(BoxSearchProgramRun, BoxesAdmittingEveryPairMatchLikeTheMutualMatcher) {
  TempDir dir;
  std::vector<PointLine> pts1, pts2;
  kestrel_test::scatteredPoints(7, 40, 30, 4, pts1, pts2);
  writeFile(dir.file("a.kestrel"), pointFile(pts1, 4));
  writeFile(dir.file("b.kestrel"), pointFile(pts2, 4));
  writeFile(dir.file("a.box"), repeatedRegionFile(boxAdmittingAll(), pts1.size()));
  writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingAll(), pts2.size()));
  const RunResult plain = run("mutualsearch", {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"}, dir.path());
  const RunResult boxed =
      run("boxsearch", {"-S1", "a.box", "-S2", "b.box", "-k1", "a.kestrel", "-k2", "b.kestrel", "-s"}, dir.path());
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(boxed.status, 0);
  // Guards against two reports without a single match comparing equal.
  EXPECT_NE(plain.out.find(" Matched feature "), std::string::npos);
  EXPECT_EQ(boxed.out, plain.out);
  EXPECT_EQ(boxed.err, "Using symmetricConS matches, using descriptor length 51e+06\n");
}

// Point 1 of image 2 differs from point 0 only after the fourth value.
TEST(BoxSearchProgramRun, DistancesRunOverTheHeaderOfTheLastFileRead) {
  TempDir dir;
  writeFile(dir.file("a.kestrel"), pointFile({{1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0}}}, 8));
  // Over eight values the squared distances are 0.0625 and 0.0625 + 3^2 = 9.0625, a clear match
  // for index 0. Over the first four both are 0.0625, and the ratio test refuses a tie.
  writeFile(dir.file("b.kestrel"),
            pointFile({{1, 1, 1, {0.25, 0, 0, 0, 0, 0, 0, 0}}, {1, 1, 1, {0.25, 0, 0, 0, 3, 0, 0, 0}}}, 8));
  writeFile(dir.file("a.box"), repeatedRegionFile(boxAdmittingAll(), 1));
  writeFile(dir.file("b.box"), repeatedRegionFile(boxAdmittingAll(), 2));
  const std::vector<std::string> points = {"-k1", "a.kestrel", "-k2", "b.kestrel", "-s"};
  const std::vector<std::string> boxes = {"-S1", "a.box", "-S2", "b.box"};

  // The point files are read last, so their header of 8 sets the length; the message starts with 9
  // for that reason.
  std::vector<std::string> boxesFirst = boxes;
  boxesFirst.insert(boxesFirst.end(), points.begin(), points.end());
  const RunResult eight = run("boxsearch", boxesFirst, dir.path());
  EXPECT_EQ(eight.status, 0);
  EXPECT_EQ(eight.err, "Using symmetricConS matches, using descriptor length 91e+06\n");
  EXPECT_EQ(eight.out, " Matched feature 0 in image 1 with feature 0 in image 2.\nMatched 1 points.\n");

  // Now the box files come last, and their four values per record cut the distances to four
  // descriptor values.
  std::vector<std::string> boxesLast = points;
  boxesLast.insert(boxesLast.end(), boxes.begin(), boxes.end());
  const RunResult four = run("boxsearch", boxesLast, dir.path());
  EXPECT_EQ(four.status, 0);
  EXPECT_EQ(four.err, "Using symmetricConS matches, using descriptor length 51e+06\n");
  EXPECT_EQ(four.out, "Matched 0 points.\n");   // over four values the two candidates tie
}
