/*
 * Checks the region tests that decide whether two interest points may be paired, and the pair loop
 * built on them. A region is an Ipoint whose ivec holds plain numbers, four bounds for a box or
 * eight values for a strip; small builders make these records, and tables of cases run points
 * against them. The pair checks take two points and their two regions, and pass when either point
 * lies in the region of the other. The last test feeds the same random points and regions to
 * limitedPairs and to a plain reference loop, then compares the resulting tables bit by bit.
 */
#include "regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipointfile.h"
#include "point_io.h"

using kestrel::Ipoint;

namespace {

// Comparisons with NaN are false. A check that asks for low <= x and x <= high therefore refuses
// it, while one that rejects on x < low or x > high would let it in.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Sets no descriptor: the region checks here are given points without one, but ivec has to be
// filled before a distance is taken.
Ipoint point(double x, double y, int laplace = 1) {
  Ipoint p;
  p.x = x;
  p.y = y;
  p.laplace = laplace;
  return p;
}

// The values go in order into an array owned by the record. Their count is not stored with them,
// so whoever reads a record must know whether it is a box or a strip.
Ipoint record(const std::vector<double>& values) {
  Ipoint r;
  r.ivec = std::make_unique<double[]>(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) r.ivec[k] = values[k];
  return r;
}

// Both x bounds come first, then both y bounds; the order is not that of two corners.
Ipoint box(double xmin, double xmax, double ymin, double ymax) { return record({xmin, xmax, ymin, ymax}); }

// A point is placed in a strip by its offset from the origin: the dot product with the direction
// is along, which must lie in 0 to length, and the dot product with the normal is across, which
// may reach halfWidth on either side.
Ipoint strip(double dirX, double dirY, double normalX, double normalY, double originX, double originY, double length,
             double halfWidth) {
  return record({dirX, dirY, normalX, normalY, originX, originY, length, halfWidth});
}

struct InsideCase {
  const char* name;
  double x;
  double y;
  bool inside;
};

}  // namespace

// Box [2, 6] x [10, 20].
const InsideCase boxCases[] = {
    {"interior", 4.0, 15.0, true},
    {"on xmin", 2.0, 15.0, true},
    {"on xmax", 6.0, 15.0, true},
    {"on ymin", 4.0, 10.0, true},
    {"on ymax", 4.0, 20.0, true},
    {"on a corner", 6.0, 20.0, true},
    {"just left", std::nextafter(2.0, 0.0), 15.0, false},
    {"just right", std::nextafter(6.0, 7.0), 15.0, false},
    {"just above", 4.0, std::nextafter(10.0, 0.0), false},
    {"just below", 4.0, std::nextafter(20.0, 21.0), false},
    {"x NaN", notANumber, 15.0, false},
    {"y NaN", 4.0, notANumber, false},
};

// The nextafter rows are one double step outside an edge. They would round onto the edge in single
// precision, so they fail if the box test ever narrows its values as the strip test does.
TEST(RoughConstrainCheck, BoxEdgesAreInsideAndNaNIsOutside) {
  const Ipoint b = box(2.0, 6.0, 10.0, 20.0);
  for (const auto& c : boxCases) EXPECT_EQ(insideBox(c.x, c.y, b), c.inside) << c.name;
}

TEST(RoughConstrainCheck, BoxWithNaNOrCrossedBoundsAdmitsNothing) {
  EXPECT_FALSE(insideBox(4.0, 15.0, box(notANumber, 6.0, 10.0, 20.0)));
  EXPECT_FALSE(insideBox(4.0, 15.0, box(2.0, 6.0, 10.0, notANumber)));
  EXPECT_FALSE(insideBox(4.0, 15.0, box(6.0, 2.0, 10.0, 20.0)));
  // The x range 4 to 4 still admits x = 4; it is the crossed y range, 5 to 3, that refuses the
  // point.
  EXPECT_FALSE(insideBox(4.0, 4.0, box(4.0, 4.0, 5.0, 3.0)));
}

// The first region belongs to the first point and is asked about the second point, and the reverse
// for the other. One hit is enough.
TEST(RoughConstrainCheck, EitherSideAdmitsThePair) {
  const Ipoint p = point(100.0, 100.0);
  const Ipoint q = point(10.0, 10.0);
  const Ipoint aroundP = box(90.0, 110.0, 90.0, 110.0);
  const Ipoint aroundQ = box(0.0, 20.0, 0.0, 20.0);
  const Ipoint nowhere = box(500.0, 600.0, 500.0, 600.0);
  EXPECT_TRUE(RoughConstrainCheck(p, q, aroundQ, nowhere));   // q in the box of p
  EXPECT_TRUE(RoughConstrainCheck(p, q, nowhere, aroundP));   // p in the box of q
  EXPECT_TRUE(RoughConstrainCheck(p, q, aroundQ, aroundP));
  EXPECT_FALSE(RoughConstrainCheck(p, q, nowhere, nowhere));
  EXPECT_FALSE(RoughConstrainCheck(p, q, aroundP, aroundQ));  // each box lies around its own point
}

// Strip along +x from (10, 5), length 4, half width 1, normal +y.
const InsideCase stripCases[] = {
    {"on the centre line", 12.0, 5.0, true},
    {"at the start line", 10.0, 5.0, true},
    {"at the far end", 14.0, 5.0, true},
    {"before the start", 9.99, 5.0, false},
    {"past the far end", 14.01, 5.0, false},
    {"on the upper edge", 12.0, 6.0, true},
    {"on the lower edge", 12.0, 4.0, true},
    {"just over the edge", 12.0, 6.000001, false},
    // across 1 + 1e-9 in double rounds to 1 in single precision
    {"over the edge in double only", 12.0, 6.0 + 1e-9, true},
    {"under the edge in double only", 12.0, 4.0 - 1e-9, true},
    {"x NaN", notANumber, 5.0, false},
    {"y NaN", 12.0, notANumber, false},
};

// Next to 1 the single precision steps are about 1.2e-7 wide. Across 1.000001 therefore stays
// above the half width and is refused, while an excess of 1e-9 vanishes in the rounding.
TEST(ConstrainCheck, StripBoundsAreInclusiveWithSinglePrecisionSteps) {
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, 1.0);
  for (const auto& c : stripCases) EXPECT_EQ(insideStrip(c.x, c.y, s), c.inside) << c.name;
}

TEST(ConstrainCheck, AcrossRoundedInSinglePrecisionCanLeaveTheStrip) {
  // across 0.99999999 becomes 1.0f, which exceeds the half width 0.99999999
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 10.0, 0.99999999);
  EXPECT_FALSE(insideStrip(5.0, 0.99999999, s));
  EXPECT_FALSE(insideStrip(5.0, -0.99999999, s));
  // Rounds to about 0.99999988 in single precision, which is still below the half width.
  EXPECT_TRUE(insideStrip(5.0, 0.9999999, s));
}

TEST(ConstrainCheck, StartComparedInSinglePrecision) {
  // along -1e-50 in double becomes -0 in single precision, and -0 >= 0
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 4.0, 1.0);
  EXPECT_TRUE(insideStrip(-1e-50, 0.0, s));
  // Unlike -1e-50, this value is within the range of single precision, so it stays negative and
  // fails the start test.
  EXPECT_FALSE(insideStrip(-1e-30, 0.0, s));
}

TEST(ConstrainCheck, FarEndComparedInDoubleWithTheSinglePrecisionAlong) {
  // along 0.1 becomes 0.1f, a little above the double length 0.1
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.1, 1.0);
  EXPECT_FALSE(insideStrip(0.1, 0.0, s));
  EXPECT_TRUE(insideStrip(0.09999, 0.0, s));
  // With the length set to the exact value of 0.1f, the rounded along equals it, and the inclusive
  // far end admits the point.
  const Ipoint widened = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, static_cast<double>(0.1f), 1.0);
  EXPECT_TRUE(insideStrip(0.1, 0.0, widened));
}

// Length and half width are in units of the dot products, not of pixels. For (2, 3) the offset
// from the origin is (1, 2), so along is 2 + 4 = 6 and across is -3 + 6 = 3. Normalising the
// directions would change which points these strips hold.
TEST(ConstrainCheck, DirectionsAreNotNormalised) {
  // A diagonal strip with unnormalised directions (2, 2) along and (-3, 3) across.
  const Ipoint s = strip(2.0, 2.0, -3.0, 3.0, 1.0, 1.0, 8.0, 6.0);
  EXPECT_TRUE(insideStrip(3.0, 3.0, s));    // along 8, across 0
  EXPECT_FALSE(insideStrip(3.5, 3.5, s));   // along 10
  EXPECT_TRUE(insideStrip(2.0, 3.0, s));    // along 6, across 3
  EXPECT_FALSE(insideStrip(1.0, 3.5, s));   // along 5, across 7.5
  EXPECT_TRUE(insideStrip(2.0, 1.0, s));    // along 2, across -3
}

// The NaN sits in the half width, the length and the direction in turn; in the last case it
// reaches the comparison through along.
TEST(ConstrainCheck, StripWithNaNValuesAdmitsNothing) {
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, notANumber)));
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, notANumber, 1.0)));
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(notANumber, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, 1.0)));
}

// Each strip starts at its own point. Seen along towardQ, q is at 5 of 10; seen along awayFromQ it
// is at -5, before the start.
TEST(ConstrainCheck, EitherSideAdmitsThePair) {
  const Ipoint p = point(0.0, 0.0);
  const Ipoint q = point(5.0, 0.0);
  const Ipoint towardQ = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 10.0, 1.0);   // from p along +x
  const Ipoint towardP = strip(-1.0, 0.0, 0.0, 1.0, 5.0, 0.0, 10.0, 1.0);  // from q along -x
  const Ipoint awayFromQ = strip(-1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 10.0, 1.0);  // from p along -x
  const Ipoint awayFromP = strip(1.0, 0.0, 0.0, 1.0, 5.0, 0.0, 10.0, 1.0);   // from q along +x
  EXPECT_TRUE(ConstrainCheck(p, q, towardQ, awayFromP));
  EXPECT_TRUE(ConstrainCheck(p, q, awayFromQ, towardP));
  EXPECT_TRUE(ConstrainCheck(p, q, towardQ, towardP));
  EXPECT_FALSE(ConstrainCheck(p, q, awayFromQ, awayFromP));
}

// ---------------------------------------------------------------------------
// The limited matchers' pair loop against its plain form with the bounded
// distance
// ---------------------------------------------------------------------------

namespace {

// The pair loop as the limited matchers define it: box test, strip test,
// then the distance bounded by the larger second-nearest distance.
void boundedPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const std::vector<Ipoint>& strips1,
                  const std::vector<Ipoint>& strips2, const std::vector<Ipoint>& boxes1,
                  const std::vector<Ipoint>& boxes2, NearestTables& tables) {
  const int length = descriptorLength();
  for (std::size_t i = 0; i < pts1.size(); ++i) {
    for (std::size_t j = 0; j < pts2.size(); ++j) {
      if (pts1[i].laplace != pts2[j].laplace) continue;
      if (!RoughConstrainCheck(pts1[i], pts2[j], boxes1[i], boxes2[j])) continue;
      if (!ConstrainCheck(pts1[i], pts2[j], strips1[i], strips2[j])) continue;
      // The larger of the two is needed because a pair can enter the table of either point. With
      // second distances 0.5 and 0.2, a distance of 0.3 is of no use to the second point but still
      // counts for the first, so the bound has to be 0.5.
      const double bound = tables.second1[i] > tables.second2[j] ? tables.second1[i] : tables.second2[j];
      // The update comes at once, so the bound of a later pair depends on the pairs before it.
      tables.update(static_cast<int>(i), static_cast<int>(j),
                    distSquare(pts1[i].ivec.get(), pts2[j].ivec.get(), length, &bound));
    }
  }
}

// Comparing bytes lets a NaN equal the same NaN and tells 0 from -0, neither of which == would do.
// Empty vectors are handled first because their data() may be null, which memcmp does not accept.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

// The reference loop may stop a distance early at its bound, whereas limitedPairs gets no such
// bound from outside; both must still leave identical tables. The generator has a fixed seed, and
// the 80 rounds vary descriptor length from 1 to 12 and point counts from 0 to 39.
TEST(LimitedPairs, FullDistancesUpdateTheTablesAsTheBoundedOnes) {
  std::mt19937_64 random(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 80; ++round) {
    const int length = 1 + static_cast<int>(random() % 12);
    // vlen is one more than the number of descriptor values. It must be set before the reference
    // loop, which takes its length from descriptorLength(), while limitedPairs is handed the
    // length directly.
    vlen = static_cast<unsigned int>(length) + 1;
    auto descriptorPoint = [&](double x, double y) {
      Ipoint p = point(x, y, random() % 2 ? 1 : -1);
      p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(length));
      // Coarse values, so that equal distances and exact ties occur.
      for (int k = 0; k < length; ++k) p.ivec[k] = static_cast<double>(random() % 4) * 0.25;
      // Two points that both draw infinity here differ by NaN in this value, so the tables also
      // meet distances that are not finite.
      if (random() % 40 == 0) p.ivec[0] = std::numeric_limits<double>::infinity();
      return p;
    };
    std::vector<Ipoint> pts1, pts2, strips1, strips2, boxes1, boxes2;
    const std::size_t count1 = random() % 40;
    const std::size_t count2 = random() % 40;
    for (std::size_t i = 0; i < count1; ++i) pts1.push_back(descriptorPoint(100 * unit(random), 100 * unit(random)));
    for (std::size_t j = 0; j < count2; ++j) pts2.push_back(descriptorPoint(100 * unit(random), 100 * unit(random)));
    // Forty regions are made for at most 39 points, so an index into the points is also valid for
    // the regions.
    for (std::vector<Ipoint>* regions : {&boxes1, &boxes2})
      for (std::size_t k = 0; k < 40; ++k) {
        const double x = 100 * unit(random), y = 100 * unit(random), r = 60 * unit(random);
        regions->push_back(box(x - r, x + r, y - r, y + r));
      }
    for (std::vector<Ipoint>* regions : {&strips1, &strips2})
      for (std::size_t k = 0; k < 40; ++k) {
        // The normal is the direction turned by a quarter, and both have length 1, so these strips
        // are measured in the units of the positions.
        const double angle = 6.283 * unit(random);
        regions->push_back(strip(std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 100 * unit(random),
                                 100 * unit(random), 150 * unit(random), 40 * unit(random)));
      }

    NearestTables expected(count1, count2);
    boundedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, expected);
    NearestTables tables(count1, count2);
    // The same region values are passed in another layout: the reference loop reads the separate
    // records, limitedPairs the rows of these tables.
    const kestrel::Features stripTable1 = regionTable(strips1, kStripValues), stripTable2 = regionTable(strips2, kStripValues);
    const kestrel::Features boxTable1 = regionTable(boxes1, kBoxValues), boxTable2 = regionTable(boxes2, kBoxValues);
    limitedPairs(pts1, pts2, kestrel::regionRows(stripTable1), kestrel::regionRows(stripTable2),
                 kestrel::regionRows(boxTable1), kestrel::regionRows(boxTable2), length, tables);
    // Indices are compared as well as distances, so a tie settled in favour of a different point
    // shows up too.
    EXPECT_TRUE(sameBits(tables.nearest1, expected.nearest1));
    EXPECT_TRUE(sameBits(tables.best1, expected.best1));
    EXPECT_TRUE(sameBits(tables.second1, expected.second1));
    EXPECT_TRUE(sameBits(tables.nearest2, expected.nearest2));
    EXPECT_TRUE(sameBits(tables.best2, expected.best2));
    EXPECT_TRUE(sameBits(tables.second2, expected.second2));
  }
}
