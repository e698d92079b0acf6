/*
 * Checks point matching under a fundamental matrix, from reading the matrix file to running the
 * epipolarsearch program. epipolarLine() turns a point of image 1 into three line coefficients,
 * withinEpipolarBand() tests a candidate of image 2 against them, and the searches consider only
 * candidates that pass. Tests that call the searches directly set the shared variable vlen
 * beforehand. The program tests run on small point files whose distances can be worked out by
 * hand, and the last one on points that kestrel detects in two drawn pictures.
 */
#include "epipolarsearch.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ipointfile.h"
#include "point_io.h"
#include "matcher_files.h"
#include "matching.h"
#include "test_support.h"

using kestrel::Ipoint;
using kestrel_test::kMatcherUsage;
using kestrel_test::makePoint;
using kestrel_test::makePoints;
using kestrel_test::PointLine;
using kestrel_test::pointFile;
using kestrel_test::run;
using kestrel_test::RunResult;
using kestrel_test::TempDir;
using kestrel_test::writeFile;

namespace {

using Matrix = std::array<double, kMatrixValues>;

// Pure horizontal translation: the residual of q against p is y - y'.
const Matrix kHorizontal = {0, 0, 0, 0, 0, -1, 0, 1, 0};

// The values of kHorizontal row by row, in the order in which the reader fills the array.
const std::string kHorizontalFile = "0 0 0\n0 0 -1\n0 1 0\n";

}  // namespace

TEST(EpipolarSearchReadFundamentalMatrix, ReadsNineNumbersOrLeavesTheMatrixAlone) {
  struct FileCase {
    const char* name;
    std::string text;
    bool read;
    Matrix expected;
  };
  // The file name and the closing "'!" are appended for each case.
  const std::string shortMessage = "ERROR in readingFundamentalMatrix:Couldn't read nine numbers from file '";
  // No case file contains -7, so even one value stored before a failed read would show.
  const Matrix untouched = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
  const std::vector<FileCase> cases = {
      {"three rows", kHorizontalFile, true, kHorizontal},
      {"one line, more after the ninth number", "1 2 3 4 5 6 7 8 9.5 10 junk", true, {1, 2, 3, 4, 5, 6, 7, 8, 9.5}},
      {"numbers across lines in any arrangement", "1e-3\n\n2 3 4\n5\t6 7 8 -9\n", true,
       {1e-3, 2, 3, 4, 5, 6, 7, 8, -9}},
      {"eight numbers", "1 2 3 4 5 6 7 8\n", false, untouched},
      {"a word among the numbers", "1 2 3 4 x 6 7 8 9\n", false, untouched},
      {"empty", "", false, untouched},
  };
  TempDir dir;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("F"), c.text);
    Matrix F = untouched;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readFundamentalMatrix(dir.file("F"), F.data()), c.read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.read ? "" : shortMessage + dir.file("F") + "'!\n");
    // This also holds for the failing cases: the caller's matrix must change either completely or
    // not at all, because the program goes on with the one it had.
    EXPECT_EQ(F, c.expected);
  }
  Matrix F = untouched;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(readFundamentalMatrix(dir.file("missing"), F.data()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR in readingFundamentalMatrix:Couldn't open file '" + dir.file("missing") + "'!\n");
  EXPECT_EQ(F, untouched);
}

TEST(EpipolarSearchBand, ResidualWithinHalfAUnitAdmits) {
  const Ipoint p = makePoint({7, 10, 1, {}});
  double line[3];
  // The line is the matrix times (x, y, 1). For (7, 10) the second row gives -1 and the third
  // gives 10, so a candidate at row y' has the residual 10 - y'.
  epipolarLine(kHorizontal.data(), p, line);
  EXPECT_EQ(line[0], 0.0);
  EXPECT_EQ(line[1], -1.0);
  EXPECT_EQ(line[2], 10.0);
  struct BandCase {
    const char* name;
    double x, y;
    bool admitted;
  };
  // Both ends belong to the band. nextafter() yields the neighbouring double, so the limit is
  // checked to the last bit. The x coefficient is 0, which is why column 700 is as good as column
  // 7.
  const std::vector<BandCase> cases = {
      {"same row", 7, 10, true},
      {"same row, far along it", 700, 10, true},
      {"residual -0.5", 7, 10.5, true},
      {"residual 0.5", 7, 9.5, true},
      {"residual just below -0.5", 7, std::nextafter(10.5, 11.0), false},
      {"residual just above 0.5", 7, std::nextafter(9.5, 9.0), false},
      {"a row away", 7, 11, false},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withinEpipolarBand(line, makePoint({c.x, c.y, 1, {}})), c.admitted);
  }
}

TEST(EpipolarSearchBand, SumsInTheGivenOrder) {
  // (1e16 + 1) + 1 rounds to 1e16 twice; 1e16 + (1 + 1) would not.
  const Matrix F = {1e16, 1, 1, 0, 0, 1, 0, 0, -1e16};
  double line[3];
  epipolarLine(F.data(), makePoint({1, 1, 1, {}}), line);
  EXPECT_EQ(line[0], 1e16);
  EXPECT_EQ(line[1], 1.0);
  EXPECT_EQ(line[2], -1e16);
  // ((0.75 x 1) + (1 x 1e16)) + -1e16 = 0; 0.75 + (1e16 + -1e16) would be 0.75.
  const double across[3] = {1, 1e16, -1e16};
  EXPECT_TRUE(withinEpipolarBand(across, makePoint({0.75, 1, 1, {}})));
  // A comparison with NaN is false, so the test has to be written such that a false comparison
  // rejects the candidate.
  const double undefined[3] = {std::nan(""), 0, 0};
  EXPECT_FALSE(withinEpipolarBand(undefined, makePoint({1, 1, 1, {}})));
}

TEST(EpipolarSearchFindMatch, OnlyCandidatesInTheBandCount) {
  // One more than the three descriptor values that the points below carry.
  vlen = 4;
  const Ipoint p = makePoint({0, 10, 1, {0, 0, 0}});
  double line[3];
  epipolarLine(kHorizontal.data(), p, line);
  struct FindCase {
    const char* name;
    std::vector<PointLine> candidates;
    int expected;
  };
  // In the first case candidate 0 has squared distance 1/64 but residual -1, so candidate 1 wins.
  // In the second, two equal distances would fail the ratio test if the candidate at row 12
  // counted. In the fourth the squares are 36 + 64 = 100 and 25 + 9 + 36 = 70. The result -1 means
  // no match.
  const std::vector<FindCase> cases = {
      {"the nearest candidate lies off the band",
       {{0, 11, 1, {0.125, 0, 0}}, {0, 10.25, 1, {1, 0, 0}}}, 1},
      {"a candidate off the band takes no second place",
       {{0, 10.25, 1, {1, 0, 0}}, {0, 12, 1, {1, 0, 0}}}, 0},
      {"a candidate of the other sign is skipped",
       {{0, 10, -1, {0, 0, 0}}, {0, 10, 1, {1, 0, 0}}}, 1},
      {"70 against 100 fails the strict ratio test",
       {{0, 10, 1, {6, 8, 0}}, {0, 10, 1, {5, 3, 6}}}, -1},
      {"no candidate in the band", {{0, 20, 1, {0, 0, 0}}}, -1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findMatch(p, makePoints(c.candidates), line), c.expected);
  }
}

TEST(EpipolarSearchFindMatches, ZeroMatrixMatchesLikeTheUnconstrainedSearch) {
  std::vector<PointLine> lines1, lines2;
  kestrel_test::scatteredPoints(5, 40, 30, 4, lines1, lines2);
  vlen = 5;
  const auto pts1 = makePoints(lines1);
  const auto pts2 = makePoints(lines2);
  // With a zero matrix the line is 0, 0, 0 and the residual of every finite point is 0, so the
  // band admits all candidates and both searches must agree.
  Matrix zero = {};
  std::ostringstream epipolar, plain;
  EXPECT_EQ(findMatches(pts1, pts2, false, zero.data(), epipolar), findMatches(pts1, pts2, plain));
  EXPECT_EQ(epipolar.str(), plain.str());
  // Guards against two reports that agree only because neither has a match.
  EXPECT_NE(plain.str().find(" Matched feature "), std::string::npos);
}

TEST(EpipolarSearchMutualSearches, AmbiguityTestUsesTheRatio08) {
  // The borderline case below needs the product to be exactly 80; a rounding error in it would
  // decide the case instead of the comparison.
  ASSERT_EQ(kEpipolarRatio * 100.0, 80.0);
  struct MutualCase {
    const char* name;
    std::vector<PointLine> pts1, pts2;
    std::vector<int> expected;
  };
  // The squared distances are 64 + 16 = 80 and 81, each against 36 + 64 = 100, and 80 is just not
  // above the limit. In the third case each point sees a single candidate, with residual 0.5 or
  // -0.5, so there is no second distance to compare with. In the last, the candidate is 16 away
  // from point 0 but 1 away from point 1, and it goes to point 1.
  const std::vector<MutualCase> cases = {
      {"80 against 100 keeps its partner",
       {{0, 10, 1, {0, 0, 0}}}, {{0, 10, 1, {8, 4, 0}}, {0, 10, 1, {6, 8, 0}}}, {0}},
      {"81 against 100 loses it",
       {{0, 10, 1, {0, 0, 0}}}, {{0, 10, 1, {9, 0, 0}}, {0, 10, 1, {6, 8, 0}}}, {-1}},
      {"the only candidates in each other's band are matched, however far",
       {{0, 10, 1, {0, 0, 0}}, {0, 30, 1, {0, 0, 0}}}, {{9, 30.5, 1, {50, 0, 0}}, {9, 9.5, 1, {40, 0, 0}}}, {1, 0}},
      {"a nearest candidate taken by a closer point is lost",
       {{0, 10, 1, {0, 0, 0}}, {0, 10, 1, {3, 0, 0}}}, {{5, 10, 1, {4, 0, 0}}}, {-1, 0}},
  };
  vlen = 4;
  for (const MutualCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix F = kHorizontal;
    std::ostringstream report, messages;
    EXPECT_EQ(mutualSearches(makePoints(c.pts1), makePoints(c.pts2), true, F.data(), report, messages), c.expected);
    EXPECT_EQ(messages.str(), "Computing Initial Matches......\nKilling ambigouus matches......\nPruning for symmetricity......\n");
  }
}

// ---------------------------------------------------------------------------
// The program, end to end, on files written here.
// ---------------------------------------------------------------------------

namespace {

const std::string kMutualPhases =
    "Computing Initial Matches......\nKilling ambigouus matches......\nPruning for symmetricity......\n";

// Image-1 point 0 (row 10) is nearest to image-2 point 1 (row 20) but has
// only image-2 point 0 (row 10.4) in its band; image-1 point 1 (row 20)
// has only image-2 point 1.
class EpipolarSearchProgram : public ::testing::Test {
protected:
  // The squared distances are 0.25 and 0.015625 for point 0, and 1.25 and 1.765625 for point 1.
  // Without the band, point 0 prefers the second candidate; with it, row 10.4 is 0.4 away and
  // admitted while row 20 is not.
  void SetUp() override {
    writeFile(dir.file("a.kestrel"), pointFile({{3, 10, 1, {0, 0}}, {3, 20, 1, {1, 1}}}, 2));
    writeFile(dir.file("b.kestrel"), pointFile({{9, 10.4, 1, {0.5, 0}}, {9, 20, 1, {0.125, 0}}}, 2));
    writeFile(dir.file("horizontal.F"), kHorizontalFile);
    writeFile(dir.file("short.F"), "0 0 0\n0 0 -1\n0 1\n");
  }

  // Puts the two point files in front, so a case lists only its own options. The bare names work
  // because the program runs in dir.
  RunResult epipolarsearch(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-k1", "a.kestrel", "-k2", "b.kestrel"};
    all.insert(all.end(), args.begin(), args.end());
    return run("epipolarsearch", all, dir.path());
  }

  TempDir dir;
};

}  // namespace

TEST_F(EpipolarSearchProgram, WithoutPointsWritesItsUsage) {
  // The second point file is missing, which must lead to the usage text although the matrix is
  // given.
  const RunResult r = run("epipolarsearch", {"-F", "horizontal.F", "-k1", "a.kestrel"}, dir.path());
  EXPECT_EQ(r.status, 1);
  std::string usage = kMatcherUsage;
  const std::string plainLine = "-o out.pgm\n";
  // The text differs from the matcher's in this one line. If that line ever changes, find()
  // returns npos and replace() throws, so the mismatch is noticed here.
  usage.replace(usage.find(plainLine), plainLine.size(), "-o out.pgm [-F fundamentalMatrixFilename]\n");
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
}

TEST_F(EpipolarSearchProgram, EveryModeWithAMatrix) {
  struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err, out;
  };
  const std::string both =
      " Matched feature 0 in image 1 with feature 0 in image 2.\n"
      " Matched feature 1 in image 1 with feature 1 in image 2.\n";
  // Without the band both image-2 points are nearest to point 0, which keeps point 1 of image 2.
  // Point 1 of image 1 prefers point 0 of image 2, but that choice is not returned, so one pair
  // remains.
  const std::string unconstrainedMutual =
      " Matched feature 0 in image 1 with feature 1 in image 2.\nMatched 1 points.\n";
  const std::string mutualHeader = "Using symmetric Dense matches, descriptor length 3\n" + kMutualPhases;
  // A matrix that cannot be read does not stop the search: it runs with the last good matrix, or
  // with none, and the failure shows in the message and in status 1. The distance 1.765625 appears
  // as 1.76562 because six significant digits are printed.
  const std::vector<ModeCase> cases = {
      {"mutual", {"-F", "horizontal.F", "-s"}, 0, mutualHeader, both + "Matched 2 points.\n"},
      {"one-sided", {"-F", "horizontal.F"}, 0, "", both + " --> Matched 2 features of 2 in image 1.\n"},
      {"distances ignore the matrix", {"-d", "-F", "horizontal.F"}, 0, "",
       "0 0 0.25\n0 1 0.015625\n1 0 1.25\n1 1 1.76562\n"},
      {"no matrix: every pair admitted", {"-s"}, 0, mutualHeader, unconstrainedMutual},
      {"a matrix file that cannot be opened", {"-F", "missing.F", "-s"}, 1,
       "ERROR in readingFundamentalMatrix:Couldn't open file 'missing.F'!\n" + mutualHeader, unconstrainedMutual},
      {"a matrix file of eight numbers", {"-F", "short.F", "-s"}, 1,
       "ERROR in readingFundamentalMatrix:Couldn't read nine numbers from file 'short.F'!\n" + mutualHeader,
       unconstrainedMutual},
      {"a failed second read keeps the first matrix", {"-F", "horizontal.F", "-F", "short.F", "-s"}, 1,
       "ERROR in readingFundamentalMatrix:Couldn't read nine numbers from file 'short.F'!\n" + mutualHeader,
       both + "Matched 2 points.\n"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = epipolarsearch(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// ---------------------------------------------------------------------------
// Real detection: a drawn scene and its copy shifted along the rows.
// ---------------------------------------------------------------------------

namespace {

// Grey scene of bright and dark Gaussian spots, moved `shift` columns right.
std::string spotScene(int width, int height, int shift) {
  // The fixed start value gives every call the same spots, so two scenes of equal size differ only
  // by the shift. Dividing by the modulus 2^31 yields numbers from 0 up to but not including 1.
  unsigned long long state = 12345;
  auto next = [&state]() {
    state = (state * 1103515245ULL + 12345ULL) % 2147483648ULL;
    return static_cast<double>(state) / 2147483648.0;
  };
  struct Spot {
    double x, y, radius, value;
  };
  std::vector<Spot> spots;
  for (int k = 0; k < 40; ++k) {
    // The draws stand in separate statements because their order determines the scene. Centres
    // stay 10 pixels away from the edges of the unshifted picture.
    const double x = 10 + next() * (width - 20);
    const double y = 10 + next() * (height - 20);
    const double radius = 1.5 + next() * 4;
    spots.push_back({x, y, radius, next() < 0.5 ? 255.0 : 0.0});
  }
  std::vector<unsigned char> pixels;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      double value = 128.0;
      for (const Spot& s : spots) {
        // Subtracting the shift from the column moves a spot centred at x to column x + shift.
        const double dx = (column - shift) - s.x, dy = row - s.y;
        value += (s.value - 128.0) * std::exp(-(dx * dx + dy * dy) / (2 * s.radius * s.radius));
      }
      // Adding 0.5 makes the cast round instead of truncate. Overlapping spots can leave the range
      // 0 to 255, and converting such a value to unsigned char would be undefined, so it is
      // clamped first.
      pixels.push_back(static_cast<unsigned char>(std::fmin(255.0, std::fmax(0.0, value + 0.5))));
    }
  }
  return kestrel_test::pgm(width, height, pixels);
}

std::vector<std::pair<int, int>> reportedPairs(const std::string& out) {
  std::vector<std::pair<int, int>> pairs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int i = 0, j = 0;
    // Both numbers must be converted, which passes over the closing "Matched ... points." line,
    // where the text after "Matched" already differs.
    if (std::sscanf(line.c_str(), " Matched feature %d in image 1 with feature %d", &i, &j) == 2) pairs.push_back({i, j});
  }
  return pairs;
}

}  // namespace

TEST(EpipolarSearchProgramRun, ShiftedSceneKeepsOnlyPairsWithinTheBand) {
  TempDir dir;
  writeFile(dir.file("left.pgm"), spotScene(160, 120, 0));
  writeFile(dir.file("right.pgm"), spotScene(160, 120, 3));
  ASSERT_EQ(run("kestrel", {"-i", "left.pgm", "-o", "left.kestrel", "-q"}, dir.path()).status, 0);
  ASSERT_EQ(run("kestrel", {"-i", "right.pgm", "-o", "right.kestrel", "-q"}, dir.path()).status, 0);
  // The report gives only indices, so the coordinates are loaded from the same files the program
  // reads.
  std::vector<Ipoint> left, right;
  ASSERT_TRUE(loadIpoints(dir.file("left.kestrel"), left));
  ASSERT_TRUE(loadIpoints(dir.file("right.kestrel"), right));

  // The same rows, and rows 10 lower, where the scene has no partners.
  struct BandCase {
    const char* name;
    std::string file;
    double rowOffset;
    std::size_t fewestPairs;
  };
  // The last matrix value is added to the line's constant: with 10 the residual is y + 10 - y',
  // and rowOffset repeats that amount for the check below. Chance pairs are allowed there, hence a
  // minimum of 0, but they too must lie in the band. The minimum of 10 keeps the first case from
  // passing on an empty report.
  const std::vector<BandCase> cases = {
      {"same rows", "0 0 0 0 0 -1 0 1 0", 0.0, 10},
      {"rows 10 lower", "0 0 0 0 0 -1 0 1 10", 10.0, 0},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("band.F"), c.file);
    const RunResult r =
        run("epipolarsearch", {"-k1", "left.kestrel", "-k2", "right.kestrel", "-F", "band.F", "-s"}, dir.path());
    ASSERT_EQ(r.status, 0);
    const auto pairs = reportedPairs(r.out);
    EXPECT_GE(pairs.size(), c.fewestPairs);
    for (const auto& [i, j] : pairs) {
      // The indices come from parsed text, so they are checked before they are used.
      ASSERT_LT(static_cast<std::size_t>(i), left.size());
      ASSERT_LT(static_cast<std::size_t>(j), right.size());
      // The offset is added to the left row first, as the line's constant is, so that rounding
      // agrees with the program for pairs at the very edge of the band.
      EXPECT_LE(std::fabs((left[i].y + c.rowOffset) - right[j].y), 0.5) << i << " " << j;
    }
  }
}
