// The public matching functions (kestrel/match.h): each search against the
// plain nested loops that define it and against what the matcher programs
// report, the refusals of bad input, and two threads matching at once.
#include <kestrel/match.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "matcher_files.h"
#include "search.h"
#include "test_support.h"

using kestrel::Features;
using kestrel::MatchLimits;
using kestrel::MatchOptions;
using kestrel::MatchResult;
using kestrel::RegionRows;
using kestrel::Status;

namespace {

// A NaN limit makes every comparison such as best > limit false, so it would quietly prune
// nothing; the refusal cases below use it for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// As a limit, infinity prunes nothing either, since no distance is greater than it, but it is an
// accepted value and the end of the refusal test passes it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A small deterministic generator: uniform in [0, 1), 53 bits.
class Sequence {
public:
  // The same seed gives the same numbers on each run, so a failing case can be repeated exactly.
  explicit Sequence(unsigned long long seed) : _state(seed) {}
  double next() {
    // Unsigned arithmetic wraps on overflow by definition, and the generator relies on that.
    _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Dropping 11 bits leaves the upper 53, and the divisor is 2^53. Each 53-bit integer fits a
    // double exactly, so the quotient is exact and stays below 1, which the index draws below
    // depend on.
    return static_cast<double>(_state >> 11) / 9007199254740992.0;
  }

private:
  // The helpers take the generator by reference, so each draw moves the state on for the next one.
  // Adding, removing or reordering draws changes all the data made after that place.
  unsigned long long _state;
};

// count points in [0, 100)^2 of both laplace signs; descriptor values on a
// coarse grid (multiples of 0.25) so that equal distances occur, and every
// fifth point an exact copy of an earlier one (a tie at distance 0 for a
// point of the other set that copies it too).
Features randomFeatures(Sequence& random, std::size_t count, int length) {
  // The descriptors lie one after another in a single vector, length values to a point, so a
  // point's values must be pushed before descriptor(k) is used to overwrite them.
  Features f;
  f.length = length;
  for (std::size_t k = 0; k < count; ++k) {
    kestrel::Keypoint p;
    p.x = 100.0 * random.next();
    p.y = 100.0 * random.next();
    p.laplace = random.next() < 0.5 ? 1 : -1;
    f.keypoints.push_back(p);
    // A draw of 0.6 gives floor(2.4) * 0.25 = 0.5; the possible values are 0, 0.25, 0.5 and 0.75.
    // These are exact in binary, and so are their differences and squares, so distances that
    // should tie do so to the last bit.
    for (int v = 0; v < length; ++v) f.descriptors.push_back(std::floor(random.next() * 4.0) * 0.25);
    // The k >= 5 test keeps out k = 0, which is also a multiple of 5 but has no earlier point to
    // copy.
    if (k >= 5 && k % 5 == 0) {
      // The draw is below 1, so the index is at most k - 1: with k = 10, a draw of 0.37 picks
      // point 3.
      const std::size_t from = static_cast<std::size_t>(random.next() * static_cast<double>(k));
      for (int v = 0; v < length; ++v) f.descriptor(k)[v] = f.descriptor(from)[v];
      // Only points of equal laplace are compared, so a copy that kept its own sign might never
      // compete with its original for the same partner.
      f.keypoints[k].laplace = f.keypoints[from].laplace;
    }
  }
  return f;
}

// Image 2 copies some image-1 descriptors exactly (ties across the sets).
void shareDescriptors(const Features& f1, Features& f2, Sequence& random) {
  // Without points in image 1 the index drawn below would be 0 and read past the end.
  if (f1.empty()) return;
  for (std::size_t j = 0; j < f2.size(); j += 3) {
    const std::size_t i = static_cast<std::size_t>(random.next() * static_cast<double>(f1.size()));
    // The shorter of the two lengths ends the copy, so neither descriptor is overrun when the sets
    // differ in length.
    for (int v = 0; v < f2.length && v < f1.length; ++v) f2.descriptor(j)[v] = f1.descriptor(i)[v];
    // Without the same laplace the pair would be skipped and the tie at distance 0 would not
    // arise.
    f2.keypoints[j].laplace = f1.keypoints[i].laplace;
  }
}

// One region row per point: boxes of half size r around a random centre,
// strips in a random direction.
Features randomBoxes(Sequence& random, std::size_t count) {
  // The rows travel in a Features object, with the four or eight values of a region in the place
  // of a descriptor; regionRows turns that into the form the searches take.
  Features f;
  f.length = kestrel::kBoxValues;
  for (std::size_t k = 0; k < count; ++k) {
    // The default keypoint carries no position of use; it is there so that size() counts the rows.
    f.keypoints.emplace_back();
    // Half sizes run up to 60 on a field 100 wide, so boxes range from almost nothing to larger
    // than the field, and many reach beyond its edge.
    const double x = 100.0 * random.next(), y = 100.0 * random.next(), r = 60.0 * random.next();
    // The order is lower x, upper x, lower y, upper y. A centre of (50, 40) with r = 10 gives 40,
    // 60, 30, 50.
    for (double v : {x - r, x + r, y - r, y + r}) f.descriptors.push_back(v);
  }
  return f;
}

// Works like randomBoxes, with rows of eight values.
Features randomStrips(Sequence& random, std::size_t count) {
  Features f;
  f.length = kestrel::kStripValues;
  for (std::size_t k = 0; k < count; ++k) {
    f.keypoints.emplace_back();
    // 6.283 is just under a full turn in radians, so the directions cover practically the whole
    // circle.
    const double angle = 6.283 * random.next();
    // The first four values are a unit direction and the one a quarter turn from it; their dot
    // product, -cos * sin + sin * cos, is 0. A braced list is evaluated from left to right, so the
    // four draws in it come in the same order with every compiler.
    for (double v : {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 100.0 * random.next(),
                     100.0 * random.next(), 150.0 * random.next(), 40.0 * random.next()})
      f.descriptors.push_back(v);
  }
  return f;
}

// --- the plain loops that define the searches ---

double distance(const Features& f1, std::size_t i, const Features& f2, std::size_t j, int length) {
  // No bound is passed, so the sum runs over all length values.
  return kestrel::distSquare(f1.descriptor(i), f2.descriptor(j), length);
}

// Candidates are offered in ascending j, which fixes the order in which equal distances arrive. An
// image-1 point without an admitted candidate keeps its untouched Nearest entry, and admit is
// asked only about pairs of equal laplace.
MatchResult plainOneSided(const Features& f1, const Features& f2, int length,
                          const std::function<bool(std::size_t, std::size_t)>& admit) {
  std::vector<kestrel::Nearest> nearest(f1.size());
  for (std::size_t i = 0; i < f1.size(); ++i)
    for (std::size_t j = 0; j < f2.size(); ++j)
      if (f1.keypoints[i].laplace == f2.keypoints[j].laplace && admit(i, j))
        nearest[i].offer(static_cast<int>(j), distance(f1, i, f2, j, length));
  return kestrel::oneSidedResult(nearest);
}

// The tables of the plain loop; with bounded, each distance stops once it
// exceeds the larger second-nearest distance (the limited searches).
kestrel::NearestTables plainTables(const Features& f1, const Features& f2, int length,
                                   const std::function<bool(std::size_t, std::size_t)>& admit, bool bounded = false) {
  // Each admitted pair updates the entries of both its points, so one pass over the pairs ranks
  // neighbours in both directions.
  kestrel::NearestTables tables(f1.size(), f2.size());
  for (std::size_t i = 0; i < f1.size(); ++i)
    for (std::size_t j = 0; j < f2.size(); ++j) {
      if (f1.keypoints[i].laplace != f2.keypoints[j].laplace || !admit(i, j)) continue;
      // The larger value is needed because a pair can still rank for one of its points only. With
      // second1[i] = 0.5 and second2[j] = 2.0, a distance of 0.9 is of no use to i but may be the
      // nearest for j, and stopping at 0.5 would lose it. The bound is taken anew for each pair
      // because earlier updates change the tables.
      const double bound = std::max(tables.second1[i], tables.second2[j]);
      const double d = bounded ? kestrel::distSquare(f1.descriptor(i), f2.descriptor(j), length, &bound)
                               : distance(f1, i, f2, j, length);
      tables.update(static_cast<int>(i), static_cast<int>(j), d);
    }
  return tables;
}

// Compares partners, pairs and their order, and the ratios bit for bit; what names the case in the
// failure message.
void expectSame(const MatchResult& actual, const MatchResult& expected, const std::string& what) {
  // Two empty results would compare equal and prove nothing. Small sets may really have no match,
  // so a match is demanded only from 30 entries on.
  if (actual.partner.size() >= 30) {
    EXPECT_FALSE(expected.pairs.empty()) << what << ": the sets should match";
  }
  EXPECT_EQ(actual.partner, expected.partner) << what;
  // The fatal form leaves this function before the loop could index beyond the shorter list; the
  // calling test carries on.
  ASSERT_EQ(actual.pairs.size(), expected.pairs.size()) << what;
  for (std::size_t n = 0; n < actual.pairs.size(); ++n) {
    EXPECT_EQ(actual.pairs[n].index1, expected.pairs[n].index1) << what << ", pair " << n;
    EXPECT_EQ(actual.pairs[n].index2, expected.pairs[n].index2) << what << ", pair " << n;
    // Comparing bytes accepts no rounding difference at all. It also takes two NaNs of the same
    // bits as equal, which == would not.
    EXPECT_EQ(std::memcmp(&actual.pairs[n].ratio, &expected.pairs[n].ratio, sizeof(double)), 0)
        << what << ", pair " << n << ": " << actual.pairs[n].ratio << " vs " << expected.pairs[n].ratio;
  }
}

// Sizes of one input: the points of each image and the values in a descriptor.
struct Shape {
  std::size_t count1, count2;
  int length;
};
// The shapes include an empty set on either side and on both, and a single pair whose descriptors
// have no values at all.
const Shape kShapes[] = {{0, 0, 4}, {0, 7, 4}, {9, 0, 4}, {1, 1, 0}, {13, 11, 3}, {37, 45, 7}, {60, 50, 64}};

}  // namespace

// Each search runs on the same points as a plain loop whose admission test and pruning rule are
// written out here, and the two results must agree exactly. One generator runs through all the
// shapes, so changing or reordering them changes the data of those that follow.
TEST(MatchApi, EverySearchEqualsThePlainLoopsThatDefineIt) {
  Sequence random(17);
  // Residual 0.01 (y - y') + 0.0001 (x' - x): bands about 100 rows wide,
  // slightly turned, so that many candidates share one.
  const double F[9] = {0.0, 0.0, 0.0001, 0.0, 0.0, -0.01, -0.0001, 0.01, 0.0};
  for (const Shape& shape : kShapes) {
    Features f1 = randomFeatures(random, shape.count1, shape.length);
    Features f2 = randomFeatures(random, shape.count2, shape.length);
    // This changes f2, so it has to come before any search or reference loop reads it.
    shareDescriptors(f1, f2, random);
    const Features boxes1 = randomBoxes(random, shape.count1), boxes2 = randomBoxes(random, shape.count2);
    const Features strips1 = randomStrips(random, shape.count1), strips2 = randomStrips(random, shape.count2);
    const RegionRows b1 = kestrel::regionRows(boxes1), b2 = kestrel::regionRows(boxes2);
    const RegionRows s1 = kestrel::regionRows(strips1), s2 = kestrel::regionRows(strips2);
    const std::string what = std::to_string(shape.count1) + " x " + std::to_string(shape.count2) + " points of " +
                             std::to_string(shape.length) + " values";
    const int n = shape.length;
    auto all = [](std::size_t, std::size_t) { return true; };
    // One direction is enough: the image-2 point lies in the box of the image-1 point, or the
    // reverse. A region row of one image is therefore tested against positions in the other.
    auto inBoxes = [&](std::size_t i, std::size_t j) {
      return kestrel::insideBox(f2.keypoints[j].x, f2.keypoints[j].y, kestrel::regionRow(b1, i)) ||
             kestrel::insideBox(f1.keypoints[i].x, f1.keypoints[i].y, kestrel::regionRow(b2, j));
    };
    // The same either-way rule as for the boxes.
    auto inStrips = [&](std::size_t i, std::size_t j) {
      return kestrel::insideStrip(f2.keypoints[j].x, f2.keypoints[j].y, kestrel::regionRow(s1, i)) ||
             kestrel::insideStrip(f1.keypoints[i].x, f1.keypoints[i].y, kestrel::regionRow(s2, j));
    };
    // Forms line = F (x, y, 1) and then its product with (x', y', 1). For equal x, y = 60 against
    // y' = 20 gives 0.4 and is admitted, while y = 80 against y' = 20 gives 0.6 and is not.
    // Floating-point addition depends on grouping, so regrouping these sums could move a pair
    // across the edge of the band, which itself belongs to the band.
    auto inBand = [&](std::size_t i, std::size_t j) {
      double line[3];
      for (int k = 0; k < 3; ++k)
        line[k] = ((F[3 * k] * f1.keypoints[i].x) + (F[3 * k + 1] * f1.keypoints[i].y)) + F[3 * k + 2];
      const double residual = ((line[0] * f2.keypoints[j].x) + (line[1] * f2.keypoints[j].y)) + line[2];
      return -0.5 <= residual && residual <= 0.5;
    };
    // The tables come by value because prune changes them. At ratio 0.7, best 0.5 with second 0.6
    // is dropped (0.5 > 0.42), and best 0.25 with second 0.5 stays. The comparison is strict, so
    // two exact copies, best and second both 0, stay as well.
    auto mutual = [](kestrel::NearestTables tables, double ratio) {
      tables.prune([ratio](double best, double second) { return best > ratio * second; });
      return tables.keepMutual();
    };
    const MatchLimits limits{0.9, 0.8};

    // One result object serves all the calls, so each search must also replace whatever the one
    // before it left there.
    MatchResult result;
    ASSERT_TRUE(kestrel::matchOneSided(f1, f2, result));
    expectSame(result, plainOneSided(f1, f2, n, all), "one-sided, " + what);
    ASSERT_TRUE(kestrel::matchMutual(f1, f2, result));
    expectSame(result, mutual(plainTables(f1, f2, n, all), 0.7), "mutual, " + what);
    ASSERT_TRUE(kestrel::matchBoxes(f1, f2, b1, b2, result));
    expectSame(result, mutual(plainTables(f1, f2, n, inBoxes), 0.7), "boxes, " + what);
    ASSERT_TRUE(kestrel::matchStrips(f1, f2, s1, s2, result));
    kestrel::NearestTables strips = plainTables(f1, f2, n, inStrips);
    // An entry goes only when both conditions hold. Best 0.3 with second 0.4 is dropped (0.3 >
    // 0.28 and below 0.4); best 0.5 with second 0.6 fails the ratio too, but stays because it is
    // not below 0.4.
    strips.prune([](double best, double second) { return best > 0.7 * second && best < 0.4; });
    expectSame(result, strips.keepMutual(), "strips, " + what);
    // Here a pair needs both kinds of region, each by its own either-way rule; the box and the
    // strip may be satisfied in different directions.
    auto limited = [&](std::size_t i, std::size_t j) { return inBoxes(i, j) && inStrips(i, j); };
    kestrel::NearestTables bounded = plainTables(f1, f2, n, limited, true);
    // Either limit alone is enough to drop an entry. The tables are pruned once and serve both
    // comparisons below, settleClaims first and keepMutual second.
    bounded.prune([&limits](double best, double second) { return best > limits.ratio * second || best > limits.absolute; });
    ASSERT_TRUE(kestrel::matchClaims(f1, f2, s1, s2, b1, b2, limits, result));
    expectSame(result, kestrel::settleClaims(bounded), "claims, " + what);
    ASSERT_TRUE(kestrel::matchLimits(f1, f2, s1, s2, b1, b2, limits, result));
    expectSame(result, bounded.keepMutual(), "limits, " + what);
    ASSERT_TRUE(kestrel::matchEpipolarOneSided(f1, f2, F, result));
    expectSame(result, plainOneSided(f1, f2, n, inBand), "epipolar one-sided, " + what);
    ASSERT_TRUE(kestrel::matchEpipolar(f1, f2, F, result));
    // The epipolar search is held to a ratio of 0.8, not the 0.7 of the mutual and box searches.
    expectSame(result, mutual(plainTables(f1, f2, n, inBand), 0.8), "epipolar, " + what);

    // Every pair's distance, whatever the laplace; a shorter length reads
    // only the first values.
    for (int length : {n, n / 2}) {
      MatchOptions options;
      // n / 2 rounds down, so 7 values become 3, and 0 stays 0.
      options.length = length;
      std::vector<double> matrix;
      ASSERT_TRUE(kestrel::allDistances(f1, f2, matrix, options));
      // Must hold before the matrix is indexed in the callback below.
      ASSERT_EQ(matrix.size(), f1.size() * f2.size());
      // Counts the rows delivered. Together with the check inside the callback it demands
      // ascending rows from 0, each once, and the check after the call finds missing rows at the
      // end. With 9 points against none, nine calls are still expected though the matrix is empty.
      std::size_t visits = 0;
      ASSERT_TRUE(kestrel::forEachDistanceRow(
          f1, f2,
          [&](std::size_t i, const double* row) {
            EXPECT_EQ(i, visits++);
            for (std::size_t j = 0; j < f2.size(); ++j) {
              const double d = distance(f1, i, f2, j, length);
              EXPECT_EQ(std::memcmp(&row[j], &d, sizeof d), 0) << what << ": " << i << " " << j;
              // The matrix is stored row by row: with 11 points in image 2, pair (2, 3) is at 2 *
              // 11 + 3 = 25.
              EXPECT_EQ(std::memcmp(&matrix[i * f2.size() + j], &d, sizeof d), 0) << what << ": " << i << " " << j;
            }
          },
          options));
      EXPECT_EQ(visits, f1.size()) << what;
    }
  }
}

TEST(MatchApi, TheProgramsReportWhatTheFunctionsReturn) {
  // Each program on files of the same points and regions, against the
  // report text of the public function's result.
  std::vector<kestrel_test::PointLine> lines1, lines2;
  kestrel_test::scatteredPoints(7, 40, 50, 6, lines1, lines2);
  Sequence random(3);
  const Features boxes1 = randomBoxes(random, lines1.size()), boxes2 = randomBoxes(random, lines2.size());
  const Features strips1 = randomStrips(random, lines1.size()), strips2 = randomStrips(random, lines2.size());
  // The length of 6 must agree with the one given to pointFile below, and each line's descriptor
  // must hold that many values, or later descriptors would shift.
  auto featuresOf = [](const std::vector<kestrel_test::PointLine>& lines) {
    Features f;
    f.length = 6;
    for (const auto& line : lines) {
      kestrel::Keypoint p;
      p.x = line.x;
      p.y = line.y;
      p.laplace = line.laplace;
      f.keypoints.push_back(p);
      f.descriptors.insert(f.descriptors.end(), line.descriptor.begin(), line.descriptor.end());
    }
    return f;
  };
  // Cuts the flat values back into one vector per region, the form regionFile takes.
  auto records = [](const Features& regions) {
    std::vector<std::vector<double>> rows;
    for (std::size_t k = 0; k < regions.size(); ++k)
      rows.emplace_back(regions.descriptor(k), regions.descriptor(k) + regions.length);
    return rows;
  };
  const Features f1 = featuresOf(lines1), f2 = featuresOf(lines2);
  kestrel_test::TempDir dir;
  kestrel_test::writeFile(dir.file("p1"), kestrel_test::pointFile(lines1, 6));
  kestrel_test::writeFile(dir.file("p2"), kestrel_test::pointFile(lines2, 6));
  kestrel_test::writeFile(dir.file("b1"), kestrel_test::regionFile(records(boxes1), kestrel::kBoxValues));
  kestrel_test::writeFile(dir.file("b2"), kestrel_test::regionFile(records(boxes2), kestrel::kBoxValues));
  kestrel_test::writeFile(dir.file("s1"), kestrel_test::regionFile(records(strips1), kestrel::kStripValues));
  kestrel_test::writeFile(dir.file("s2"), kestrel_test::regionFile(records(strips2), kestrel::kStripValues));
  kestrel_test::writeFile(dir.file("F"), "0 0 0.01\n0 0 -1\n-0.01 1 0\n");
  // These are the numbers written to the file F above, and the two must be changed together. They
  // give the residual (y - y') + 0.01 (x' - x), a far narrower band than in the test before.
  const double F[9] = {0, 0, 0.01, 0, 0, -1, -0.01, 1, 0};
  const RegionRows b1 = kestrel::regionRows(boxes1), b2 = kestrel::regionRows(boxes2);
  const RegionRows s1 = kestrel::regionRows(strips1), s2 = kestrel::regionRows(strips2);
  // Must agree with the -abs and -ratio arguments in limited below.
  const MatchLimits limits{0.5, 0.9};

  // The report texts are compared whole, so spaces, full stops and line ends count, and so does
  // the order of the pairs.
  auto pairLines = [](const MatchResult& r) {
    std::ostringstream text;
    for (const kestrel::Match& m : r.pairs)
      text << " Matched feature " << m.index1 << " in image 1 with feature " << m.index2 << " in image 2.\n";
    return text.str();
  };
  auto oneSided = [&](const MatchResult& r) {
    return pairLines(r) + " --> Matched " + std::to_string(r.pairs.size()) + " features of " +
           std::to_string(r.partner.size()) + " in image 1.\n";
  };
  auto mutual = [&](const MatchResult& r) {
    return pairLines(r) + "Matched " + std::to_string(r.pairs.size()) + " points.\n";
  };
  // The stream prints six significant digits by default, so a ratio of 2/3 appears as 0.666667 and
  // is compared only as far as it is printed.
  auto claims = [](const MatchResult& r) {
    std::ostringstream text;
    for (const kestrel::Match& m : r.pairs)
      text << " Matched feature " << m.index1 << " in image 1 with feature " << m.index2 << " in image 2 " << m.ratio
           << " Ratio\n";
    text << "Matched " << r.pairs.size() << " points.\n";
    return text.str();
  };
  std::vector<double> matrix;
  ASSERT_TRUE(kestrel::allDistances(f1, f2, matrix));
  // Distances too are compared as printed, with the stream's default precision.
  std::ostringstream distances;
  for (std::size_t i = 0; i < f1.size(); ++i)
    for (std::size_t j = 0; j < f2.size(); ++j) distances << i << " " << j << " " << matrix[i * f2.size() + j] << "\n";

  // The indices link these results to the runs table below; note that limits comes before claims.
  MatchResult r[8];
  ASSERT_TRUE(kestrel::matchOneSided(f1, f2, r[0]));
  ASSERT_TRUE(kestrel::matchMutual(f1, f2, r[1]));
  ASSERT_TRUE(kestrel::matchBoxes(f1, f2, b1, b2, r[2]));
  ASSERT_TRUE(kestrel::matchStrips(f1, f2, s1, s2, r[3]));
  ASSERT_TRUE(kestrel::matchLimits(f1, f2, s1, s2, b1, b2, limits, r[4]));
  ASSERT_TRUE(kestrel::matchClaims(f1, f2, s1, s2, b1, b2, limits, r[5]));
  ASSERT_TRUE(kestrel::matchEpipolarOneSided(f1, f2, F, r[6]));
  ASSERT_TRUE(kestrel::matchEpipolar(f1, f2, F, r[7]));
  ASSERT_FALSE(r[5].pairs.empty());   // the sets do match: the comparisons below are not of empty reports

  const std::vector<std::string> points = {"-k1", dir.file("p1"), "-k2", dir.file("p2")};
  // Takes the arguments by value and appends the point files, so no list is ever empty and args[0]
  // can be printed on failure.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), points.begin(), points.end());
    return args;
  };
  // In this list -S1 and -S2 name the strip files and -RS1 and -RS2 the boxes, whereas boxsearch
  // is given its boxes under -S1 and -S2.
  const std::vector<std::string> limited = {"-s", "-S1", dir.file("s1"), "-S2", dir.file("s2"), "-RS1", dir.file("b1"),
                                            "-RS2", dir.file("b2"), "-abs", "0.5", "-ratio", "0.9"};
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string expected;
  } runs[] = {
      {"mutualsearch", with({}), oneSided(r[0])},
      {"mutualsearch", with({"-s"}), mutual(r[1])},
      {"mutualsearch", with({"-d"}), distances.str()},
      {"boxsearch", with({"-s", "-S1", dir.file("b1"), "-S2", dir.file("b2")}), mutual(r[2])},
      {"stripsearch", with({"-s", "-S1", dir.file("s1"), "-S2", dir.file("s2")}), mutual(r[3])},
      {"stripsearch-limits", with(limited), mutual(r[4])},
      {"coversearch", with(limited), claims(r[5])},
      {"epipolarsearch", with({"-F", dir.file("F")}), oneSided(r[6])},
      {"epipolarsearch", with({"-s", "-F", dir.file("F")}), mutual(r[7])},
  };
  for (const auto& run : runs) {
    const kestrel_test::RunResult result = kestrel_test::run(run.program, run.args);
    // Non-fatal checks, so one program's failure does not hide the results of the others.
    EXPECT_EQ(result.status, 0) << run.program << ": " << result.err;
    EXPECT_EQ(result.out, run.expected) << run.program << " " << run.args[0];
  }
}

// Runs every function on every way of spoiling the input. A refusal must give a message of one
// line and leave the caller's output as it was.
TEST(MatchApi, BadInputIsRefusedWithOneLineAndNothingComputed) {
  Sequence random(5);
  // The cases below count on these sizes: 6 and 5 points of 4 values. Five box rows are one short
  // for image 1, four strip rows one short for image 2, and a length of 5 is beyond both.
  const Features good1 = randomFeatures(random, 6, 4), good2 = randomFeatures(random, 5, 4);
  const Features boxes1 = randomBoxes(random, 6), boxes2 = randomBoxes(random, 5);
  const Features strips1 = randomStrips(random, 6), strips2 = randomStrips(random, 5);
  const double F[9] = {};
  // Holds one complete set of arguments, so that a case can spoil a single item and leave the rest
  // good.
  struct Inputs {
    Features f1, f2;
    MatchOptions options;
    RegionRows boxes1, boxes2, strips1, strips2;
    MatchLimits limits;
  };
  // Builds a new set for each call, so the damage of one case does not reach the next.
  auto base = [&]() {
    return Inputs{good1, good2, {}, kestrel::regionRows(boxes1), kestrel::regionRows(boxes2),
                  kestrel::regionRows(strips1), kestrel::regionRows(strips2), {}};
  };
  // Which functions a case concerns: every one, those with regions, or the
  // limited ones.
  enum Scope { Every, Boxes, Strips, Limited };
  const struct {
    const char* name;
    Scope scope;
    std::function<void(Inputs&)> spoil;
  } cases[] = {
      {"image-1 descriptors one value short", Every, [](Inputs& in) { in.f1.descriptors.pop_back(); }},
      {"image-2 descriptors one value too many", Every, [](Inputs& in) { in.f2.descriptors.push_back(0.0); }},
      {"a negative descriptor length", Every,
       [](Inputs& in) {
         // Points and values are emptied as well, so that the number of values, 0, still equals
         // points times length and a plain count mismatch cannot be the cause of the refusal.
         in.f1.length = -4;
         in.f1.descriptors.clear();
         in.f1.keypoints.clear();
       }},
      {"lengths differ, none given", Every, [](Inputs& in) { in.f2 = Features{in.f2.keypoints, 3, std::vector<double>(in.f2.size() * 3)}; }},
      {"length beyond image 1", Every, [](Inputs& in) { in.options.length = 5; }},
      {"length beyond image 2", Every,
       [](Inputs& in) {
         // The given length of 3 fits the 4 values of image 1 but not the 2 of image 2, whose
         // value count is kept consistent with its new length.
         in.f2 = Features{in.f2.keypoints, 2, std::vector<double>(in.f2.size() * 2)};
         in.options.length = 3;
       }},
      {"a negative length given", Every, [](Inputs& in) { in.options.length = -2; }},
      {"image-1 boxes one row short", Boxes, [](Inputs& in) { in.boxes1.rows = 5; }},
      {"image-2 boxes of 3 values", Boxes, [](Inputs& in) { in.boxes2.stride = 3; }},
      {"image-1 boxes without values", Boxes, [](Inputs& in) { in.boxes1.data = nullptr; }},
      {"image-2 strips one row short", Strips, [](Inputs& in) { in.strips2.rows = 4; }},
      {"image-1 strips of 7 values", Strips, [](Inputs& in) { in.strips1.stride = 7; }},
      {"absolute limit NaN", Limited, [](Inputs& in) { in.limits.absolute = kNaN; }},
      {"ratio limit NaN", Limited, [](Inputs& in) { in.limits.ratio = kNaN; }},
  };
  // Every function, with the scopes whose cases it refuses.
  const struct {
    const char* name;
    std::vector<Scope> scopes;
    // One signature for all the functions; those that do not fill a MatchResult use it below to
    // show that they computed something.
    std::function<Status(const Inputs&, MatchResult&)> call;
  } functions[] = {
      {"matchOneSided", {Every}, [](const Inputs& in, MatchResult& r) { return kestrel::matchOneSided(in.f1, in.f2, r, in.options); }},
      {"matchMutual", {Every}, [](const Inputs& in, MatchResult& r) { return kestrel::matchMutual(in.f1, in.f2, r, in.options); }},
      {"matchBoxes", {Every, Boxes},
       [](const Inputs& in, MatchResult& r) { return kestrel::matchBoxes(in.f1, in.f2, in.boxes1, in.boxes2, r, in.options); }},
      {"matchStrips", {Every, Strips},
       [](const Inputs& in, MatchResult& r) { return kestrel::matchStrips(in.f1, in.f2, in.strips1, in.strips2, r, in.options); }},
      {"matchLimits", {Every, Boxes, Strips, Limited},
       [](const Inputs& in, MatchResult& r) {
         return kestrel::matchLimits(in.f1, in.f2, in.strips1, in.strips2, in.boxes1, in.boxes2, in.limits, r, in.options);
       }},
      {"matchClaims", {Every, Boxes, Strips, Limited},
       [](const Inputs& in, MatchResult& r) {
         return kestrel::matchClaims(in.f1, in.f2, in.strips1, in.strips2, in.boxes1, in.boxes2, in.limits, r, in.options);
       }},
      {"matchEpipolarOneSided", {Every},
       [&F](const Inputs& in, MatchResult& r) { return kestrel::matchEpipolarOneSided(in.f1, in.f2, F, r, in.options); }},
      {"matchEpipolar", {Every},
       [&F](const Inputs& in, MatchResult& r) { return kestrel::matchEpipolar(in.f1, in.f2, F, r, in.options); }},
      {"allDistances", {Every},
       [](const Inputs& in, MatchResult& r) {
         // A recognisable content that a refused call must leave alone. Emptying the matrix also
         // counts as a change.
         std::vector<double> matrix{-1.0};
         const Status s = kestrel::allDistances(in.f1, in.f2, matrix, in.options);
         if (matrix != std::vector<double>{-1.0}) r.partner.push_back(99);   // changed: seen as computed
         return s;
       }},
      {"forEachDistanceRow", {Every},
       [](const Inputs& in, MatchResult& r) {
         // A single row handed to the callback is enough to alter partner and so fail the check
         // for an untouched result.
         return kestrel::forEachDistanceRow(in.f1, in.f2, [&r](std::size_t, const double*) { r.partner.push_back(99); },
                                            in.options);
       }},
  };
  for (const auto& function : functions) {
    MatchResult untouched;
    // Shows first that the unspoiled input is accepted; otherwise a function that refuses
    // everything would pass all the cases.
    ASSERT_TRUE(function.call(base(), untouched)) << function.name << " on good input";
    for (const auto& c : cases) {
      Inputs in = base();
      c.spoil(in);
      const bool concerned = std::find(function.scopes.begin(), function.scopes.end(), c.scope) != function.scopes.end();
      MatchResult result;
      // The marker tells an untouched result from one that was cleared or filled.
      result.partner = {-7};
      const Status s = function.call(in, result);
      // The call has been made all the same, but neither its status nor its result is judged.
      if (!concerned) continue;   // e.g. boxes spoiled for a search that takes none
      EXPECT_FALSE(s.ok()) << function.name << ": " << c.name;
      EXPECT_FALSE(s.message().empty()) << function.name << ": " << c.name;
      EXPECT_EQ(s.message().find('\n'), std::string::npos) << function.name << ": " << c.name;
      EXPECT_EQ(result.partner, std::vector<int>{-7}) << function.name << ": " << c.name;
      EXPECT_TRUE(result.pairs.empty()) << function.name << ": " << c.name;
    }
  }
  // What check() lets through: a length below both, infinite limits, and
  // no region rows for no points (a table of rows of no values is refused
  // all the same).
  Inputs in = base();
  in.options.length = 2;
  EXPECT_EQ(in.options.lengthFor(in.f1, in.f2), 2);
  // With a second distance of 0 the product infinity * 0 is NaN, and a comparison with NaN is
  // false, so by the pruning rule of the first test such an entry stays too.
  in.limits = {kInfinity, kInfinity};
  MatchResult result;
  EXPECT_TRUE(kestrel::matchClaims(in.f1, in.f2, in.strips1, in.strips2, in.boxes1, in.boxes2, in.limits, result, in.options));
  // No data and no rows, but the right number of values per row, which is what sets it apart from
  // the default RegionRows refused below.
  const RegionRows noRows{nullptr, 0, kestrel::kBoxValues};
  EXPECT_TRUE(kestrel::matchBoxes(Features{}, Features{}, noRows, noRows, result));
  // The same result object was filled by the call before, so this also shows that an accepted
  // search of no points clears it.
  EXPECT_EQ(result.partner, std::vector<int>{});
  EXPECT_FALSE(kestrel::matchBoxes(Features{}, Features{}, RegionRows{}, RegionRows{}, result));
}

TEST(MatchApi, TwoThreadsMatchingAtOnceGetTheResultsOfOne) {
  Sequence random(11);
  Features f1 = randomFeatures(random, 300, 64), f2 = randomFeatures(random, 350, 64);
  shareDescriptors(f1, f2, random);
  const Features boxes1 = randomBoxes(random, 300), boxes2 = randomBoxes(random, 350);
  const Features strips1 = randomStrips(random, 300), strips2 = randomStrips(random, 350);
  // Both threads read the same points and regions through the captured references; only the
  // results are separate. Each round overwrites the one before, so the results compared are those
  // of the last, while the repetition gives the threads more time to overlap.
  auto both = [&](MatchResult& mutual, MatchResult& claims) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(kestrel::matchMutual(f1, f2, mutual));
      EXPECT_TRUE(kestrel::matchClaims(f1, f2, kestrel::regionRows(strips1), kestrel::regionRows(strips2),
                                       kestrel::regionRows(boxes1), kestrel::regionRows(boxes2), MatchLimits{1.0, 0.9},
                                       claims));
    }
  };
  // One pair of results per caller, mutual at index 0 and claims at index 1, so no two threads
  // write to the same object.
  MatchResult alone[2], first[2], second[2];   // expectSame checks that alone matched something
  // The reference run ends before either thread starts.
  both(alone[0], alone[1]);
  std::thread a([&] { both(first[0], first[1]); });
  std::thread b([&] { both(second[0], second[1]); });
  // Both joins must come before the results are read. They are also needed because destroying a
  // std::thread that is still joinable ends the program.
  a.join();
  b.join();
  for (int k = 0; k < 2; ++k) {
    // Each thread is compared with the single run rather than with the other thread, so an error
    // common to both would still show.
    expectSame(first[k], alone[k], "first thread");
    expectSame(second[k], alone[k], "second thread");
  }
}
