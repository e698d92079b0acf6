// orientation_test.cpp: the orientation of a point: ramps, borders, the
// disc, the shifted copies, and the window slide on every vector path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.h"
#include "kestrel.h"

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;
using namespace kestrel_test;

// --- orientation -------------------------------------------------------------

TEST(KestrelOrientation, RampsPointWhereBrightnessGrows) {
  struct Case {
    const char* name;
    Shade shade;
    double ori;
  };
  const Case cases[] = {
      {"with the column", [](int x, int) { return x / 64.0; }, 0.0},
      {"downward", [](int, int y) { return y / 64.0; }, -kPi / 2},
      {"upward", [](int, int y) { return (63 - y) / 64.0; }, kPi / 2},
      {"against the column", [](int x, int) { return (63 - x) / 64.0; }, kPi},
  };
  for (const Case& c : cases) {
    Picture ramp(64, 64, c.shade);
    Kestrel engine(ramp.integral.get(), false, false, false, 4);
    Ipoint p = point(32, 32, 2.0, 9.0);
    engine.setIpoint(&p);
    engine.assignOrientation();
    EXPECT_NEAR(p.ori, c.ori, 1e-12) << c.name;
  }
  // A ramp along the columns gives exactly 0.
  Picture ramp(64, 64, [](int x, int) { return x / 64.0; });
  Kestrel engine(ramp.integral.get(), false, false, false, 4);
  Ipoint p = point(31.7, 30.2, 1.5);
  engine.setIpoint(&p);
  engine.assignOrientation();
  EXPECT_EQ(p.ori, 0.0);
}

TEST(KestrelOrientation, NoResponseGivesZero) {
  Picture flat(64, 64, [](int, int) { return 0.375; });
  Picture ramp(64, 64, [](int x, int y) { return (x + 2 * y) / 256.0; });
  struct Case {
    const char* name;
    Picture* picture;
    Ipoint p;
  };
  Case cases[] = {
      {"constant brightness", &flat, point(32, 32, 2.0, 1.0)},
      {"far outside", &ramp, point(-200, 32, 2.0, 1.0)},
      {"wavelet wider than the image", &ramp, point(32, 32, 20.0, 1.0)},
      // A negative half-size (trunc(-3 + 1.6) = -1) would turn the border
      // tests inside out; no sample fits.
      {"negative wavelet size", &ramp, point(32, 32, -1.5, 1.0)},
  };
  for (Case& c : cases) {
    Kestrel engine(c.picture->integral.get(), false, false, false, 4);
    engine.setIpoint(&c.p);
    engine.assignOrientation();
    EXPECT_EQ(c.p.ori, 0.0) << c.name;
  }
}

TEST(KestrelOrientation, DiscReachesAsFarAsTheBorderTestsAllow) {
  // 64 x 64 picture (integral 65 x 65), scale 2: half-size w = 5, step 2,
  // samples up to 9 steps = 18 pixels from the point. A sample fits when
  // w <= row and row + w + 2 < 65, that is 5 <= row <= 57.
  Picture ramp(64, 64, [](int x, int y) { return (x + 2 * y) / 256.0; });
  struct Case {
    double y;
    bool fits;
  };
  // The point's row is trunc(y + 0.5), truncated toward zero.
  const Case cases[] = {{-14.4, true}, {-14.5, false}, {75.4, true}, {75.5, false}};
  for (const Case& c : cases) {
    Kestrel engine(ramp.integral.get(), false, false, false, 4);
    Ipoint p = point(32, c.y, 2.0, 1.0);
    engine.setIpoint(&p);
    engine.assignOrientation();
    EXPECT_NEAR(p.ori, c.fits ? std::atan2(-2.0, 1.0) : 0.0, 1e-12) << c.y;
  }
}

TEST(KestrelOrientation, UprightModeKeepsTheOrientation) {
  Picture ramp(64, 64, [](int, int y) { return y / 64.0; });
  Kestrel engine(ramp.integral.get(), false, true, false, 4);
  Ipoint p = point(32, 32, 2.0, 0.75);
  engine.setIpoint(&p);
  engine.assignOrientation();
  EXPECT_EQ(p.ori, 0.75);
}

TEST(KestrelOrientation, SingleResponseGivesItsAngle) {
  // Scale 2: wavelet half-size 5, step 2. In a 12 x 12 picture (integral
  // 13 x 13) only the centre sample of a point at (5, 5) fits: the pair list
  // holds one pair. Brightness grows with the column as fast as upward.
  Picture slope(12, 12, [](int x, int y) { return (64 + x - y) / 128.0; });
  Kestrel engine(slope.integral.get(), false, false, false, 4);
  Ipoint p = point(5, 5, 2.0);
  engine.setIpoint(&p);
  engine.assignOrientation();
  EXPECT_DOUBLE_EQ(p.ori, kPi / 4);
}

TEST(KestrelOrientation, TinyScaleSamplesOnlyTheCentrePixel) {
  // Scale 0.1: step trunc(0.9) = 0, wavelet half-size 1. For brightness
  // (x^2 - y^2) / 4096 the responses at (row r, column c) are X = 12c / 4096
  // and Y = 12r / 4096, so the angle is atan2(r, c) there and nowhere else.
  Picture bowl(32, 32, [](int x, int y) { return 0.5 + (x * x - y * y) / 4096.0; });
  Kestrel engine(bowl.integral.get(), false, false, false, 4);
  Ipoint p = point(12, 20, 0.1);
  engine.setIpoint(&p);
  engine.assignOrientation();
  EXPECT_NEAR(p.ori, std::atan2(20.0, 12.0), 1e-12);
}

TEST(KestrelOrientation, ResponsesAroundPiCombineThroughTheShiftedCopies) {
  // Brightness falls with the column, so every angle is near +pi or -pi; a
  // shallow valley along row y0 bends the rows below it to just above -pi
  // and the rows above it to just below +pi.
  struct Case {
    const char* name;
    int valley;
    double low, high;
  };
  const Case cases[] = {
      {"most responses just above -pi", 26, kPi, kPi + 0.3},
      {"most responses just below +pi", 38, kPi - 0.3, kPi},
  };
  for (const Case& c : cases) {
    const int y0 = c.valley;
    Picture valley(64, 64, [y0](int x, int y) { return 0.5 - x / 256.0 + (y - y0) * (y - y0) / 65536.0; });
    Kestrel engine(valley.integral.get(), false, false, false, 4);
    Ipoint p = point(32, 32, 1.0);
    engine.setIpoint(&p);
    engine.assignOrientation();
    EXPECT_GT(p.ori, c.low) << c.name;
    EXPECT_LT(p.ori, c.high) << c.name;
  }
}

// --- window slide ------------------------------------------------------------

TEST(KestrelSlide, WindowsFollowTheStepsOfTheSlide) {
  // Pair lists made by hand, each with the angle the slide must give, and
  // random lists; every vector level gives the step-by-step result bit for
  // bit.
  const VectorChoice restore;
  constexpr double kWidth = 1.0471975511965976;   // pi / 3, the window's width
  using Pairs = std::vector<std::pair<double, double>>;
  struct Case {
    const char* name;
    Pairs pairs;
    double expected;   // NaN: only the step-by-step result
  };
  std::vector<Case> cases = {
      {"no pairs", {}, 0.0},
      {"one pair", {{-2.5, 0.25}}, -2.5},
      {"a pair exactly pi/3 on lies outside the window", {{0.0, 1.0}, {kWidth, 2.0}}, kWidth},
      {"among several starts too",
       {{0.0, 1.0}, {0.125, 1.0}, {0.25, 1.0}, {0.375, 1.0}, {kWidth, 5.0}},
       ((((0.125 + 0.25) + 0.375) + 5.0 * kWidth) + 1.0 * 0.0) / 8.0},
      {"of equal sums the first window wins", {{0.0, 1.0}, {2.0, 1.0}}, 0.0},
      {"equal angles", {{0.5, 1.0}, {0.5, 1.0}, {0.5, 3.0}}, 0.5},
      {"copies of angles above -pi join a window below +pi", {{-3.1, 1.0}, {0.0, 0.5}, {3.1, 1.0}}, kNaN},
  };
  Pairs many, burst;
  for (int k = 0; k < 40; ++k) many.emplace_back(k * 0.02, 1.0 + (k % 7) * 0.125);   // one window holds all
  for (int k = 0; k < 4; ++k) burst.emplace_back(k * 0.1, 1.0);
  for (int k = 0; k < 30; ++k) burst.emplace_back(1.1 + k * 0.003, 0.5);   // the second window takes 30 more
  cases.push_back({"a window of forty pairs", many, kNaN});
  cases.push_back({"a window that grows by thirty pairs at once", burst, kNaN});
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-kPi, kPi), weight(0.0, 1.0);
  for (int size : {2, 3, 5, 8, 17, 64, 130, 253}) {
    Pairs pairs;
    for (int k = 0; k < size; ++k) pairs.emplace_back(angle(random), weight(random) + 1e-3);
    std::sort(pairs.begin(), pairs.end());
    cases.push_back({"random pairs", pairs, kNaN});
  }

  for (const Case& c : cases) {
    const double literal = literalSlide(c.pairs);
    if (!std::isnan(c.expected)) {
      EXPECT_EQ(literal, c.expected) << c.name;
    }
    for (VectorLevel level : {VectorLevel::Baseline, VectorLevel::Wide, VectorLevel::Avx512}) {
      if (!chooseVectors(level)) continue;
      Pairs pairs = c.pairs;
      const double slid = Kestrel::slideWindow(pairs);
      EXPECT_TRUE(sameBits(slid, literal)) << c.name << " (" << c.pairs.size() << " pairs)" << levelName(level) << ": "
                                           << slid << " instead of " << literal;
    }
  }
}
