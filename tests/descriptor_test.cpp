// descriptor_test.cpp: the descriptor of a point: its length, bins,
// weights, bilinear spread, borders, warnings and unusable points.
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

namespace {

double sumOfSquares(const Ipoint& p, int length) {
  double sum = 0.0;
  for (int k = 0; k < length; ++k) sum += p.ivec[k] * p.ivec[k];
  return sum;
}

const std::string kNaNFever = " Kestrel::normalise: NaN fever.";

}  // namespace

// --- descriptor --------------------------------------------------------------

TEST(KestrelDescriptor, LengthFollowsIndexSizeAndExtension) {
  const int side = 101;
  const std::vector<unsigned char> bytes = textureBytes(side);
  Picture texture(side, side, shadeOf(bytes, side));
  struct Case {
    int indexSize;
    bool extended;
    int length;
  };
  const Case cases[] = {
      {4, false, 64}, {4, true, 128}, {1, false, 4}, {1, true, 8}, {3, false, 36},
      {8, false, 256}, {8, true, 512}, {10, false, 400}, {10, true, 800},
  };
  for (const Case& c : cases) {
    for (bool upright : {false, true}) {
      Kestrel engine(texture.integral.get(), false, upright, c.extended, c.indexSize);
      EXPECT_EQ(engine.getVectLength(), c.length);
      Ipoint p = point(50.25, 49.5, 2.0);
      const std::string err = describe(engine, p);
      EXPECT_EQ(err, "") << c.indexSize << (c.extended ? " extended" : "") << (upright ? " upright" : "");
      ASSERT_TRUE(p.ivec);
      EXPECT_NEAR(sumOfSquares(p, c.length), 1.0, 1e-12) << c.indexSize;
    }
  }
}

TEST(KestrelDescriptor, IndexSizeBelowOneGivesAnEmptyDescriptor) {
  Picture ramp(64, 64, [](int x, int y) { return (x + 2 * y) / 256.0; });
  for (int indexSize : {0, -3}) {
    Kestrel engine(ramp.integral.get(), false, false, false, indexSize);
    EXPECT_EQ(engine.getVectLength(), 0);
    Ipoint p = point(32, 32, 2.0);
    const std::string err = describe(engine, p);
    EXPECT_TRUE(p.ivec);
    // The orientation does not depend on the grid.
    EXPECT_EQ(err, kNaNFever + " x,y=32,32, ori=-1.10715, scale=2\n") << indexSize;
  }
}

TEST(KestrelDescriptor, UprightAndTurnedAgreeAtOrientationZero) {
  // At ori 0 both take the same samples with the same u, while the turned v
  // is the upright v negated: bins 0 and 1 equal, bins 2 and 3 exchanged and
  // negated.
  Picture texture(101, 101, [](int x, int y) {
    return 0.5 + 0.2 * std::sin(0.23 * x + 0.31 * y) + 0.1 * std::cos(0.17 * x * 0.5 - 0.41 * y);
  });
  Kestrel turned(texture.integral.get(), false, false, false, 4);
  Kestrel upright(texture.integral.get(), false, true, false, 4);
  Ipoint a = point(50.3, 49.6, 2.0);
  Ipoint b = point(50.3, 49.6, 2.0);
  for (auto [engine, p] : {std::pair{&turned, &a}, std::pair{&upright, &b}}) {
    engine->setIpoint(p);
    engine->makeDescriptor();
  }
  double vertical = 0.0;
  for (int cell = 0; cell < 16; ++cell) {
    const double* t = &a.ivec[cell * 4];
    const double* u = &b.ivec[cell * 4];
    EXPECT_NEAR(u[0], t[0], 1e-12) << cell;
    EXPECT_NEAR(u[1], t[1], 1e-12) << cell;
    EXPECT_NEAR(u[2], -t[3], 1e-12) << cell;
    EXPECT_NEAR(u[3], -t[2], 1e-12) << cell;
    vertical += std::fabs(u[2]) + std::fabs(u[3]);
  }
  EXPECT_GT(vertical, 0.5);   // the relation is not met by zeros alone
}

TEST(KestrelDescriptor, PlaceInIndexSpreadsBilinearlyOverCells) {
  struct Case {
    int indexSize;
    double rpos, cpos;
    std::vector<double> weights;   // per cell, row-major
  };
  const Case cases[] = {
      {2, 0.0, 0.0, {1, 0, 0, 0}},
      {2, 1.0, 1.0, {0, 0, 0, 1}},
      {2, 0.5, 0.25, {0.375, 0.125, 0.375, 0.125}},
      {2, -0.5, 0.0, {0.5, 0, 0, 0}},        // half a cell beyond the top edge
      {2, 1.5, 1.75, {0, 0, 0, 0.125}},      // beyond the bottom right corner
      {2, -1.0, 0.5, {0, 0, 0, 0}},          // a whole cell beyond: nothing
      {2, 0.5, 2.0, {0, 0, 0, 0}},
      {2, 0.5, -1.5, {0, 0, 0, 0}},
      {1, -0.25, 0.5, {0.375}},              // (1 - |rpos|) (1 - |cpos|)
      {1, 0.75, -0.5, {0.125}},
  };
  for (const Case& c : cases) {
    Kestrel engine(nullptr, false, false, false, c.indexSize);
    engine.PlaceInIndex(8.0, 1, -4.0, 2, c.rpos, c.cpos);
    for (int i = 0; i < c.indexSize; ++i)
      for (int j = 0; j < c.indexSize; ++j) {
        const double w = c.weights[static_cast<size_t>(i * c.indexSize + j)];
        const std::string where = std::to_string(c.rpos) + "," + std::to_string(c.cpos) + " cell " +
                                  std::to_string(i) + "," + std::to_string(j);
        EXPECT_EQ(engine.getIndex(i, j, 0), 0.0) << where;
        EXPECT_EQ(engine.getIndex(i, j, 1), 8.0 * w) << where;
        EXPECT_EQ(engine.getIndex(i, j, 2), -4.0 * w) << where;
        EXPECT_EQ(engine.getIndex(i, j, 3), 0.0) << where;
      }
  }
}

TEST(KestrelDescriptor, SampleBinsFollowResponseSigns) {
  // Brightness s (x - 2y) / 128: at the sample X = 6s/128 and Y = 12s/128
  // (wavelet half-size 1), weighted by exp(-0.0625) at the grid centre. A
  // fresh engine has sin 0 and cos 1: turned u = dx, v = -dy; upright u = dx,
  // v = dy. Expected bins as coefficients of the magnitudes |dx| and |dy|.
  const double g = std::exp(-0.0625);
  const double mx = 6.0 / 128 * g, my = 12.0 / 128 * g;
  struct Case {
    int sign;
    bool upright, extended;
    std::vector<std::pair<int, int>> bins;   // (coefficient of mx, coefficient of my)
  };
  const Case cases[] = {
      {1, false, false, {{0, 0}, {1, 0}, {0, -1}, {0, 0}}},
      {1, true, false, {{0, 0}, {1, 0}, {0, 0}, {0, 1}}},
      {-1, false, false, {{-1, 0}, {0, 0}, {0, 0}, {0, 1}}},
      {-1, true, false, {{-1, 0}, {0, 0}, {0, -1}, {0, 0}}},
      {1, false, true, {{1, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {0, -1}, {0, 0}, {0, 1}}},
      {1, true, true, {{0, 0}, {1, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 1}}},
      {-1, false, true, {{0, 0}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}}},
      {-1, true, true, {{-1, 0}, {0, 0}, {1, 0}, {0, 0}, {0, -1}, {0, 0}, {0, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const int s = c.sign;
    Picture slope(16, 16, [s](int x, int y) { return 0.5 + s * (x - 2 * y) / 128.0; });
    Kestrel engine(slope.integral.get(), false, c.upright, c.extended, 1);
    if (c.upright) engine.AddUprightSample(8, 8, 0.0, 0.0, 0.0, 0.0, 1);
    else engine.AddSample(8, 8, 0.0, 0.0, 0.0, 0.0, 1);
    for (size_t k = 0; k < c.bins.size(); ++k)
      EXPECT_DOUBLE_EQ(engine.getIndex(0, 0, static_cast<int>(k)), c.bins[k].first * mx + c.bins[k].second * my)
          << "sign " << s << (c.upright ? " upright" : " turned") << (c.extended ? " extended" : "") << " bin " << k;
  }
}

TEST(KestrelDescriptor, SampleWeightFollowsSquaredDistanceInCells) {
  // Brightness x / 64: X = 6 / 64 at half-size 1. The weight is read by the
  // integer part k of rx^2 + cx^2 as exp((k + 0.5) * -0.125), also beyond the
  // 40 tabulated values (grids of 8 cells and more).
  Picture ramp(16, 16, [](int x, int) { return x / 64.0; });
  struct Case {
    double rx, cx;
    int k;
  };
  const Case cases[] = {{0.0, 0.0, 0}, {1.5, -0.5, 2}, {4.4, 4.4, 38}, {4.5, 4.5, 40}, {-5.9, 5.2, 61}};
  for (const Case& c : cases) {
    Kestrel engine(ramp.integral.get(), false, true, false, 12);
    engine.AddUprightSample(8, 8, c.rx, c.cx, 0.0, 0.0, 1);
    EXPECT_DOUBLE_EQ(engine.getIndex(0, 0, 1), 6.0 / 64 * std::exp((c.k + 0.5) * -0.125)) << c.k;
  }
}

TEST(KestrelDescriptor, SampleNeedsItsWaveletInsideTheImage) {
  // 16 x 16 picture, integral 17 x 17: a sample of half-size h fits when
  // h + 1 <= row < 17 - h - 1; the first pixel row and column are left out.
  Picture ramp(16, 16, [](int x, int) { return x / 64.0; });
  struct Case {
    int row, col, half;
    bool fits;
  };
  const Case cases[] = {
      {2, 8, 1, true},  {1, 8, 1, false}, {14, 8, 1, true},  {15, 8, 1, false}, {8, 2, 1, true},
      {8, 1, 1, false}, {8, 14, 1, true}, {8, 15, 1, false}, {8, 8, 7, true},   {8, 8, 8, false},
      {8, 8, -2, false}, {8, 8, 2147483647, false}, {-2147483647, 8, 1, false},
  };
  for (const Case& c : cases) {
    Kestrel engine(ramp.integral.get(), false, true, false, 1);
    engine.AddUprightSample(c.row, c.col, 0.0, 0.0, 0.0, 0.0, c.half);
    const double x = (2 * c.half + 1) * c.half * (c.half + 1) / 64.0;   // X of the ramp
    EXPECT_EQ(engine.getIndex(0, 0, 1), c.fits ? x * std::exp(-0.0625) : 0.0)
        << c.row << "," << c.col << " half " << c.half;
  }
}

TEST(KestrelDescriptor, SizeBelowOneWarnsOncePerPoint) {
  const int side = 101;
  const std::vector<unsigned char> bytes = textureBytes(side);
  Picture texture(side, side, shadeOf(bytes, side));
  for (bool upright : {false, true}) {
    Kestrel engine(texture.integral.get(), false, upright, false, 4);
    Ipoint p = point(50, 50, 0.5);   // size 1.65 x 0.5 = 0.825
    const std::string err = describe(engine, p);
    EXPECT_EQ(err, " Warning: scale 0.825 detected, changed to 1.\n") << upright;
    EXPECT_NEAR(sumOfSquares(p, 64), 1.0, 1e-12);
  }
}

TEST(KestrelDescriptor, UnusableDescriptorIsReportedAndKeptAsZeros) {
  Picture flat(64, 64, [](int, int) { return 0.375; });
  Picture ramp(64, 64, [](int x, int y) { return (x + 2 * y) / 256.0; });
  struct Case {
    Picture* picture;
    Ipoint p;
    const char* message;
  };
  Case cases[] = {
      {&flat, point(32, 32, 2.0), " Kestrel::normalise: NaN fever. x,y=32,32, ori=0, scale=2\n"},
      {&ramp, point(-500, -500.5, 2.0), " Kestrel::normalise: NaN fever. x,y=-500,-500.5, ori=0, scale=2\n"},
      {&ramp, point(1e12, 32, 1.25), " Kestrel::normalise: NaN fever. x,y=1e+12,32, ori=0, scale=1.25\n"},
  };
  for (Case& c : cases) {
    Kestrel engine(c.picture->integral.get(), false, false, false, 4);
    EXPECT_EQ(describe(engine, c.p), c.message);
    ASSERT_TRUE(c.p.ivec);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(c.p.ivec[k], 0.0) << k;
  }
}

TEST(KestrelDescriptor, AnyPointIsDescribedOrReportedWithoutLeavingTheImage) {
  // Points from a region file may lie anywhere, with any scale. Every one
  // either gets a unit descriptor or the NaN message; none makes the engine
  // read outside the integral image or loop without end.
  const int side = 101;
  const std::vector<unsigned char> bytes = textureBytes(side);
  Picture texture(side, side, shadeOf(bytes, side));
  struct Case {
    const char* name;
    double x, y, scale;
    bool described;
  };
  const Case cases[] = {
      {"ordinary", 50, 50, 2.0, true},
      {"near the top-left corner", 2.5, 1.0, 2.0, true},
      {"near the bottom-right corner", 99.6, 100.4, 3.0, true},
      {"just outside", -1.0, 50, 1.0, true},
      {"tiny scale", 50, 50, 1e-300, true},
      {"zero scale", 50, 50, 0.0, false},   // cell side 0: every position is 0 / 0
      {"far outside", -500, -500, 2.0, false},
      {"position beyond int", 1e12, 50, 2.0, false},
      {"negative position beyond int", 50, -3e9, 2.0, false},
      {"vast position", 1e300, -1e300, 2.0, false},
      {"scale wider than the image", 50, 50, 40.0, false},
      {"scale beyond int", 50, 50, 3e9, false},
      {"vast scale", 50, 50, 1e300, false},
      {"far position and scale", 3e9, -3e9, 1e9, false},
      {"negative scale", 50, 50, -5.0, false},
      {"slightly negative scale", 50, 50, -1.5, false},
      {"vast negative scale", 50, 50, -1e300, false},
      {"NaN scale", 50, 50, kNaN, false},
      {"infinite scale", 50, 50, kInf, false},
      {"negative infinite scale", 50, 50, -kInf, false},
      {"NaN position", kNaN, 50, 2.0, false},
      {"infinite position", 50, kInf, 2.0, false},
  };
  for (const Case& c : cases) {
    for (bool doubled : {false, true}) {
      for (bool upright : {false, true}) {
        Image integral(texture.image.get(), doubled);
        Kestrel engine(&integral, doubled, upright, false, 4);
        Ipoint p = point(c.x, c.y, c.scale);
        const std::string err = describe(engine, p);
        const std::string what = std::string(c.name) + (doubled ? " doubled" : "") + (upright ? " upright" : "");
        EXPECT_TRUE(std::isfinite(p.ori)) << what;
        ASSERT_TRUE(p.ivec) << what;
        if (c.described) {
          EXPECT_EQ(err.find(kNaNFever), std::string::npos) << what;
          EXPECT_NEAR(sumOfSquares(p, 64), 1.0, 1e-12) << what;
        } else {
          EXPECT_NE(err.find(kNaNFever), std::string::npos) << what;
        }
      }
    }
  }
}
