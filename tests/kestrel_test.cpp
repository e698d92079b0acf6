#include "kestrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imload.h"
#include "ipointfile.h"
#include "point_io.h"
#include "test_support.h"

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;

namespace {

constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using Shade = std::function<double(int x, int y)>;

// An image of width x height values shade(column, row) and its integral image.
struct Picture {
  std::unique_ptr<Image> image;
  std::unique_ptr<Image> integral;
  Picture(int width, int height, const Shade& shade, bool doubled = false)
      : image(std::make_unique<Image>(width, height)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image->setPix(x, y, shade(x, y));
    integral = std::make_unique<Image>(image.get(), doubled);
  }
};

// A smooth texture with one off-centre blob, as bytes, so that it is also a
// valid 8-bit picture; side x side pixels, row-major.
std::vector<unsigned char> textureBytes(int side) {
  std::vector<unsigned char> bytes(static_cast<size_t>(side) * side);
  const double c = side / 2;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const double bx = x - (c + 8), by = y - (c - 9);
      double v = 0.5 + 0.25 * std::sin(0.21 * x + 0.37 * y) + 0.15 * std::cos(0.13 * x - 0.29 * y) +
                 0.3 * std::exp(-(bx * bx + by * by) / 200.0);
      v = std::min(1.0, std::max(0.0, v));
      bytes[static_cast<size_t>(y) * side + x] = static_cast<unsigned char>(v * 255.0 + 0.5);
    }
  return bytes;
}

// The same picture turned by a quarter turn counterclockwise as seen, about
// its centre pixel: new(X, Y) = old(side - 1 - Y, X).
std::vector<unsigned char> quarterTurn(const std::vector<unsigned char>& bytes, int side) {
  std::vector<unsigned char> turned(bytes.size());
  for (int Y = 0; Y < side; ++Y)
    for (int X = 0; X < side; ++X)
      turned[static_cast<size_t>(Y) * side + X] = bytes[static_cast<size_t>(X) * side + (side - 1 - Y)];
  return turned;
}

Shade shadeOf(const std::vector<unsigned char>& bytes, int side) {
  return [&bytes, side](int x, int y) { return bytes[static_cast<size_t>(y) * side + x] / 255.0; };
}

Ipoint point(double x, double y, double scale, double ori = 0.0) {
  Ipoint p;
  p.x = x;
  p.y = y;
  p.scale = scale;
  p.ori = ori;
  return p;
}

// Orientation and descriptor of one point, with the notes the engine made
// (each line ended by a newline, as the program prints them).
std::string describe(Kestrel& engine, Ipoint& p) {
  std::vector<std::string> notes;
  engine.setDiagnostics(&notes);
  engine.setIpoint(&p);
  engine.assignOrientation();
  engine.makeDescriptor();
  engine.setDiagnostics(nullptr);
  std::string text;
  for (const std::string& line : notes) text += line + "\n";
  return text;
}

double sumOfSquares(const Ipoint& p, int length) {
  double sum = 0.0;
  for (int k = 0; k < length; ++k) sum += p.ivec[k] * p.ivec[k];
  return sum;
}

const std::string kNaNFever = " Kestrel::normalise: NaN fever.";

}  // namespace

// --- Haar responses ----------------------------------------------------------

TEST(Kestrel, HaarResponsesShareTheCentreLine) {
  // One bright pixel at column 4, row 3 of a dark 10 x 10 picture.
  Picture dot(10, 10, [](int x, int y) { return (x == 4 && y == 3) ? 1.0 : 0.0; });
  Kestrel engine(dot.integral.get(), false, false, false, 4);
  struct Case {
    int row, col, half;
    double x, y;
  };
  const Case cases[] = {
      {3, 4, 1, 0.0, 0.0},    // the pixel lies on both centre lines
      {3, 3, 1, 1.0, 0.0},    // right block only
      {3, 5, 1, -1.0, 0.0},   // left block only
      {4, 4, 1, 0.0, 1.0},    // upper block only
      {2, 4, 1, 0.0, -1.0},   // lower block only
      {3, 2, 1, 0.0, 0.0},    // out of reach to the right
      {3, 2, 2, 1.0, 0.0},    // in reach of the larger wavelet
      {5, 5, 2, -1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.haarX(c.row, c.col, c.half), c.x) << c.row << "," << c.col << "," << c.half;
    EXPECT_EQ(engine.haarY(c.row, c.col, c.half), c.y) << c.row << "," << c.col << "," << c.half;
  }
}

TEST(Kestrel, HaarResponsesOfRampsGrowWithTheWavelet) {
  // For brightness a x: X = (2h + 1) h (h + 1) a; for -a y: Y the same.
  Picture columns(12, 12, [](int x, int) { return x / 8.0; });
  Picture rows(12, 12, [](int, int y) { return -y / 8.0; });
  Kestrel alongColumns(columns.integral.get(), false, false, false, 4);
  Kestrel alongRows(rows.integral.get(), false, false, false, 4);
  for (int h = 1; h <= 3; ++h) {
    const double expected = (2 * h + 1) * h * (h + 1) / 8.0;
    EXPECT_EQ(alongColumns.haarX(6, 5, h), expected);
    EXPECT_EQ(alongColumns.haarY(6, 5, h), 0.0);
    EXPECT_EQ(alongRows.haarX(6, 5, h), 0.0);
    EXPECT_EQ(alongRows.haarY(6, 5, h), expected);
  }
}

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

// --- literal evaluation --------------------------------------------------------
//
// Orientation and descriptor computed the plain way, one lattice position at
// a time with the response, border test, weight and bilinear spread of each
// sample written out, as the reference that the engine's batched paths must
// reproduce to the last bit.

namespace {

// The window slide over (angle, weight) pairs in ascending order, written
// out step by step.
double literalSlide(std::vector<std::pair<double, double>> list) {
  if (list.empty()) return 0.0;
  const size_t m = list.size();
  for (size_t k = 0; k < m; ++k) list.emplace_back(list[k].first + 6.2831854820251465, list[k].second);
  size_t s = 0, e = 0;
  double T = list[0].second, A = list[0].second * list[0].first, best = 0.0, result = 0.0;
  for (;;) {
    while (list[e].first - list[s].first < 1.0471975511965976) {
      if (T > best) {
        result = A / T;
        best = T;
      }
      if (++e == 2 * m) return result;
      T = T + list[e].second;
      A = A + list[e].second * list[e].first;
    }
    T = T - list[s].second;
    A = A - list[s].second * list[s].first;
    if (++s == m) return result;
  }
}

struct Literal {
  double** I;
  int W, H;
  bool doubled, upright, extended;
  int n;

  double box(int r0, int c0, int r1, int c1) const { return ((I[r1][c1] + I[r0][c0]) - I[r0][c1]) - I[r1][c0]; }
  double X(int r, int c, int h) const { return box(r - h, c, r + h + 1, c + h + 1) - box(r - h, c - h, r + h + 1, c + 1); }
  double Y(int r, int c, int h) const { return box(r - h, c - h, r + 1, c + h + 1) - box(r, c - h, r + h + 1, c + h + 1); }

  double orientation(const Ipoint& p) const {
    const double f = doubled ? 2.0 : 1.0;
    const double S = f * p.scale;
    const int col0 = static_cast<int>(f * p.x + 0.5), row0 = static_cast<int>(f * p.y + 0.5);
    const int w = static_cast<int>((S + S) + 1.6), step = static_cast<int>(S + 0.8);
    std::vector<std::pair<double, double>> list;
    for (int i = -9; i <= 9; ++i)
      for (int j = -9; j <= 9; ++j) {
        const int row = row0 + i * step, col = col0 + j * step;
        if (!(row + w + 2 < H && col + w + 2 < W && row - w >= 0 && col - w >= 0 && i * i + j * j < 81.5)) continue;
        const double g = std::exp((i * i + j * j + 0.5) / -12.5);
        const double hx = X(row, col, w), hy = Y(row, col, w);
        const double mag = std::sqrt(hx * hx + hy * hy);
        if (mag > 0) list.emplace_back(std::atan2(hy, hx), g * mag);
      }
    std::sort(list.begin(), list.end());
    return literalSlide(list);
  }

  std::vector<double> descriptor(const Ipoint& p) const {
    const int B = extended ? 8 : 4;
    std::vector<double> index(static_cast<size_t>(n) * n * B, 0.0);
    const double f = doubled ? 2.0 : 1.0;
    double s = (f * 1.65) * p.scale;
    const double row = f * p.y, col = f * p.x;
    const double sine = std::sin(p.ori), cosine = std::cos(p.ori);
    int step = static_cast<int>(s * 0.5 + 0.5);
    if (step <= 0) step = 1;
    const int ri = static_cast<int>(row + 0.5), ci = static_cast<int>(col + 0.5);
    const double dr = row - ri, dc = col - ci;
    const double P = (dr * cosine) + (dc * sine), Q = (dc * cosine) - (sine * dr);
    const double spacing = s * (12.0 / n);
    const int radius = upright ? static_cast<int>(((((n + 1) * spacing) * 0.5) / step) + 0.5)
                               : static_cast<int>(((((spacing * 1.4) * (n + 1)) * 0.5) / step) + 0.5);
    if (1.0 > s) s = 1.0;
    const int h = static_cast<int>(s);
    const auto place = [&](double v1, int b1, double v2, int b2, double rpos, double cpos) {
      const int r0 = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
      const int c0 = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
      const double wr[2] = {1.0 - (rpos - r0), rpos - r0}, wc[2] = {1.0 - (cpos - c0), cpos - c0};
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const int cr = r0 + a, cc = c0 + b;
          if (cr < 0 || cr >= n || cc < 0 || cc >= n) continue;
          double* cell = &index[(static_cast<size_t>(cr) * n + cc) * B];
          cell[b1] = cell[b1] + ((v1 * wr[a]) * wc[b]);
          cell[b2] = cell[b2] + ((v2 * wr[a]) * wc[b]);
        }
    };
    for (int i = -radius; i <= radius; ++i)
      for (int j = -radius; j <= radius; ++j) {
        double rx, cx;
        if (upright) {
          rx = (static_cast<double>(i * step) - dr) / spacing;
          cx = (static_cast<double>(j * step) - dc) / spacing;
        } else {
          rx = (((i * cosine) + (j * sine)) * step - P) / spacing;
          cx = (((j * cosine) - (i * sine)) * step - Q) / spacing;
        }
        const double rpos = (rx + n * 0.5) - 0.5, cpos = (cx + n * 0.5) - 0.5;
        if (!(rpos > -1 && rpos < n && cpos > -1 && cpos < n)) continue;
        const int r = ri + i * step, c = ci + j * step;
        if (!(h + 1 <= r && r < H - h - 1 && h + 1 <= c && c < W - h - 1)) continue;
        const double d2 = (rx * rx) + (cx * cx);
        const double g = std::exp((std::trunc(d2) + 0.5) * -0.125);
        const double dx = X(r, c, h) * g, dy = Y(r, c, h) * g;
        const double u = upright ? dx : (dx * cosine) + (dy * sine);
        const double v = upright ? dy : (dx * sine) - (dy * cosine);
        if (!extended) {
          place(u, u >= 0 ? 1 : 0, v, v >= 0 ? 3 : 2, rpos, cpos);
        } else {
          place(u, v >= 0 ? 1 : 0, std::fabs(u), v >= 0 ? 3 : 2, rpos, cpos);
          place(v, u >= 0 ? 5 : 4, std::fabs(v), u >= 0 ? 7 : 6, rpos, cpos);
        }
      }
    double sum = 0.0;
    for (double v : index) sum = sum + v * v;
    const double inv = 1.0 / std::sqrt(sum);
    if (!std::isnan(inv * index[0]))
      for (double& v : index) v = inv * v;
    return index;
  }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Restores the engine's choice of vector units when a test ends.
struct VectorChoice {
  const bool saved = Kestrel::usingWideVectors();
  const bool savedAvx512 = kestrel::usingAvx512();
  ~VectorChoice() {
    Kestrel::useWideVectors(saved);
    kestrel::useAvx512(savedAvx512);
  }
};

// The vector code a run may take: baseline, 256-bit, 512-bit.
enum class VectorLevel { Baseline, Wide, Avx512 };

// Selects the level; false when this processor lacks its units.
bool chooseVectors(VectorLevel level) {
  if (level == VectorLevel::Wide && !Kestrel::wideVectorsAvailable()) return false;
  if (level == VectorLevel::Avx512 && !kestrel::avx512Available()) return false;
  Kestrel::useWideVectors(level != VectorLevel::Baseline);
  kestrel::useAvx512(level == VectorLevel::Avx512);
  return true;
}

const char* levelName(VectorLevel level) {
  return level == VectorLevel::Baseline ? " baseline" : level == VectorLevel::Wide ? " 256-bit" : " 512-bit";
}

}  // namespace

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

TEST(KestrelLiteral, OrientationsAndDescriptorsMatchTheSampleBySampleEvaluation) {
  // Points anywhere on and around a textured picture, at scales from below
  // the warning limit to wide windows, and every orientation: the engine's
  // results equal the literal evaluation bit for bit, with the baseline,
  // 256-bit and 512-bit code, in every mode and for several grid sizes.
  const VectorChoice restore;
  const int width = 97, height = 83;
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes = textureBytes(std::max(width, height));
  for (unsigned char& b : bytes)
    if (byte(random) < 40) b = static_cast<unsigned char>(byte(random));   // some noise
  const int side = std::max(width, height);
  Picture textured(width, height, [&](int x, int y) { return bytes[static_cast<size_t>(y) * side + x] / 255.0; });
  // Steps and ramps: many samples share an angle exactly, many share the
  // whole (angle, weight) pair, so the orientation's sort meets ties.
  Picture stepped(width, height, [](int x, int y) { return ((x / 7) % 3) * 0.25 + ((y / 5) % 2) * 0.125 + x / 512.0; });
  std::uniform_real_distribution<double> across(-6.0, width + 6.0), down(-6.0, height + 6.0), scale(0.5, 9.0),
      turn(-kPi, kPi + kPi / 3);
  std::vector<Ipoint> points;
  for (int k = 0; k < 60; ++k) points.push_back(point(across(random), down(random), scale(random), turn(random)));
  points.push_back(point(40.0, 30.0, 2.0, 0.0));      // whole pixel, orientation 0
  points.push_back(point(40.5, 30.5, 3.3, kPi / 2));   // half pixels, quarter turn
  points.push_back(point(48.0, 41.0, 1.0 / 1.65, kPi));

  for (const Picture* picture : {&textured, &stepped}) {
    for (bool doubled : {false, true}) {
      Image integral(picture->image.get(), doubled);
      for (bool upright : {false, true})
        for (bool extended : {false, true})
          for (int n : {1, 2, 3, 4, 5, 7, 9}) {
            if (extended && n != 4 && n != 3) continue;
            const Literal literal{integral.getPixels(), integral.getWidth(), integral.getHeight(), doubled,
                                  upright, extended, n};
            for (VectorLevel level : {VectorLevel::Baseline, VectorLevel::Wide, VectorLevel::Avx512}) {
              if (!chooseVectors(level)) continue;
              Kestrel engine(&integral, doubled, upright, extended, n);
              const int length = engine.getVectLength();
              for (const Ipoint& original : points) {
                Ipoint p = point(original.x, original.y, original.scale, original.ori);
                engine.setIpoint(&p);
                engine.assignOrientation();
                const double expectedOri = upright ? original.ori : literal.orientation(p);
                engine.makeDescriptor();
                const std::string what = "point (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") scale " +
                                         std::to_string(p.scale) + (doubled ? " doubled" : "") +
                                         (upright ? " upright" : "") + (extended ? " extended" : "") + " n " +
                                         std::to_string(n) + levelName(level);
                ASSERT_TRUE(sameBits(p.ori, expectedOri)) << what << ": " << p.ori << " vs " << expectedOri;
                const std::vector<double> expected = literal.descriptor(p);
                ASSERT_EQ(static_cast<size_t>(length), expected.size());
                for (int k = 0; k < length; ++k)
                  ASSERT_TRUE(sameBits(p.ivec[k], expected[k])) << what << " value " << k << ": " << p.ivec[k]
                                                                 << " vs " << expected[k];
              }
            }
          }
    }
  }
}

// --- rotation ----------------------------------------------------------------

TEST(KestrelRotation, QuarterTurnTurnsOrientationAndKeepsDescriptor) {
  // A point at whole pixel coordinates in the middle of a picture, and the
  // same point in the picture turned by a quarter turn counterclockwise:
  // the orientation turns by pi/2 and the descriptor stays.
  const int side = 161;
  const int centre = side / 2;
  const std::vector<unsigned char> bytes = textureBytes(side);
  const std::vector<unsigned char> turnedBytes = quarterTurn(bytes, side);
  struct Case {
    bool doubled, extended;
    int indexSize;
    double scale;
  };
  const Case cases[] = {{false, false, 4, 2.0}, {false, true, 4, 1.5}, {true, false, 4, 1.5}, {false, false, 3, 2.5}};
  for (const Case& c : cases) {
    Picture original(side, side, shadeOf(bytes, side), c.doubled);
    Picture turned(side, side, shadeOf(turnedBytes, side), c.doubled);
    Kestrel before(original.integral.get(), c.doubled, false, c.extended, c.indexSize);
    Kestrel after(turned.integral.get(), c.doubled, false, c.extended, c.indexSize);
    Ipoint p = point(centre, centre, c.scale);
    Ipoint q = point(centre, centre, c.scale);
    EXPECT_EQ(describe(before, p), "");
    EXPECT_EQ(describe(after, q), "");
    const std::string what = std::string(c.doubled ? "doubled " : "") + (c.extended ? "extended " : "") + "n " +
                             std::to_string(c.indexSize);
    // The copies of the angles are shifted by the single-precision 2 pi,
    // 1.7e-7 more than 2 pi: a window that holds copies on one side and not
    // on the other is off by a fraction of that.
    EXPECT_NEAR(std::remainder(q.ori - p.ori - kPi / 2, 2 * kPi), 0.0, 2e-7) << what << ": " << p.ori << " " << q.ori;
    const int length = before.getVectLength();
    for (int k = 0; k < length; ++k) EXPECT_NEAR(q.ivec[k], p.ivec[k], 1e-4) << what << " value " << k;
  }
}

// --- the kestrel program -------------------------------------------------------

namespace {

// The records of an interest point file with the laplacian column: D, then
// per point the five region values, the laplacian and D - 1 descriptor values.
struct PointFile {
  int columns = 0;
  std::vector<std::vector<double>> descriptors;
};

PointFile readPointFile(const std::string& path) {
  std::ifstream in(path);
  PointFile file;
  size_t count = 0;
  in >> file.columns >> count;
  for (size_t k = 0; k < count; ++k) {
    double skip = 0.0;
    for (int v = 0; v < 6; ++v) in >> skip;
    std::vector<double> values(static_cast<size_t>(file.columns - 1));
    for (double& v : values) in >> v;
    file.descriptors.push_back(values);
  }
  EXPECT_TRUE(in) << path;
  return file;
}

// A region line for a circle of radius 2.5 x scale.
std::string region(double x, double y, double scale) {
  const double a = 1.0 / ((2.5 * scale) * (2.5 * scale));
  std::ostringstream line;
  line << x << " " << y << " " << a << " 0 " << a << "\n";
  return line.str();
}

}  // namespace

TEST(KestrelProgram, DescribesTheGivenRegionsAsTheEngineDoes) {
  // The program, given regions with -p1, writes exactly the descriptors that
  // an engine with the same settings gives the points the region reader
  // yields, and the same messages.
  using kestrel_test::readFile;
  kestrel_test::TempDir dir;
  const int side = 101;
  kestrel_test::writeFile(dir.file("image.pgm"), kestrel_test::pgm(side, side, textureBytes(side)));
  kestrel_test::writeFile(dir.file("regions"), "1\n5\n" + region(50, 50, 2.0) + region(31.25, 60.5, 1.2) +
                                                   region(3, 97, 2.0) + region(70, 40, 0.25) + region(-100, 20, 2.0));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool doubled, upright, extended;
    int indexSize;
  };
  const Case cases[] = {
      {"default", {}, false, false, false, 4},
      {"extended", {"-e"}, false, false, true, 4},
      {"upright", {"-u"}, false, true, false, 4},
      {"doubled", {"-d"}, true, false, false, 4},
      {"one cell", {"-in", "1"}, false, false, false, 1},
      {"one cell extended upright", {"-in", "1", "-e", "-u"}, false, true, true, 1},
      {"eight cells extended", {"-in", "8", "-e"}, false, false, true, 8},
      {"ten cells", {"-in", "10"}, false, false, false, 10},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p1", "regions", "-i", "image.pgm", "-o", "out.kestrel", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const kestrel_test::RunResult result = kestrel_test::run("kestrel", args, dir.path());
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;

    std::vector<Ipoint> points;
    ASSERT_TRUE(loadIpoints(dir.file("regions"), points, false));
    std::unique_ptr<Image> image = kestrel::ImLoad().readImage(dir.file("image.pgm").c_str());
    ASSERT_TRUE(image);
    Image integral(image.get(), c.doubled);
    Kestrel engine(&integral, c.doubled, c.upright, c.extended, c.indexSize);
    VLength = engine.getVectLength();
    std::string messages;
    for (Ipoint& p : points) messages += describe(engine, p);
    ASSERT_TRUE(saveIpoints(dir.file("expected"), points, false, true));

    EXPECT_EQ(readFile(dir.file("out.kestrel")), readFile(dir.file("expected"))) << c.name;
    EXPECT_EQ(result.err, messages) << c.name;
    // The point at (-100, 20) has no sample inside the image; the point at
    // scale 0.25 has a descriptor size below 1, also doubled.
    EXPECT_NE(result.err.find(" Kestrel::normalise: NaN fever. x,y=-100,20, ori=0, scale=2\n"), std::string::npos)
        << c.name;
    EXPECT_NE(result.err.find(" Warning: scale "), std::string::npos) << c.name;

    const PointFile file = readPointFile(dir.file("out.kestrel"));
    const int length = (c.extended ? 8 : 4) * c.indexSize * c.indexSize;
    EXPECT_EQ(file.columns, length + 1) << c.name;
    ASSERT_EQ(file.descriptors.size(), 5u) << c.name;
    for (size_t k = 0; k < 4; ++k) {
      double sum = 0.0;
      for (double v : file.descriptors[k]) sum += v * v;
      EXPECT_NEAR(sum, 1.0, 1e-4) << c.name << " point " << k;   // six significant digits
    }
    for (double v : file.descriptors[4]) EXPECT_EQ(v, 0.0) << c.name;
  }
}

TEST(KestrelProgram, QuarterTurnKeepsTheDescriptor) {
  const int side = 161;
  const std::vector<unsigned char> bytes = textureBytes(side);
  kestrel_test::TempDir dir;
  kestrel_test::writeFile(dir.file("original.pgm"), kestrel_test::pgm(side, side, bytes));
  kestrel_test::writeFile(dir.file("turned.pgm"), kestrel_test::pgm(side, side, quarterTurn(bytes, side)));
  kestrel_test::writeFile(dir.file("regions"), "1\n1\n" + region(side / 2, side / 2, 2.0));
  const std::vector<std::vector<std::string>> optionSets = {{}, {"-e"}, {"-d"}, {"-in", "3"}};
  for (const auto& options : optionSets) {
    std::string name;
    for (const auto& o : options) name += o + " ";
    std::vector<PointFile> files;
    for (const char* picture : {"original", "turned"}) {
      std::vector<std::string> args = {"-p1", "regions", "-i", std::string(picture) + ".pgm", "-o", picture, "-q"};
      args.insert(args.end(), options.begin(), options.end());
      const kestrel_test::RunResult result = kestrel_test::run("kestrel", args, dir.path());
      ASSERT_EQ(result.status, 0) << name << result.err;
      EXPECT_EQ(result.err, "") << name;
      files.push_back(readPointFile(dir.file(picture)));
      ASSERT_EQ(files.back().descriptors.size(), 1u) << name;
    }
    const std::vector<double>& before = files[0].descriptors[0];
    const std::vector<double>& after = files[1].descriptors[0];
    ASSERT_EQ(before.size(), after.size());
    double sum = 0.0;
    for (size_t k = 0; k < before.size(); ++k) {
      EXPECT_NEAR(after[k], before[k], 1e-4) << name << "value " << k;
      sum += before[k] * before[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4) << name;
  }
}
