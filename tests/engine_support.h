// engine_support.h: pictures, points and vector-unit choices for the tests of
// the descriptor engine (kestrel_test, orientation_test, descriptor_test).
#ifndef KESTREL_ENGINE_SUPPORT_H
#define KESTREL_ENGINE_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrel.h"

namespace kestrel_test {

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;

inline constexpr double kPi = 3.141592653589793;
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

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
inline std::vector<unsigned char> textureBytes(int side) {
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

inline Shade shadeOf(const std::vector<unsigned char>& bytes, int side) {
  return [&bytes, side](int x, int y) { return bytes[static_cast<size_t>(y) * side + x] / 255.0; };
}

inline Ipoint point(double x, double y, double scale, double ori = 0.0) {
  Ipoint p;
  p.x = x;
  p.y = y;
  p.scale = scale;
  p.ori = ori;
  return p;
}

// Orientation and descriptor of one point, with the notes the engine made
// (each line ended by a newline, as the program prints them).
inline std::string describe(Kestrel& engine, Ipoint& p) {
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

// The window slide over (angle, weight) pairs in ascending order, written
// out step by step.
inline double literalSlide(std::vector<std::pair<double, double>> list) {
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

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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
inline bool chooseVectors(VectorLevel level) {
  if (level == VectorLevel::Wide && !Kestrel::wideVectorsAvailable()) return false;
  if (level == VectorLevel::Avx512 && !kestrel::avx512Available()) return false;
  Kestrel::useWideVectors(level != VectorLevel::Baseline);
  kestrel::useAvx512(level == VectorLevel::Avx512);
  return true;
}

inline const char* levelName(VectorLevel level) {
  return level == VectorLevel::Baseline ? " baseline" : level == VectorLevel::Wide ? " 256-bit" : " 512-bit";
}

}  // namespace kestrel_test

#endif
