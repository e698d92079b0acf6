// angles_test.cpp: directionAngles against the library's atan2, bit for bit,
// at every vector level.
#include "angles.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image.h"

namespace {

using kestrel::directionAngles;

std::uint64_t bitsOf(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The vector levels directionAngles has: baseline, 256-bit and, where the
// processor has them, 512-bit units.
struct VectorLevel {
  const char* name;
  bool wide;
  bool avx512;
};
constexpr VectorLevel kVectorLevels[] = {{"baseline", false, false}, {"256-bit", true, false}, {"512-bit", true, true}};

// Restores the vector level a test changes.
class DirectionAngles : public ::testing::Test {
protected:
  void SetUp() override {
    _wide = kestrel::usingWideVectors();
    _avx512 = kestrel::usingAvx512();
  }
  void TearDown() override {
    kestrel::useWideVectors(_wide);
    kestrel::useAvx512(_avx512 || !_wide);   // the default where the 256-bit code was off
  }

  // directionAngles of the pairs at every vector level; every angle must be
  // std::atan2's to the bit. Returns how many the library computed at the
  // widest level.
  static std::size_t expectLibraryAngles(const std::vector<double>& x, const std::vector<double>& y,
                                         const std::string& what) {
    std::size_t libraryCount = 0;
    for (const VectorLevel& level : kVectorLevels) {
      if (level.avx512 && !kestrel::avx512Available()) continue;
      kestrel::useWideVectors(level.wide);
      kestrel::useAvx512(level.avx512);
      std::vector<double> angles(x.size(), -100.0);
      libraryCount = directionAngles(x.data(), y.data(), x.size(), angles.data());
      int reported = 0;
      for (std::size_t k = 0; k < x.size(); ++k) {
        const double expected = std::atan2(y[k], x[k]);
        const bool same = std::isnan(expected) ? std::isnan(angles[k]) : bitsOf(angles[k]) == bitsOf(expected);
        if (!same && reported++ < 5)
          ADD_FAILURE() << what << " (" << level.name << "): atan2(" << std::hexfloat << y[k] << ", " << x[k]
                        << ") is " << expected << ", computed " << angles[k];
      }
    }
    return libraryCount;
  }

private:
  bool _wide = true;
  bool _avx512 = true;
};

struct Direction {
  const char* name;
  double x, y;
};

const double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const Direction kSpecialDirections[] = {
    {"both zeros", 0.0, 0.0},
    {"x a negative zero", -0.0, 0.0},
    {"y a negative zero", 0.0, -0.0},
    {"both negative zeros", -0.0, -0.0},
    {"along -x, y zero", -1.0, 0.0},
    {"along -x, y negative zero", -1.0, -0.0},
    {"along +y", 0.0, 2.0},
    {"along -y, x negative zero", -0.0, -3.0},
    {"diagonal", 1.0, 1.0},
    {"diagonal, x negative", -1.0, 1.0},
    {"diagonal, both negative", -5.0, -5.0},
    {"just steeper than the diagonal", 1.0, std::nextafter(1.0, 2.0)},
    {"just flatter than the diagonal", -1.0, std::nextafter(1.0, 0.0)},
    {"ratio 1/128, between table points", 128.0, 1.0},
    {"ratio just above 1/128", 128.0, std::nextafter(1.0, 2.0)},
    {"ratio 3/128", -128.0, 3.0},
    {"ratio just below 127/128", 128.0, -std::nextafter(127.0, 0.0)},
    {"ratio 1/64, a table point", 64.0, 1.0},
    {"ratio 2^-30", 0x1p30, 1.0},
    {"ratio just below 2^-30", 0x1p30, std::nextafter(1.0, 0.0)},
    {"ratio 2^-60", -1.0, 0x1p-60},
    {"magnitudes near 2^-500", 0x1p-500, -0x1.8p-500},
    {"magnitudes below 2^-500", 0x1p-520, 0x1p-521},
    {"magnitudes above 2^500", 0x1p600, -0x1p599},
    {"subnormals", 4.9e-324, -4.9e-324},
    {"largest doubles", DBL_MAX, -DBL_MAX},
    {"infinite x", kInfinity, 1.0},
    {"infinite -x", -kInfinity, -1.0},
    {"infinite y", 1.0, kInfinity},
    {"both infinite", -kInfinity, kInfinity},
    {"NaN x", kNaN, 1.0},
    {"NaN y", 1.0, kNaN},
};

// Each special direction at every position of a list of eleven ordinary
// ones: in every lane of a group of four or eight and in the last, partial
// group.
TEST_F(DirectionAngles, SpecialDirectionsGiveTheLibrarysAngles) {
  for (const Direction& d : kSpecialDirections) {
    for (std::size_t at = 0; at < 11; ++at) {
      std::vector<double> x = {0.3, -1.7, 2.5, -0.25, 4.0, 1.0 / 3, -9.5, 0.7, -2.0, 5.5, -0.125};
      std::vector<double> y = {1.1, 0.6, -2.25, -3.0, 0.01, -7.0, 2.0 / 7, 3.25, -0.3, 0.2, 1e-3};
      x[at] = d.x;
      y[at] = d.y;
      expectLibraryAngles(x, y, std::string(d.name) + " at " + std::to_string(at));
    }
  }
}

// Directions whose angles lie at and around powers of two (0.25, 0.5, 1, 2
// and their negatives), where the spacing of the doubles halves below the
// power: 33 neighbouring directions around each, in one list.
TEST_F(DirectionAngles, AnglesNearPowersOfTwoGiveTheLibrarysAngles) {
  std::vector<double> x, y;
  for (const double angle : {0.25, 0.5, 1.0, 2.0, -0.25, -0.5, -1.0, -2.0}) {
    const double cx = std::cos(angle);
    double cy = std::sin(angle);
    for (int k = 0; k < 16; ++k) cy = std::nextafter(cy, 0.0);
    for (int k = 0; k < 33; ++k, cy = std::nextafter(cy, angle > 0 ? 2.0 : -2.0)) {
      x.push_back(cx);
      y.push_back(cy);
    }
  }
  expectLibraryAngles(x, y, "angles near powers of two");
}

// Directions of several kinds, in lists whose lengths end in every lane and
// cross the chunks the library's share is listed in. About one angle in
// five lies too near a rounding midpoint to be settled without the library;
// among the rest are ones whose library angle is not the nearest double.
TEST_F(DirectionAngles, RandomDirectionsGiveTheLibrarysAngles) {
  std::mt19937_64 random(20261218);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::uniform_int_distribution<long> steps(-100000, 100000);
  struct Kind {
    const char* name;
    std::function<void(double&, double&)> draw;
  };
  const Kind kinds[] = {
      {"normal", [&](double& x, double& y) { x = normal(random); y = normal(random); }},
      {"sums of pixels", [&](double& x, double& y) { x = steps(random) / 255.0; y = steps(random) / 255.0; }},
      {"spread exponents",
       [&](double& x, double& y) {
         x = std::ldexp(unit(random), exponent(random));
         y = std::ldexp(unit(random), exponent(random));
       }},
      {"near the diagonals",
       [&](double& x, double& y) {
         x = normal(random);
         y = std::nextafter(std::fabs(x), unit(random) < 0 ? 0.0 : 10.0) * (unit(random) < 0 ? -1 : 1);
       }},
  };
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 255, 256, 257, 1000, 250000};
  for (const Kind& kind : kinds) {
    for (const std::size_t n : lengths) {
      std::vector<double> x(n), y(n);
      for (std::size_t k = 0; k < n; ++k) kind.draw(x[k], y[k]);
      const std::size_t libraryCount = expectLibraryAngles(x, y, std::string(kind.name) + ", " + std::to_string(n));
      // Where vectors compute angles, most of the ordinary directions must
      // not need the library.
      if (kestrel::fastAnglesAvailable() && n == 250000 && kind.name != std::string("spread exponents")) {
        EXPECT_LT(libraryCount, n * 3 / 10) << kind.name;
      }
    }
  }
}

}  // namespace
