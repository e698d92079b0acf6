#include "regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ipointfile.h"

using kestrel::Ipoint;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();

Ipoint point(double x, double y, int laplace = 1) {
  Ipoint p;
  p.x = x;
  p.y = y;
  p.laplace = laplace;
  return p;
}

Ipoint record(const std::vector<double>& values) {
  Ipoint r;
  r.ivec = std::make_unique<double[]>(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) r.ivec[k] = values[k];
  return r;
}

Ipoint box(double xmin, double xmax, double ymin, double ymax) { return record({xmin, xmax, ymin, ymax}); }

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

TEST(RoughConstrainCheck, BoxEdgesAreInsideAndNaNIsOutside) {
  const Ipoint b = box(2.0, 6.0, 10.0, 20.0);
  for (const auto& c : boxCases) EXPECT_EQ(insideBox(c.x, c.y, b), c.inside) << c.name;
}

TEST(RoughConstrainCheck, BoxWithNaNOrCrossedBoundsAdmitsNothing) {
  EXPECT_FALSE(insideBox(4.0, 15.0, box(notANumber, 6.0, 10.0, 20.0)));
  EXPECT_FALSE(insideBox(4.0, 15.0, box(2.0, 6.0, 10.0, notANumber)));
  EXPECT_FALSE(insideBox(4.0, 15.0, box(6.0, 2.0, 10.0, 20.0)));
  EXPECT_FALSE(insideBox(4.0, 4.0, box(4.0, 4.0, 5.0, 3.0)));
}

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

TEST(ConstrainCheck, StripBoundsAreInclusiveWithSinglePrecisionSteps) {
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, 1.0);
  for (const auto& c : stripCases) EXPECT_EQ(insideStrip(c.x, c.y, s), c.inside) << c.name;
}

TEST(ConstrainCheck, AcrossRoundedInSinglePrecisionCanLeaveTheStrip) {
  // across 0.99999999 becomes 1.0f, which exceeds the half width 0.99999999
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 10.0, 0.99999999);
  EXPECT_FALSE(insideStrip(5.0, 0.99999999, s));
  EXPECT_FALSE(insideStrip(5.0, -0.99999999, s));
  EXPECT_TRUE(insideStrip(5.0, 0.9999999, s));
}

TEST(ConstrainCheck, StartComparedInSinglePrecision) {
  // along -1e-50 in double becomes -0 in single precision, and -0 >= 0
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 4.0, 1.0);
  EXPECT_TRUE(insideStrip(-1e-50, 0.0, s));
  EXPECT_FALSE(insideStrip(-1e-30, 0.0, s));
}

TEST(ConstrainCheck, FarEndComparedInDoubleWithTheSinglePrecisionAlong) {
  // along 0.1 becomes 0.1f, a little above the double length 0.1
  const Ipoint s = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.1, 1.0);
  EXPECT_FALSE(insideStrip(0.1, 0.0, s));
  EXPECT_TRUE(insideStrip(0.09999, 0.0, s));
  const Ipoint widened = strip(1.0, 0.0, 0.0, 1.0, 0.0, 0.0, static_cast<double>(0.1f), 1.0);
  EXPECT_TRUE(insideStrip(0.1, 0.0, widened));
}

TEST(ConstrainCheck, DirectionsAreNotNormalised) {
  // A diagonal strip with unnormalised directions (2, 2) along and (-3, 3) across.
  const Ipoint s = strip(2.0, 2.0, -3.0, 3.0, 1.0, 1.0, 8.0, 6.0);
  EXPECT_TRUE(insideStrip(3.0, 3.0, s));    // along 8, across 0
  EXPECT_FALSE(insideStrip(3.5, 3.5, s));   // along 10
  EXPECT_TRUE(insideStrip(2.0, 3.0, s));    // along 6, across 3
  EXPECT_FALSE(insideStrip(1.0, 3.5, s));   // along 5, across 7.5
  EXPECT_TRUE(insideStrip(2.0, 1.0, s));    // along 2, across -3
}

TEST(ConstrainCheck, StripWithNaNValuesAdmitsNothing) {
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, notANumber)));
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(1.0, 0.0, 0.0, 1.0, 10.0, 5.0, notANumber, 1.0)));
  EXPECT_FALSE(insideStrip(12.0, 5.0, strip(notANumber, 0.0, 0.0, 1.0, 10.0, 5.0, 4.0, 1.0)));
}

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
