// The whole system on a known relation: a synthetic scene and its copy turned
// and scaled about the centre, detected and described by kestrel and matched
// by mutualsearch -s; the matches must agree with the known similarity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Position {
  double x, y;
};

// Positions of the points of an interest point file (the first two values of
// each point line).
std::vector<Position> positions(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::vector<Position> result;
  while (std::getline(in, line)) {
    std::istringstream values(line);
    Position p{};
    values >> p.x >> p.y;
    result.push_back(p);
  }
  return result;
}

struct Pair {
  int first, second;
};

// The pairs of the report lines " Matched feature i in image 1 with feature j in image 2."
std::vector<Pair> matches(const std::string& report) {
  std::istringstream in(report);
  std::vector<Pair> result;
  for (std::string line; std::getline(in, line);) {
    Pair p{};
    if (std::sscanf(line.c_str(), " Matched feature %d in image 1 with feature %d in image 2.", &p.first, &p.second) == 2)
      result.push_back(p);
  }
  return result;
}

}  // namespace

TEST(Pipeline, MutualMatchesAgreeWithAKnownSimilarity) {
  constexpr int kWidth = 480, kHeight = 384;
  constexpr double kAngle = 20.0, kScale = 1.2, kTolerance = 3.0;
  kestrel_test::TempDir dir;
  const std::string size[] = {std::to_string(kWidth), std::to_string(kHeight)};
  ASSERT_EQ(kestrel_test::run("scene", {dir.file("a.pgm"), size[0], size[1], "--seed", "7"}).status, 0);
  ASSERT_EQ(kestrel_test::run("scene", {dir.file("b.pgm"), size[0], size[1], "--seed", "7", "--angle", "20", "--scale", "1.2"}).status, 0);
  ASSERT_EQ(kestrel_test::run("kestrel", {"-q", "-i", dir.file("a.pgm"), "-o", dir.file("a.kestrel")}).status, 0);
  ASSERT_EQ(kestrel_test::run("kestrel", {"-q", "-i", dir.file("b.pgm"), "-o", dir.file("b.kestrel")}).status, 0);
  const auto run = kestrel_test::run("mutualsearch", {"-s", "-k1", dir.file("a.kestrel"), "-k2", dir.file("b.kestrel"),
                                                      "-im1", dir.file("a.pgm"), "-im2", dir.file("b.pgm"), "-o", dir.file("m.pgm")});
  ASSERT_EQ(run.status, 0) << run.err;

  const auto points1 = positions(kestrel_test::readFile(dir.file("a.kestrel")));
  const auto points2 = positions(kestrel_test::readFile(dir.file("b.kestrel")));
  const auto pairs = matches(run.out);
  ASSERT_GE(pairs.size(), 50u);

  // q in the scene appears at C + s R (q - C) in the turned copy.
  const double radians = kAngle * std::acos(-1.0) / 180.0;
  const double cx = (kWidth - 1) * 0.5, cy = (kHeight - 1) * 0.5;
  std::size_t agreeing = 0;
  for (const Pair& p : pairs) {
    ASSERT_LT(static_cast<std::size_t>(p.first), points1.size());
    ASSERT_LT(static_cast<std::size_t>(p.second), points2.size());
    const double dx = points1[p.first].x - cx, dy = points1[p.first].y - cy;
    const double px = cx + kScale * (std::cos(radians) * dx + std::sin(radians) * dy);
    const double py = cy + kScale * (-std::sin(radians) * dx + std::cos(radians) * dy);
    if (std::hypot(px - points2[p.second].x, py - points2[p.second].y) <= kTolerance) ++agreeing;
  }
  EXPECT_GT(static_cast<double>(agreeing) / pairs.size(), 0.9) << agreeing << " of " << pairs.size();
  // The picture stacks the two images: 480 wide, 768 tall, maxval 255.
  EXPECT_EQ(kestrel_test::readFile(dir.file("m.pgm")).substr(0, 15), "P5\n480 768 255\n");
}
