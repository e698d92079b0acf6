/*
 * Exercises the matcher from the scalar squared distance up to a whole run: nearest and
 * second-nearest bookkeeping, the ratio test, the mutual tables, the drawn picture, option parsing
 * and the order of a program's hooks. The first tests pin small worked cases by hand; the later
 * ones take a plain pair-by-pair loop as the reference and demand the same results from the block
 * kernels and bulk updates. Descriptor length is shared global state, vlen, so a test has to set
 * it through useDescriptorLength before it calls code that reads it, and it stays set afterwards.
 * Random inputs come from generators with fixed seeds, which makes a failing round repeatable.
 */
#include "matching.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

using kestrel::Image;
using kestrel::Ipoint;

namespace {

// Every distance of the module runs over vlen - 1 values.
void useDescriptorLength(unsigned int values) { vlen = values + 1; }

// A point with up to three descriptor values; a distance reads only the
// first descriptorLength() of them.
struct PointFields {
  // Points are paired on equality of this value, so it decides which candidates a point may meet.
  int laplace;
  // A shorter initializer leaves the remaining values 0.0, so {} stands for a descriptor of zeros.
  std::array<double, 3> values;
  // The position matters to the picture tests alone; the defaults let distance cases leave it out.
  double x = 0.0;
  double y = 0.0;
};

// Allocates three values whatever vlen says, so a test may set a descriptor length from 0 to 3
// without a distance reading past the array.
Ipoint point(const PointFields& fields) {
  Ipoint p;
  p.x = fields.x;
  p.y = fields.y;
  p.laplace = fields.laplace;
  p.ivec = std::make_unique<double[]>(fields.values.size());
  for (std::size_t k = 0; k < fields.values.size(); ++k) p.ivec[k] = fields.values[k];
  return p;
}

// Keeps the order of the list, so the indices a test expects are positions in its initializer.
std::vector<Ipoint> points(const std::vector<PointFields>& fieldList) {
  std::vector<Ipoint> result;
  for (const PointFields& s : fieldList) result.push_back(point(s));
  return result;
}

using Pixel = std::pair<int, int>;   // (column, row)

// A picture filled with 0.5, so that inked pixels (1.0) stand out.
std::unique_ptr<Image> greyPicture(int width, int height) {
  // 0.5 must be written explicitly, since inked() reports a failure for each pixel that is neither
  // 0.5 nor ink.
  auto picture = std::make_unique<Image>(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture->setPix(x, y, 0.5);
  return picture;
}

// The inked pixels; every other pixel must still hold 0.5.
std::set<Pixel> inked(Image& picture) {
  // Collects into a set, so a pixel's place in the scan doesn't matter when results are compared.
  // A stray value is reported with EXPECT, because ASSERT can't be used in a function that returns
  // a value; the scan then goes on and names the other stray pixels too.
  std::set<Pixel> result;
  for (int y = 0; y < picture.getHeight(); ++y)
    for (int x = 0; x < picture.getWidth(); ++x) {
      // Exact comparison works here: 0.5 has an exact double form and is read back as it was set.
      const double v = *picture.getPix(x, y);
      if (v == kInk) result.insert({x, y});
      else EXPECT_EQ(v, 0.5) << "pixel " << x << "," << y;
    }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(DistSquare, AddsTermsInIndexOrder) {
  // 1e16 + 1 rounds back to 1e16, so the order of the additions shows.
  const double a[] = {1e8, 1.0, 1.0};
  // With b all zeros the differences are a's own values, so the terms are 1e16, 1 and 1.
  const double b[] = {0.0, 0.0, 0.0};
  // Doubles near 1e16 are 2 apart. Adding 1 twice is rounded away twice and leaves 1e16, while
  // adding 1 + 1 = 2 at once gives 1e16 + 2. A sum that regroups its terms, as a careless vector
  // version would, therefore fails.
  const double inOrder = (1e16 + 1.0) + 1.0;
  ASSERT_NE(inOrder, 1e16 + (1.0 + 1.0));
  EXPECT_EQ(distSquare(a, b, 3), inOrder);
  // With no values to read the sum is empty and the distance 0, the case of vlen 1.
  EXPECT_EQ(distSquare(a, b, 0), 0.0);
  EXPECT_EQ(distSquare(b, a, 2), 1e16);   // only the first n values
}

// The terms are about 0.4, 0.3 and 0.2 against a bound of 0.5. After the first the sum is 0.4 and
// goes on; after the second it is 0.7 and stops, so the third is never added. The caller gets that
// partial sum, which tells it that the bound was passed but not the true distance.
TEST(DistSquare, BoundedStopsOnceTheSumExceedsTheBound) {
  const double a[] = {std::sqrt(0.4), std::sqrt(0.3), std::sqrt(0.2)};
  const double b[] = {0.0, 0.0, 0.0};
  // The squares of rounded roots need not equal 0.4, 0.3 and 0.2, so the exact expectations are
  // built from the same products the function forms.
  const double t0 = a[0] * a[0], t1 = a[1] * a[1], t2 = a[2] * a[2];
  const double bound = 0.5;
  const double partial = distSquare(a, b, 3, &bound);
  EXPECT_EQ(partial, t0 + t1);
  EXPECT_NEAR(partial, 0.7, 1e-15);
  // Without a bound the same input gives all three terms, added from the left.
  EXPECT_EQ(distSquare(a, b, 3), (t0 + t1) + t2);
}

TEST(DistSquare, BoundedGivesTheFullSumWhenItDoesNotExceedTheBound) {
  const double a[] = {1.0, 2.0, 2.0};
  const double b[] = {0.0, 0.0, 0.0};
  // The terms 1, 4 and 4 add up to exactly the bound. Equality doesn't count as exceeding it, so
  // the result is complete.
  const double exact = 9.0;
  EXPECT_EQ(distSquare(a, b, 3, &exact), 9.0);
  const double reachedAfterTwo = 5.0;   // equal to the running sum: go on
  EXPECT_EQ(distSquare(a, b, 3, &reachedAfterTwo), 9.0);
  // A comparison with NaN is false, so the sum doesn't pass as being within the bound, even before
  // the first term. The result 0.0 shows that not even the first term, 1.0, was added.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(distSquare(a, b, 3, &nan), 0.0);
}

// ---------------------------------------------------------------------------

TEST(Nearest, FirstCandidateKeepsATieAndTheTieBecomesSecond) {
  // Candidate 3 takes the lead with 2.0. Candidate 5 has the same distance, isn't strictly nearer
  // and so becomes the second; 4.0 from candidate 6 changes nothing. The tie has to show up in
  // second, because best equal to second is what makes the ratio test reject an ambiguous point.
  Nearest nearest;
  nearest.offer(3, 2.0);
  nearest.offer(5, 2.0);
  nearest.offer(6, 4.0);
  EXPECT_EQ(nearest.index, 3);
  EXPECT_EQ(nearest.best, 2.0);
  EXPECT_EQ(nearest.second, 2.0);
  // A new nearest pushes the old best down: 1.0 takes the lead and 2.0 moves to second.
  nearest.offer(7, 1.0);
  EXPECT_EQ(nearest.index, 7);
  EXPECT_EQ(nearest.second, 2.0);
}

// One call of findMatch. The expected value is a position in candidates, or -1 for no match.
struct FindMatchCase {
  const char* name;
  unsigned int length;   // descriptor values every distance runs over
  PointFields p;
  std::vector<PointFields> candidates;
  int expected;
};

// A match needs best strictly below 0.7 times second. In "clear nearest" the squared distances are
// 9, 0.25 and 4, and 0.25 is below 2.8, so candidate 1 wins. A tie at zero fails because 0 is not
// below 0. A lone candidate of the right sign has no rival to be compared with and is accepted
// even at distance 1e12. The last two distance cases straddle the limit: 70 against 100 is
// rejected, 69 = 64 + 4 + 1 is accepted.
TEST(FindMatch, CasesOfTheRatioTest) {
  // Squared distances 70 = 25 + 9 + 36 and 100 = 36 + 64 are exact, and
  // 0.7 x 100 rounds to exactly 70.
  const std::vector<FindMatchCase> kFindMatchCases = {
      {"clear nearest", 1, {1, {0.0}}, {{1, {3.0}}, {1, {0.5}}, {1, {2.0}}}, 1},
      {"tie at the smallest distance", 1, {1, {0.0}}, {{1, {1.0}}, {1, {-1.0}}, {1, {5.0}}}, -1},
      {"tie at distance zero", 1, {1, {0.0}}, {{1, {0.0}}, {1, {0.0}}}, -1},
      {"only candidate of its sign, far away", 1, {1, {0.0}}, {{-1, {0.0}}, {1, {1e6}}, {-1, {0.1}}}, 1},
      {"no candidate of its sign", 1, {-1, {0.0}}, {{1, {0.0}}, {1, {1.0}}}, -1},
      {"no candidates", 1, {1, {0.0}}, {}, -1},
      {"best exactly 0.7 x second", 3, {1, {0, 0, 0}}, {{1, {6, 8, 0}}, {1, {5, 3, 6}}}, -1},
      {"best just below 0.7 x second", 3, {1, {0, 0, 0}}, {{1, {6, 8, 0}}, {1, {8, 2, 1}}}, 1},
      {"vlen 1, two candidates", 0, {1, {}}, {{1, {}}, {1, {}}}, -1},
      {"vlen 1, one candidate", 0, {1, {}}, {{-1, {}}, {1, {}}}, 1},
      {"values past the descriptor length are ignored", 2, {1, {0, 0, 100}}, {{1, {5, 5, 100}}, {1, {0, 0, 0}}}, 1},
  };
  // The two boundary cases test the boundary only while this product is exactly 70. A changed
  // ratio stops the test here instead of leaving cases that no longer sit on the limit.
  ASSERT_EQ(kMatchRatio * 100.0, 70.0);
  for (const FindMatchCase& c : kFindMatchCases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the length is global and the previous case's value would
    // otherwise remain.
    useDescriptorLength(c.length);
    const Ipoint p = point(c.p);
    EXPECT_EQ(findMatch(p, points(c.candidates)), c.expected);
  }
}

TEST(FindMatches, ReportsEachMatchAndTheCount) {
  // Point 0 sees 16, 1 and 36, and 1 is below 0.7 x 16. Point 1 sees 1, 16 and 1, a tie, and gets
  // -1. Point 2 sees about 8.41, 0.01 and 24.01 and also takes candidate 1: a one-sided search
  // lets several image-1 points share an image-2 point.
  useDescriptorLength(1);
  // Points 0 and 2 both choose candidate 1; point 1 is ambiguous.
  const auto pts1 = points({{1, {0.0}}, {1, {5.0}}, {1, {1.1}}});
  const auto pts2 = points({{1, {4.0}}, {1, {1.0}}, {1, {6.0}}});
  std::ostringstream report;
  EXPECT_EQ(findMatches(pts1, pts2, report), (std::vector<int>{1, -1, 1}));
  EXPECT_EQ(report.str(),
            " Matched feature 0 in image 1 with feature 1 in image 2.\n"
            " Matched feature 2 in image 1 with feature 1 in image 2.\n"
            " --> Matched 2 features of 3 in image 1.\n");
}

TEST(FindMatches, EmptyImage2SetGivesOnlyTheSummary) {
  useDescriptorLength(1);
  std::ostringstream report;
  // The result still has one entry per image-1 point, so callers can index it by point even when
  // there was nothing to match.
  EXPECT_EQ(findMatches(points({{1, {0.0}}, {-1, {0.0}}}), {}, report), (std::vector<int>{-1, -1}));
  EXPECT_EQ(report.str(), " --> Matched 0 features of 2 in image 1.\n");
}

TEST(PrintAllDistances, ListsEveryPairImage1OuterWhateverTheSign) {
  useDescriptorLength(1);
  std::ostringstream report;
  // Signs are ignored here, unlike in matching. The numbers use the stream's six significant
  // digits: (3 - 0.001) squared is 8.994001 and prints as 8.994, and 1000 squared prints as 1e+06
  // while 994009 fits as it is.
  printAllDistances(points({{1, {0.0}}, {-1, {3.0}}}), points({{1, {0.5}}, {-1, {1000.0}}, {1, {0.001}}}), report);
  EXPECT_EQ(report.str(),
            "0 0 0.25\n"
            "0 1 1e+06\n"
            "0 2 1e-06\n"
            "1 0 6.25\n"
            "1 1 994009\n"
            "1 2 8.994\n");
}

// No pairs means no output at all; in contrast to findMatches there is no summary line.
TEST(PrintAllDistances, EitherSetEmptyWritesNothing) {
  useDescriptorLength(1);
  std::ostringstream report;
  printAllDistances({}, points({{1, {0.0}}}), report);
  printAllDistances(points({{1, {0.0}}}), {}, report);
  EXPECT_EQ(report.str(), "");
}

// ---------------------------------------------------------------------------

TEST(NearestTables, UpdateFeedsBothSidesWithTheSameDistance) {
  // Each update is offered to the row of its image-1 point and to the row of its image-2 point.
  // Image-2 point 1 first gets 3.0 from point 0, then 2.0 from point 1, which leaves best 2.0 and
  // second 3.0. Rows that met one candidate keep kNoCandidate as their second.
  NearestTables tables(2, 2);
  tables.update(0, 1, 3.0);
  tables.update(1, 1, 2.0);
  tables.update(0, 0, 4.0);
  EXPECT_EQ(tables.nearest1, (std::vector<int>{1, 1}));
  EXPECT_EQ(tables.best1, (std::vector<double>{3.0, 2.0}));
  EXPECT_EQ(tables.second1, (std::vector<double>{4.0, kNoCandidate}));
  EXPECT_EQ(tables.nearest2, (std::vector<int>{0, 1}));
  EXPECT_EQ(tables.best2, (std::vector<double>{4.0, 2.0}));
  EXPECT_EQ(tables.second2, (std::vector<double>{kNoCandidate, 3.0}));
}

TEST(NearestTables, PruneThenKeepMutualLeavesOnlyPairsThatChoseEachOther) {
  // The tables are filled by hand so that prune and keepMutual are tested apart from the updates.
  NearestTables tables(3, 2);
  tables.nearest1 = {0, 1, 1};
  tables.best1 = {1.0, 1.0, 5.0};
  tables.second1 = {2.0, 2.0, 6.0};   // point 2 is ambiguous
  tables.nearest2 = {0, 2};            // image-2 point 1 chose point 2, not 1
  tables.best2 = {1.0, 1.0};
  tables.second2 = {2.0, 2.0};
  // The predicate answers true for an entry to drop. Point 2 has 5.0 > 0.7 x 6.0 = 4.2 and is
  // dropped; the others have 1.0 against 1.4 and stay.
  tables.prune([](double best, double second) { return best > 0.7 * second; });
  EXPECT_EQ(tables.nearest1, (std::vector<int>{0, 1, -1}));
  // Pruning judges each side by its own distances: image-2 point 1 still names point 2, although
  // point 2's own choice is gone.
  EXPECT_EQ(tables.nearest2, (std::vector<int>{0, 2}));
  std::ostringstream report;
  // Must come after prune, because it compares the choices that are left. Points 0 and 0 name each
  // other. Point 1 names image-2 point 1, which names point 2, so point 1 is cleared to -1. The
  // tables' nearest1 is updated along with the returned result.
  const kestrel::MatchResult result = tables.keepMutual();
  reportMutual(result, report);
  EXPECT_EQ(result.partner, (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(tables.nearest1, result.partner);
  EXPECT_EQ(report.str(), " Matched feature 0 in image 1 with feature 0 in image 2.\nMatched 1 points.\n");
}

// ---------------------------------------------------------------------------

struct LineCase {
  // One call of drawLine on a picture of the given size, with the pixels that must be inked
  // afterwards.
  const char* name;
  int width, height;
  int x0, y0, x1, y1;
  std::set<Pixel> expected;
};

// The cases fix three rules. The line runs along its longer axis in rising coordinate and leaves
// out the pixel at the higher end, so swapping the ends doesn't change which end is missing. Half
// steps stay with the earlier row or column: from (0, 0) to (4, 1), column 2 lies at 0.5 and stays
// in row 0, column 3 lies at 0.75 and goes to row 1. Pixels outside the picture are dropped
// without moving the others.
const LineCase kLineCases[] = {
    {"shallow", 6, 3, 0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
    {"reversed leaves out its own start", 12, 12, 10, 10, 0, 0,
     {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}},
    {"vertical", 5, 5, 3, 0, 3, 4, {{3, 0}, {3, 1}, {3, 2}, {3, 3}}},
    {"steep, row falling", 4, 4, 1, 1, 0, 3, {{1, 1}, {1, 2}}},
    {"same pixel", 4, 4, 2, 2, 2, 2, {}},
    {"starts left of the picture", 8, 8, -3, 0, 3, 3, {{0, 1}, {1, 2}, {2, 2}}},
    {"both ends left of column 0", 8, 8, -5, 0, -1000000, 7, {}},
    {"both ends below the last row", 8, 8, 0, 8, 7, 1000000, {}},
    {"ends past the right edge", 5, 2, 2, 0, 20, 0, {{2, 0}, {3, 0}, {4, 0}}},
};

TEST(DrawLine, SetsThePixelsOfTheIntegerLineInsideThePicture) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    // A fresh picture for each case, so that ink from one line can't satisfy or spoil the next.
    auto picture = greyPicture(c.width, c.height);
    drawLine(picture.get(), c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(inked(*picture), c.expected);
  }
}

TEST(DrawCross, SetsTheArmsThatLieInsideThePicture) {
  auto picture = greyPicture(10, 10);
  // The arms would span -3 to 7 around the centre at 2. The part below 0 is cut off, which leaves
  // columns and rows 0 to 7.
  drawCross(picture.get(), 2, 2, 5);
  std::set<Pixel> expected;
  for (int k = 0; k <= 7; ++k) {
    expected.insert({k, 2});
    expected.insert({2, k});
  }
  EXPECT_EQ(inked(*picture), expected);

  // The smallest square that holds a whole cross of radius 5: two arms of 11 pixels share their
  // centre, so 11 + 11 - 1 = 21 are inked.
  auto whole = greyPicture(11, 11);
  drawCross(whole.get(), 5, 5, kCrossRadius);
  EXPECT_EQ(inked(*whole).size(), 21u);

  auto outside = greyPicture(4, 4);
  // The horizontal arm ends at column -1 and lies in row 9 of a picture with 4 rows; the vertical
  // one lies in column -6. Neither touches the picture.
  drawCross(outside.get(), -6, 9, 5);
  EXPECT_TRUE(inked(*outside).empty());
}

// Converting a double that int can't hold is undefined in C++, so such values have to be clamped
// before the conversion. NaN fails every ordered comparison and needs a defined result as well; it
// ends at the lower limit. Truncation toward zero means that -0.5 lands on pixel 0, not on -1.
TEST(PixelOf, TruncatesTowardZeroAndClampsWhatNoIntHolds) {
  EXPECT_EQ(pixelOf(2.9), 2);
  EXPECT_EQ(pixelOf(-2.9), -2);
  EXPECT_EQ(pixelOf(-0.5), 0);
  EXPECT_EQ(pixelOf(1e300), kPixelLimit);
  EXPECT_EQ(pixelOf(-1e300), -kPixelLimit);
  EXPECT_EQ(pixelOf(std::numeric_limits<double>::quiet_NaN()), -kPixelLimit);
}

// ---------------------------------------------------------------------------

namespace {

// Different values per image let a test tell which source a pixel of the combined picture came
// from.
std::unique_ptr<Image> filled(int width, int height, double value) {
  auto image = std::make_unique<Image>(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image->setPix(x, y, value);
  return image;
}

}  // namespace

TEST(MatchPicture, AsWideAsTheWiderImageWithBlackWhereNeitherLies) {
  auto image1 = filled(2, 2, 0.2);
  auto image2 = filled(3, 1, 0.4);
  // Empty point and match lists keep ink out, so what remains is the plain layout.
  auto picture = composeMatchPicture(image1.get(), image2.get(), {}, {}, {}, false);
  ASSERT_EQ(picture->getWidth(), 3);
  // The heights add up: image 1 takes rows 0 and 1, image 2 starts at row 2. Column 2 beside image
  // 1 belongs to neither and is black.
  ASSERT_EQ(picture->getHeight(), 3);
  // Indexed by row first, whereas getPix takes the column first.
  const double expected[3][3] = {{0.2, 0.2, 0.0}, {0.2, 0.2, 0.0}, {0.4, 0.4, 0.4}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(*picture->getPix(x, y), expected[y][x]) << x << "," << y;
}

TEST(MatchPicture, LineEndsTruncateAfterTheOffsetAndCrossesBefore) {
  // Image-2 points at y = -0.5: the line ends at row trunc(3 - 0.5) = 2, the
  // cross is centred at row trunc(-0.5) + 3 = 3.
  auto image1 = filled(20, 3, 0.5);
  auto image2 = filled(20, 6, 0.5);
  const auto pts1 = points({{1, {}, 0.9, 0.0}});
  const auto pts2 = points({{1, {}, 0.0, -0.5}});
  // The line runs from (0, 0), since 0.9 truncates to 0, to (0, 2). Its higher end is left out, so
  // rows 0 and 1 are inked.
  auto lines = composeMatchPicture(image1.get(), image2.get(), pts1, pts2, {0}, false);
  EXPECT_EQ(inked(*lines), (std::set<Pixel>{{0, 0}, {0, 1}}));

  const auto crossAt = points({{1, {}, 10.0, -0.5}});
  // The entry -1 means no line, yet both points still get their cross: with the last argument
  // true, crosses don't depend on a match.
  auto crosses = composeMatchPicture(image1.get(), image2.get(), points({{1, {}, 4.0, 1.0}}), crossAt, {-1}, true);
  std::set<Pixel> expected;
  for (int k = -5; k <= 5; ++k) {
    // The checks against 0 cut the arms at the left and upper edges. No upper checks are needed,
    // as the furthest pixels are column 15 of 20 and row 8 of 9.
    if (4 + k >= 0) expected.insert({4 + k, 1});
    if (1 + k >= 0) expected.insert({4, 1 + k});
    expected.insert({10 + k, 3});
    if (3 + k >= 0) expected.insert({10, 3 + k});
  }
  EXPECT_EQ(inked(*crosses), expected);
}

TEST(MatchPicture, DrawsNothingForEntriesThatNameNoPoint) {
  auto image1 = filled(4, 4, 0.5);
  auto image2 = filled(4, 4, 0.5);
  // Both points sit inside the picture, so a line drawn by mistake would leave visible ink. Point
  // 0 gets the entry 5 although image 2 has a single point, and point 1 has no entry at all.
  const auto pts1 = points({{1, {}, 0.0, 0.0}, {1, {}, 3.0, 0.0}});
  const auto pts2 = points({{1, {}, 3.0, 3.0}});
  // An entry past the image-2 points, and a list shorter than the points.
  auto picture = composeMatchPicture(image1.get(), image2.get(), pts1, pts2, {5}, false);
  EXPECT_TRUE(inked(*picture).empty());
}

// ---------------------------------------------------------------------------

namespace {

// A program that records which of its hooks the flow called.
class ProbeProgram : public MatcherProgram {
public:
  // Adds a point-set option and a number option to the shared ones. Both are tied to this object's
  // fields, so parsing writes its results straight into the program.
  std::vector<MatcherOption> options() override {
    return matcherOptions({pointSetOption("-S1", regions)}, {numberOption("-abs", limit)});
  }
  // Returns the value chosen by the test; false makes runMatching end with status 1. The single -1
  // fits the one image-1 point that fillRun provides.
  bool mutualStep(const MatcherRun&, std::vector<int>& matches) override {
    calls += "mutual ";
    matches = {-1};
    return mutualSucceeds;
  }
  void beforeDistances(const MatcherRun&) override { calls += "distances "; }
  void beforeOneSided(const MatcherRun&) override { calls += "before-one-sided "; }
  // One unmatched entry for the one image-1 point of fillRun.
  std::vector<int> oneSidedSearch(const MatcherRun&) override {
    calls += "one-sided ";
    return {-1};
  }

  PointSet regions;
  // Starts at a value that no parsing test expects, so a result of 0.0 proves that the option was
  // met and stored.
  double limit = -1.0;
  bool mutualSucceeds = true;
  // Hook names in call order, each followed by a space, so one string comparison checks both which
  // hooks ran and in what order.
  std::string calls;
};

// Puts a program name in front, as argv[0] is not an option. The result is false when the scan
// ends early at an option that lacks its value. The words die when this returns, so whatever the
// run keeps has to be its own copy.
bool parse(ProbeProgram& program, MatcherRun& run, std::vector<std::string> words) {
  words.insert(words.begin(), "probe");
  std::vector<const char*> argv;
  // The pointers are taken after the insertion above, which moves the strings and could leave
  // earlier pointers dangling.
  for (const std::string& w : words) argv.push_back(w.c_str());
  // No terminating null: a read past argc would leave the array.
  return parseMatcherOptions(program, run, static_cast<int>(argv.size()), argv.data());
}

// Header 3 means two descriptor values plus one, followed by the point count. Each record holds x,
// y, the three circle values, laplace and the descriptor.
const char* const kTwoPointFile = "3\n2\n1 2 0.04 0 0.04 1 0.5 0.25\n3 4 0.04 0 0.04 -1 0 1\n";

}  // namespace

TEST(MatcherOptions, AValueWordIsTestedAgainstTheOptionsAfterIt) {
  ProbeProgram program;
  MatcherRun run;
  // The first -o takes "-k1", which is not tried as an option again since -k1 comes before -o in
  // the option order. The second -o takes "-s", and because -s comes later in that order the same
  // word also switches mutual on. The last pair gives -abs its own name as value, which reads as
  // 0.
  ASSERT_TRUE(parse(program, run, {"-o", "-k1", "-o", "-s", "-abs", "-abs"}));
  EXPECT_EQ(run.output, "-s");         // the later -o wins
  EXPECT_TRUE(run.mutual);             // "-s" was both a value and an option
  EXPECT_TRUE(run.points1.filename.empty());   // -k1 is tested before -o
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(program.limit, 0.0);       // "-abs" holds no number
}

TEST(MatcherOptions, OnlyWholeWordsMatch) {
  ProbeProgram program;
  MatcherRun run;
  // Words that match no option are skipped and the scan still succeeds. Neither a longer word such
  // as "-s1" nor "--o" counts, so "x" isn't taken as an output name.
  ASSERT_TRUE(parse(program, run, {"-s1", "-cc", "c", "-d", "--o", "x"}));
  EXPECT_FALSE(run.mutual);
  EXPECT_FALSE(run.cross);
  EXPECT_TRUE(run.distances);
  EXPECT_TRUE(run.output.empty());
}

TEST(MatcherOptions, NumberValuesTakeTheirLeadingNumericPart) {
  // Trailing text after a number is ignored and a word without a number gives 0, neither of which
  // makes parsing fail.
  const std::pair<const char*, double> kNumbers[] = {{"0.25", 0.25}, {"1e-3x", 0.001}, {"abc", 0.0}, {"-2", -2.0}};
  for (const auto& [word, value] : kNumbers) {
    ProbeProgram program;
    MatcherRun run;
    ASSERT_TRUE(parse(program, run, {"-abs", word}));
    EXPECT_EQ(program.limit, value) << word;
  }
}

TEST(MatcherOptions, AnOutputNameOfAnyLengthIsKeptWhole) {
  ProbeProgram program;
  MatcherRun run;
  // Long enough to expose a name that is cut to a fixed buffer size.
  const std::string name(300, 'n');
  ASSERT_TRUE(parse(program, run, {"-o", name}));
  EXPECT_EQ(run.output, name);
}

TEST(MatcherOptions, AValueOptionStandingLastEndsTheScan) {
  for (const char* last : {"-k1", "-S1", "-im2", "-o", "-abs"}) {
    ProbeProgram program;
    MatcherRun run;
    // Options take effect as they are met, so -c before the incomplete one is still set although
    // the scan reports failure.
    EXPECT_FALSE(parse(program, run, {"-c", last})) << last;
    EXPECT_TRUE(run.cross);
  }
}

TEST(MatcherOptions, PointFilesAreReadAsTheyAreMetAndKeptWithNameAndHeader) {
  kestrel_test::TempDir dir;
  kestrel_test::writeFile(dir.file("two"), kTwoPointFile);
  kestrel_test::writeFile(dir.file("long"), "5\n1\n0 0 0.04 0 0.04 1 1 2 3 4\n");
  ProbeProgram program;
  MatcherRun run;
  // The second -k1 replaces the set read by the first. An unreadable file doesn't end the scan,
  // hence the true result, but it is remembered in run.failed.
  ASSERT_TRUE(parse(program, run, {"-S1", dir.file("long"), "-k1", dir.file("long"), "-k1", dir.file("two"),
                                   "-k2", dir.file("missing")}));
  EXPECT_EQ(run.points1.filename, dir.file("two"));
  EXPECT_EQ(run.points1.header, 3u);
  ASSERT_EQ(run.points1.points.size(), 2u);
  EXPECT_EQ(run.points1.points[1].ivec[1], 1.0);
  EXPECT_EQ(program.regions.header, 5u);
  EXPECT_EQ(program.regions.points.size(), 1u);
  // vlen follows the file read last with success, "two", even though regions was read with header
  // 5. That is why each set keeps its own header.
  EXPECT_EQ(vlen, 3u);
  // The missing file leaves its set as it was and marks the run failed.
  EXPECT_TRUE(run.points2.filename.empty());
  EXPECT_TRUE(run.points2.points.empty());
  EXPECT_TRUE(run.failed);
}

// ---------------------------------------------------------------------------

namespace {

// A run with one point in each set, read with header value 3.
void fillRun(MatcherRun& run) {
  // Gives vlen the value 3, the same as both headers. runMatching refuses a run in which they
  // disagree.
  useDescriptorLength(2);
  run.points1.points = points({{1, {0.0, 0.0}}});
  run.points2.points = points({{1, {1.0, 0.0}}});
  run.points1.header = run.points2.header = 3;
  run.points1.filename = "one";
  run.points2.filename = "two";
}

}  // namespace

// Shows which mode wins when both are set: mutual runs alone and distances is ignored. Without
// either, the one-sided search runs, with its preparing hook just before it.
TEST(MatcherFlow, MutualBeforeDistancesBeforeOneSided) {
  struct ModeCase {
    bool mutual, distances;
    const char* calls;
  };
  const ModeCase kModes[] = {
      {false, false, "before-one-sided one-sided "},
      {false, true, "distances "},
      {true, false, "mutual "},
      {true, true, "mutual "},
  };
  for (const ModeCase& m : kModes) {
    ProbeProgram program;
    MatcherRun run;
    fillRun(run);
    run.mutual = m.mutual;
    run.distances = m.distances;
    EXPECT_EQ(runMatching(program, run), 0);
    EXPECT_EQ(program.calls, m.calls);
  }
}

TEST(MatcherFlow, FailuresEndWithStatusOne) {
  {
    SCOPED_TRACE("an empty point set");
    ProbeProgram program;
    MatcherRun run;
    fillRun(run);
    // An empty set is found before any hook runs, so the program's hooks may count on points in
    // both sets.
    run.points2.points.clear();
    EXPECT_EQ(runMatching(program, run), 1);
    EXPECT_EQ(program.calls, "");
  }
  {
    SCOPED_TRACE("descriptors shorter than the last file announces");
    ProbeProgram program;
    MatcherRun run;
    fillRun(run);
    // Raises vlen to 4 while both headers stay 3. Distances would then read more values than the
    // sets were announced to hold, so the run has to stop before the first hook.
    useDescriptorLength(3);
    EXPECT_EQ(runMatching(program, run), 1);
    EXPECT_EQ(program.calls, "");
  }
  {
    SCOPED_TRACE("the mutual step fails");
    ProbeProgram program;
    program.mutualSucceeds = false;
    MatcherRun run;
    fillRun(run);
    run.mutual = true;
    EXPECT_EQ(runMatching(program, run), 1);
  }
  {
    SCOPED_TRACE("an error written during the scan");
    ProbeProgram program;
    MatcherRun run;
    fillRun(run);
    // A failure during the scan doesn't prevent the matching itself; it runs to the end and just
    // the status turns to 1.
    run.failed = true;
    EXPECT_EQ(runMatching(program, run), 1);
    EXPECT_EQ(program.calls, "before-one-sided one-sided ");
  }
}

// ---------------------------------------------------------------------------
// The distance kernels and the pair loop against the plain forms
// ---------------------------------------------------------------------------

namespace {

// The distance kernels this processor runs, the baseline first.
std::vector<DistanceKernel> runningKernels() {
  // Kernels that this processor can't execute are left out, as calling them would crash the test.
  // Coverage of the wider kernels therefore depends on the machine.
  std::vector<DistanceKernel> kernels;
  for (DistanceKernel kernel : {DistanceKernel::Baseline, DistanceKernel::Avx2, DistanceKernel::Avx512})
    if (kernelRuns(kernel)) kernels.push_back(kernel);
  return kernels;
}

// Compares bits, not values: 0.0 and -0.0 differ here, and a NaN equals another with the same
// bits, both unlike the == operator.
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Descriptors of every kind of value: small, large (whose squares overflow),
// zeros of both signs and infinities (whose differences are NaN).
std::vector<double> randomDescriptor(std::mt19937_64& random, int length) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> values;
  for (int k = 0; k < length; ++k) {
    // Case 0 gives values up to 1e200, whose squares exceed the range of double and become
    // infinite. Infinities appear in 1 of 16 x 8 = 128 draws on average; the rest of case 2 falls
    // through to the ordinary small values, so most distances stay finite.
    switch (random() % 16) {
      case 0: values.push_back(unit(random) * 1e200); break;
      case 1: values.push_back(random() % 2 ? 0.0 : -0.0); break;
      case 2:
        if (random() % 8 == 0) {
          values.push_back(random() % 2 ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity());
          break;
        }
        [[fallthrough]];
      default: values.push_back(unit(random) * 0.3); break;
    }
  }
  return values;
}

// Draws x and y as whole numbers from 0 to 99 and takes laplace from the caller, which thereby
// controls which points can pair.
Ipoint randomPoint(std::mt19937_64& random, int length, int laplace) {
  const std::vector<double> values = randomDescriptor(random, length);
  Ipoint p;
  p.laplace = laplace;
  p.x = static_cast<double>(random() % 100);
  p.y = static_cast<double>(random() % 100);
  // The extra slot holds a marker behind the descriptor. A kernel that reads one value too many
  // hits valid memory but picks up a large number that changes its distance.
  p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(length) + 1);
  for (int k = 0; k < length; ++k) p.ivec[k] = values[static_cast<std::size_t>(k)];
  p.ivec[length] = 12345.0;   // past the descriptor length: never read
  return p;
}

// One call of the visitor, recorded so that the order of visits can be compared as well as the
// distances.
struct Visit {
  std::size_t i;
  std::size_t j;
  double d;
};

}  // namespace

TEST(DescriptorBlocks, EveryKernelGivesDistSquaresBits) {
  std::mt19937_64 random(21);
  for (DistanceKernel kernel : runningKernels()) {
    for (int round = 0; round < 300; ++round) {
      // Lengths 0 to 130 and counts 0 to 39 include empty descriptors, empty candidate sets and
      // blocks that are partly filled.
      const int length = static_cast<int>(random() % 131);
      const std::size_t count = random() % 40;
      std::vector<Ipoint> candidates;
      std::vector<int> members;
      for (std::size_t c = 0; c < count; ++c) {
        candidates.push_back(randomPoint(random, length, 1));
        // About one candidate in five is left out, so a position in the blocks generally differs
        // from the index in candidates; member() translates between them.
        if (random() % 5 != 0) members.push_back(static_cast<int>(c));   // not every point is a candidate
      }
      const DescriptorBlocks blocks(candidates, members, length);
      ASSERT_EQ(blocks.size(), members.size());
      // Rounds up: one member more than a full block needs a second block, and no members need
      // none.
      ASSERT_EQ(blocks.blocks(), (members.size() + kBlockLanes - 1) / kBlockLanes);
      // One query, or a tile of several, each against every candidate.
      const int tile = 1 + static_cast<int>(random() % kQueryTile);
      std::vector<Ipoint> queries;
      const double* queryValues[kQueryTile];
      for (int q = 0; q < tile; ++q) {
        queries.push_back(randomPoint(random, length, 1));
        // Points at the value array and not at the Ipoint, whose own address changes when the
        // vector grows.
        queryValues[q] = queries.back().ivec.get();
      }
      // One flag per block, not per candidate. About a third of the blocks are to be skipped.
      std::vector<unsigned char> wanted(blocks.blocks());
      for (unsigned char& w : wanted) w = random() % 3 != 0;
      for (bool all : {true, false}) {
        // The rows span whole blocks, so they are longer than size() when the last block is partly
        // filled. The fill value -1.0 can't be a sum of squares, so a lane that was never written
        // stands out.
        std::vector<std::vector<double>> out(static_cast<std::size_t>(tile),
                                             std::vector<double>(blocks.blocks() * kBlockLanes, -1.0));
        double* rows[kQueryTile];
        for (int q = 0; q < tile; ++q) rows[q] = out[static_cast<std::size_t>(q)].data();
        // A null pointer instead of the flags asks for all blocks.
        blocks.distances(kernel, queryValues, tile, rows, all ? nullptr : wanted.data());
        for (int q = 0; q < tile; ++q) {
          for (std::size_t c = 0; c < blocks.size(); ++c) {
            // Nothing is promised about the output of a block that wasn't wanted, so it isn't
            // checked.
            if (!all && !wanted[c / kBlockLanes]) continue;
            const double d = rows[q][c];
            const Ipoint& candidate = candidates[static_cast<std::size_t>(blocks.member(c))];
            const double forward = distSquare(queryValues[q], candidate.ivec.get(), length);
            const double backward = distSquare(candidate.ivec.get(), queryValues[q], length);
            // Bit equality is required in the order query, candidate. With the operands swapped, a
            // NaN may carry a different sign or payload, so the check below accepts any two NaNs.
            ASSERT_TRUE(sameDouble(d, forward)) << d << " against " << forward << ", length " << length;
            ASSERT_TRUE(sameDouble(d, backward) || (std::isnan(d) && std::isnan(backward)));
          }
        }
      }
    }
  }
}

// The kernel picked for normal use must be one the processor supports, and the baseline must be
// available as the fallback.
TEST(DescriptorBlocks, TheChosenKernelRunsHere) {
  EXPECT_TRUE(kernelRuns(chosenKernel()));
  EXPECT_TRUE(kernelRuns(DistanceKernel::Baseline));
}

TEST(PrintAllDistances, WritesWhatTheStreamWritesPairByPair) {
  // Point counts off the tile and block widths, a text several times the
  // write buffer, empty descriptors, and values whose distances print as
  // "inf", "nan", exponents and zeros; with the default format and with one
  // the buffered text cannot write.
  std::mt19937_64 random(5);
  const struct {
    int length;
    std::size_t count1, count2;
  } shapes[] = {{64, 37, 301}, {0, 3, 5}, {3, 1, 1}, {7, 6, 9}};
  for (const auto& shape : shapes) {
    useDescriptorLength(static_cast<unsigned int>(shape.length));
    std::vector<Ipoint> pts1, pts2;
    for (std::size_t i = 0; i < shape.count1; ++i) pts1.push_back(randomPoint(random, shape.length, random() % 2 ? 1 : -1));
    for (std::size_t j = 0; j < shape.count2; ++j) pts2.push_back(randomPoint(random, shape.length, random() % 2 ? 1 : -1));
    // 6 is the default precision of a stream and 10 is not, so the two rounds take both ways of
    // writing numbers.
    for (const std::streamsize precision : {std::streamsize(6), std::streamsize(10)}) {
      std::ostringstream expected, report;
      expected.precision(precision);
      report.precision(precision);
      // The reference formats pair by pair through an ordinary stream with the same precision,
      // image 1 in the outer loop and without looking at laplace.
      for (std::size_t i = 0; i < pts1.size(); ++i)
        for (std::size_t j = 0; j < pts2.size(); ++j)
          expected << i << " " << j << " " << distSquare(pts1[i].ivec.get(), pts2[j].ivec.get(), shape.length) << "\n";
      printAllDistances(pts1, pts2, report);
      EXPECT_EQ(report.str(), expected.str()) << shape.length << " values, " << shape.count1 << " x " << shape.count2
                                              << " points, precision " << precision;
    }
  }
}

TEST(ComparePairs, VisitsWhatThePlainLoopVisitsInItsOrder) {
  std::mt19937_64 random(22);
  // 1 and -1 are listed twice to make pairs common. 0 and 7 show that the values are compared for
  // equality and not by sign: 7 doesn't pair with 1.
  const int laplaces[] = {1, -1, 1, -1, 0, 7};
  for (int round = 0; round < 60; ++round) {
    const int length = static_cast<int>(random() % 70);
    useDescriptorLength(static_cast<unsigned int>(length));
    std::vector<Ipoint> pts1;
    std::vector<Ipoint> pts2;
    const std::size_t count1 = random() % 30;
    const std::size_t count2 = random() % 45;
    for (std::size_t i = 0; i < count1; ++i) pts1.push_back(randomPoint(random, length, laplaces[random() % 6]));
    for (std::size_t j = 0; j < count2; ++j) pts2.push_back(randomPoint(random, length, laplaces[random() % 6]));
    const std::uint64_t salt = random();
    // Admits remainders 0 and 1, about two pairs in five. With salt 0, the pair (1, 0) gives 31 %
    // 5 = 1 and is admitted, (0, 1) gives 17 % 5 = 2 and isn't. The answer depends on the pair
    // alone, which it must, since the reference loop and comparePairs each ask for themselves.
    auto admit = [salt](std::size_t i, std::size_t j) { return ((i * 31 + j * 17 + salt) % 5) < 2; };

    for (bool all : {true, false}) {
      std::vector<Visit> expected;
      for (std::size_t i = 0; i < pts1.size(); ++i)
        for (std::size_t j = 0; j < pts2.size(); ++j)
          if (pts1[i].laplace == pts2[j].laplace && (all || admit(i, j)))
            expected.push_back({i, j, descriptorDistance(pts1[i], pts2[j])});
      std::vector<Visit> visited;
      auto record = [&visited](std::size_t i, std::size_t j, double d) { visited.push_back({i, j, d}); };
      if (all) comparePairs(pts1, pts2, length, AdmitAll(), record);
      else comparePairs(pts1, pts2, length, admit, record);
      // Checked before the element loop, which indexes both lists by the same n.
      ASSERT_EQ(visited.size(), expected.size());
      for (std::size_t n = 0; n < visited.size(); ++n) {
        // The order of visits is part of the contract: of two equal distances the first one
        // offered keeps the lead, so another order could change which index is chosen.
        ASSERT_EQ(visited[n].i, expected[n].i);
        ASSERT_EQ(visited[n].j, expected[n].j);
        ASSERT_TRUE(sameDouble(visited[n].d, expected[n].d) ||
                    (std::isnan(visited[n].d) && std::isnan(expected[n].d)));
      }
    }
  }
}

TEST(FindMatches, EqualsFindMatchForEveryPoint) {
  std::mt19937_64 random(23);
  for (int round = 0; round < 40; ++round) {
    // Short descriptors keep many distances finite despite the occasional huge or infinite value,
    // so the ratio test has real work to do.
    const int length = 1 + static_cast<int>(random() % 8);
    useDescriptorLength(static_cast<unsigned int>(length));
    std::vector<Ipoint> pts1;
    std::vector<Ipoint> pts2;
    for (std::size_t i = 0, n = random() % 40; i < n; ++i) pts1.push_back(randomPoint(random, length, random() % 2 ? 1 : -1));
    for (std::size_t j = 0, n = random() % 40; j < n; ++j) pts2.push_back(randomPoint(random, length, random() % 2 ? 1 : -1));
    // Some exact copies, for ties and zero distances.
    for (std::size_t j = 0; j < pts2.size() && j < pts1.size(); j += 3)
      for (int k = 0; k < length; ++k) pts2[j].ivec[k] = pts1[j].ivec[k];
    std::ostringstream report;
    const std::vector<int> matches = findMatches(pts1, pts2, report);
    std::ostringstream expected;
    int count = 0;
    for (std::size_t i = 0; i < pts1.size(); ++i) {
      // The single-point search serves as reference for the bulk one, both for the indices and for
      // the text of the report.
      const int m = findMatch(pts1[i], pts2);
      ASSERT_EQ(matches[i], m);
      if (m != -1) {
        expected << " Matched feature " << i << " in image 1 with feature " << m << " in image 2.\n";
        ++count;
      }
    }
    expected << " --> Matched " << count << " features of " << pts1.size() << " in image 1.\n";
    EXPECT_EQ(report.str(), expected.str());
  }
}

namespace {

// Distances for row tests: repeated values for ties, zero, the no-candidate
// value itself and values above it, infinity and NaN (which never enter).
double rowValue(std::mt19937_64& random) {
  const double pool[] = {0.0,   0.25, 0.5,  0.5,  1.0,  3.0,  7.5, kNoCandidate, 2 * kNoCandidate,
                         std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  // 0.5 is in the pool twice, which makes ties more frequent.
  return pool[random() % (sizeof pool / sizeof pool[0])];
}

// A table entry as offers leave it: best <= second, both at most
// kNoCandidate, and a nearest index once best is below kNoCandidate.
void randomEntry(std::mt19937_64& random, double& nearest, double& best, double& second) {
  // Starts from the empty entry and makes zero to two offers, so the result obeys the rules that
  // real offers keep. Values filled in at random could break best <= second and test states that
  // never occur.
  best = second = kNoCandidate;
  nearest = -1;
  for (int n = static_cast<int>(random() % 3); n > 0; --n) {
    // offerCandidate works on an int index while the entry stores it as a double, hence the copy
    // in and out around the call.
    int index = static_cast<int>(nearest);
    offerCandidate(index, best, second, static_cast<int>(random() % 50), rowValue(random));
    nearest = index;
  }
}

// Treats all NaNs as equal and otherwise compares bits.
bool sameEntry(double a, double b) { return sameDouble(a, b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

TEST(OfferRow, EveryKernelLeavesTheTablesOfThePlainUpdates) {
  std::mt19937_64 random(24);
  for (DistanceKernel kernel : runningKernels()) {
    for (int round = 0; round < 400; ++round) {
      // Every count from none to a few vectors, so that rows end at every lane.
      const std::size_t count = static_cast<std::size_t>(round % 27);
      std::vector<Ipoint> candidates;
      std::vector<int> members;
      for (std::size_t c = 0; c < count; ++c) {
        candidates.push_back(randomPoint(random, 1, 1));
        candidates.push_back(randomPoint(random, 1, 1));
        // Two points are made for each member and one is chosen, so member c is 2c or 2c + 1;
        // three members might be 0, 3 and 4. A kernel that reports the lane position in place of
        // the member index fails as soon as they differ.
        members.push_back(static_cast<int>(2 * c + random() % 2));   // ascending, with gaps
      }
      const DescriptorBlocks blocks(candidates, members, 1);
      // The distances are drawn directly and not computed from the descriptors, which lets special
      // values and ties reach every lane.
      std::vector<double> row(count);
      for (double& d : row) d = rowValue(random);

      GroupEntries entries;
      for (std::size_t c = 0; c < count; ++c) {
        double nearest = 0, best = 0, second = 0;
        randomEntry(random, nearest, best, second);
        entries.nearest.push_back(nearest);
        entries.best.push_back(best);
        entries.second.push_back(second);
      }
      double entry1[3];
      randomEntry(random, entry1[0], entry1[1], entry1[2]);
      // The image-1 index that the candidates' entries receive when this row is nearer.
      const int i = static_cast<int>(random() % 100);

      // The plain updates, pair by pair in candidate order.
      GroupEntries expected = entries;
      int nearest = static_cast<int>(entry1[0]);
      double best = entry1[1], second = entry1[2];
      // Each distance is offered twice, as in NearestTables: to the row's own entry under the
      // member index, and to the candidate's entry under i.
      for (std::size_t c = 0; c < count; ++c) {
        int index2 = static_cast<int>(expected.nearest[c]);
        offerCandidate(nearest, best, second, members[c], row[c]);
        offerCandidate(index2, expected.best[c], expected.second[c], i, row[c]);
        expected.nearest[c] = index2;
      }

      // Starts from the same entry as the plain updates, so earlier offers have to be respected
      // and not overwritten.
      int rowNearest = static_cast<int>(entry1[0]);
      double rowBest = entry1[1], rowSecond = entry1[2];
      offerRow(kernel, i, row.data(), blocks, entries, rowNearest, rowBest, rowSecond);
      ASSERT_EQ(rowNearest, nearest) << "count " << count << ", round " << round;
      ASSERT_TRUE(sameEntry(rowBest, best)) << rowBest << " against " << best;
      ASSERT_TRUE(sameEntry(rowSecond, second)) << rowSecond << " against " << second;
      for (std::size_t c = 0; c < count; ++c) {
        ASSERT_TRUE(sameEntry(entries.nearest[c], expected.nearest[c])) << "candidate " << c;
        ASSERT_TRUE(sameEntry(entries.best[c], expected.best[c])) << "candidate " << c;
        ASSERT_TRUE(sameEntry(entries.second[c], expected.second[c])) << "candidate " << c;
      }
    }
  }
}

TEST(NearestTables, UpdateAllPairsEqualsTheUpdatesOfComparePairs) {
  std::mt19937_64 random(25);
  const int laplaces[] = {1, -1, 1, -1, 0, 7};
  for (int round = 0; round < 60; ++round) {
    const int length = 1 + static_cast<int>(random() % 6);
    useDescriptorLength(static_cast<unsigned int>(length));
    std::vector<Ipoint> pts1;
    std::vector<Ipoint> pts2;
    for (std::size_t i = 0, n = random() % 40; i < n; ++i) pts1.push_back(randomPoint(random, length, laplaces[random() % 6]));
    for (std::size_t j = 0, n = random() % 60; j < n; ++j) pts2.push_back(randomPoint(random, length, laplaces[random() % 6]));
    // Exact copies tie at distance zero; equal rounded values tie elsewhere.
    for (std::size_t j = 0; j < pts2.size() && j < pts1.size(); j += 3)
      for (int k = 0; k < length; ++k) pts2[j].ivec[k] = pts1[j % 2].ivec[k];
    // Rounds to quarters: 0.3 x [-1, 1) becomes -0.25, 0 or 0.25, so separate points often get
    // equal values and tie at distances other than zero.
    for (std::size_t j = 1; j < pts2.size(); j += 4)
      for (int k = 0; k < length; ++k) pts2[j].ivec[k] = std::round(pts2[j].ivec[k] * 4.0) / 4.0;

    // The reference offers the pairs one at a time in the order of comparePairs. The bulk update
    // must end with the same indices even on ties, where the order of offers decides.
    NearestTables expected(pts1.size(), pts2.size());
    comparePairs(pts1, pts2, length, AdmitAll(), [&expected](std::size_t i, std::size_t j, double d) {
      expected.update(static_cast<int>(i), static_cast<int>(j), d);
    });
    NearestTables tables(pts1.size(), pts2.size());
    // Has to be given the same length that vlen announces, as the reference was.
    tables.updateAllPairs(pts1, pts2, length);
    EXPECT_EQ(tables.nearest1, expected.nearest1);
    EXPECT_EQ(tables.nearest2, expected.nearest2);
    for (std::size_t i = 0; i < pts1.size(); ++i) {
      ASSERT_TRUE(sameEntry(tables.best1[i], expected.best1[i]));
      ASSERT_TRUE(sameEntry(tables.second1[i], expected.second1[i]));
    }
    for (std::size_t j = 0; j < pts2.size(); ++j) {
      ASSERT_TRUE(sameEntry(tables.best2[j], expected.best2[j]));
      ASSERT_TRUE(sameEntry(tables.second2[j], expected.second2[j]));
    }
  }
}
