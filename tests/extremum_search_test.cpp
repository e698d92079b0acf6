// extremum_search_test.cpp: FastHessian's search on hand-built maps (block
// scan, refinement, moves, thresholds, point making) and the 3 x 3 solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fasthessian.h"

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;

// ------------------------------------------------- search on hand-built maps

namespace {

// A detector over a blank 163 x 163 image with step 4: maps of 40 x 40
// cells, one octave, filled by hand. Cell (r, c) is integral-image position
// (4c, 4r); the integral image (164 x 164) is zero, so every kept point has
// Laplacian sign -1.
class HandBuiltMaps : public ::testing::Test {
protected:
  static constexpr int kSize = 40;
  static constexpr int kStep = 4;

  void build(double threshold, int filterSize = 9) {
    _points.clear();
    _source = std::make_unique<Image>(163, 163);
    _integral = std::make_unique<Image>(_source.get(), false);
    _fh = std::make_unique<FastHessian>(_integral.get(), _points, threshold, false, static_cast<short>(filterSize),
                                        static_cast<short>(kStep), static_cast<short>(1));
    _borders.assign(static_cast<size_t>(_fh->layerCount()), 6);
  }
  void SetUp() override { build(1.0); }

  void fill(double value) {
    for (int i = 0; i < _fh->layerCount(); ++i)
      for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c) set(i, r, c, value);
  }
  void set(int map, int row, int column, double value) { _fh->layer(map)->setPix(column, row, value); }

  // A quadratic bowl 64 - (l - l0)^2 - (r - r0)^2 - (c - c0)^2 over every
  // map; with centres in quarters every value and fit is exact.
  void bowl(double l0, double r0, double c0) {
    for (int i = 0; i < _fh->layerCount(); ++i)
      for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c)
          set(i, r, c, 64.0 - (i - l0) * (i - l0) - (r - r0) * (r - r0) - (c - c0) * (c - c0));
  }

  // Values around (map, row, column) on zero maps: the fit's matrix is then
  // diagonal and each offset is -gradient / curvature along its own axis.
  struct Stencil {
    double centre, rowBefore, rowAfter, columnBefore, columnAfter, mapBelow, mapAbove;
  };
  void stencil(int map, int row, int column, const Stencil& s) {
    fill(0.0);
    set(map, row, column, s.centre);
    set(map, row - 1, column, s.rowBefore);
    set(map, row + 1, column, s.rowAfter);
    set(map, row, column - 1, s.columnBefore);
    set(map, row, column + 1, s.columnAfter);
    set(map - 1, row, column, s.mapBelow);
    set(map + 1, row, column, s.mapAbove);
  }

  void refine(int map, int row, int column, int steps) {
    _fh->interpFeature(map, row, column, nullptr, 0, 1, steps, _borders.data());
  }

  // Sigma of a point in octave 0 from its map and scale offset.
  static double sigma(double layerAndOffset) { return (3.0 + 2.0 * layerAndOffset) / 3.0; }

  std::unique_ptr<Image> _source;
  std::unique_ptr<Image> _integral;
  std::vector<Ipoint> _points;
  std::unique_ptr<FastHessian> _fh;
  std::vector<int> _borders;
};

}  // namespace

TEST_F(HandBuiltMaps, FitFindsTheStationaryPointOfAQuadratic) {
  bowl(1.25, 12.5, 20.75);
  double response = 0.0;
  ASSERT_EQ(_fh->fitQuadrat(1, 12, 20, response), 0);
  EXPECT_EQ(_fh->offset()[0], 0.25);
  EXPECT_EQ(_fh->offset()[1], 0.5);
  EXPECT_EQ(_fh->offset()[2], 0.75);
  EXPECT_EQ(response, 64.0);
  // A flat neighbourhood has a zero row: no fit.
  fill(3.0);
  EXPECT_EQ(_fh->fitQuadrat(2, 10, 10, response), -1);
}

TEST_F(HandBuiltMaps, CandidateMovesCellByCellTowardThePeak) {
  // Peak at map 1.25, row 12.25, column 12.75; candidate at (1, 10, 14).
  // Offsets (0.25, 2.25, -1.25) move it to (11, 13), then (1.25, -0.25) to
  // (12, 13), where (0.25, -0.25) is final. Without moves 2.25 is too far.
  struct Case { int steps; bool kept; };
  const Case cases[] = {{5, true}, {2, true}, {1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("steps " + std::to_string(c.steps));
    _points.clear();
    bowl(1.25, 12.25, 12.75);
    refine(1, 10, 14, c.steps);
    ASSERT_EQ(_points.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const Ipoint& p = _points[0];
    EXPECT_EQ(p.x, kStep * 12.75);
    EXPECT_EQ(p.y, kStep * 12.25);
    EXPECT_EQ(p.scale, sigma(1.25) * 1.2);
    EXPECT_EQ(p.strength, 64.0);
    EXPECT_EQ(p.laplace, -1);
  }
}

TEST_F(HandBuiltMaps, OffsetLimitsForMovingAndKeeping) {
  const double beyond = std::nextafter(3.0, 4.0);
  struct Case {
    const char* name;
    Stencil s;
    int steps;
    bool kept;
    double layerOffset, rowOffset, columnOffset;   // expected, when kept
  };
  // The candidate sits at map 1, row 20, column 20. Along an axis with
  // neighbours (-a, a) and centre 1 the offset is a / 2.
  const Case cases[] = {
      {"row offset 0.6 does not move", {1, -1.2, 1.2, 0, 0, 0, 0}, 5, true, 0, 0.6, 0},
      {"column offset -0.6 does not move", {1, 0, 0, 1.2, -1.2, 0, 0}, 5, true, 0, 0, -0.6},
      {"row offset 1.5 is kept", {1, -3, 3, 0, 0, 0, 0}, 0, true, 0, 1.5, 0},
      {"column offset -1.5 is kept", {1, 0, 0, 3, -3, 0, 0}, 0, true, 0, 0, -1.5},
      {"scale offset 1.5 is kept", {1, 0, 0, 0, 0, -3, 3}, 5, true, 1.5, 0, 0},
      {"scale offset -1.5 is kept", {1, 0, 0, 0, 0, 3, -3}, 5, true, -1.5, 0, 0},
      {"row offset beyond 1.5 is dropped", {1, -beyond, beyond, 0, 0, 0, 0}, 0, false, 0, 0, 0},
      {"scale offset beyond 1.5 is dropped", {1, 0, 0, 0, 0, -beyond, beyond}, 5, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _points.clear();
    stencil(1, 20, 20, c.s);
    refine(1, 20, 20, c.steps);
    ASSERT_EQ(_points.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(_points[0].y, kStep * (20 + c.rowOffset));
    EXPECT_EQ(_points[0].x, kStep * (20 + c.columnOffset));
    EXPECT_EQ(_points[0].scale, sigma(1 + c.layerOffset) * 1.2);
  }
}

TEST_F(HandBuiltMaps, RefinedResponseMustReachTheThreshold) {
  // A lone cell of 2.5: offsets 0, refined response 2.5.
  struct Case { double threshold; bool kept; };
  const Case cases[] = {{2.5, true}, {std::nextafter(2.5, 3.0), false}, {-1.0, true}};
  for (const Case& c : cases) {
    build(c.threshold);
    stencil(2, 15, 15, {2.5, 0, 0, 0, 0, 0, 0});
    refine(2, 15, 15, 5);
    ASSERT_EQ(_points.size(), c.kept ? 1u : 0u) << "threshold " << c.threshold;
    if (c.kept) {
      EXPECT_EQ(_points[0].strength, 2.5);
    }
    _points.clear();
  }
}

TEST_F(HandBuiltMaps, LaterOctavesUseTheScaleFormula) {
  // Five maps: 3 sigma = 3 + (f - 1) 5 + 2f (map + offset), which exceeds
  // the filter's own lobe in later octaves (12, 16, 20 in octave 1 for
  // filters of lobe 11, 15, 19; 34 for map 2 of octave 2). Positions are
  // cells of the first octave's grid: (cell + offset) f.
  struct Case { int factor, map, cell; double threeSigma; };
  const Case cases[] = {{1, 1, 15, 5}, {2, 1, 15, 12}, {2, 2, 10, 16}, {2, 3, 10, 20}, {4, 2, 5, 34}};
  for (const Case& c : cases) {
    SCOPED_TRACE("factor " + std::to_string(c.factor) + ", map " + std::to_string(c.map));
    _points.clear();
    stencil(c.map, c.cell, c.cell, {2.0, 0, 0, 0, 0, 0, 0});
    _fh->interpFeature(c.map, c.cell, c.cell, nullptr, 0, c.factor, 5, _borders.data());
    ASSERT_EQ(_points.size(), 1u);
    EXPECT_EQ(_points[0].x, kStep * (c.cell * c.factor));
    EXPECT_EQ(_points[0].y, kStep * (c.cell * c.factor));
    EXPECT_EQ(_points[0].scale, (c.threeSigma / 3.0) * 1.2);
  }
}

TEST_F(HandBuiltMaps, SixthFitIsFinal) {
  // Row 20 of map 1 holds c + 0.25 (-1)^c: every fit asks for a move of one
  // cell (offset +1 at even columns, -1 at odd), so the candidate swings
  // between columns 20 and 21 and is kept wherever its moves run out.
  struct Case { int steps; double column; };
  const Case cases[] = {{5, 21 - 1.0}, {4, 20 + 1.0}, {0, 20 + 1.0}};
  for (const Case& c : cases) {
    _points.clear();
    fill(0.0);
    for (int column = 0; column < kSize; ++column) set(1, 20, column, column + (column % 2 ? -0.25 : 0.25));
    refine(1, 20, 20, c.steps);
    ASSERT_EQ(_points.size(), 1u) << "steps " << c.steps;
    EXPECT_EQ(_points[0].x, kStep * c.column) << "steps " << c.steps;
    EXPECT_EQ(_points[0].y, kStep * 20.0);
  }
}

TEST_F(HandBuiltMaps, MovesStopAtTheCandidatesOwnBorder) {
  // Border 6 for map 1 (H = W = 40): a candidate at row 6 or 34 (column 6
  // or 34) cannot move outwards; it keeps an offset of 0.75 and is dropped
  // with 1.75, which a move would have brought to 0.75. One cell further in
  // the move is made.
  _borders = {9, 6, 9, 9, 9};
  struct Case {
    const char* name;
    int row, column;
    double peakRow, peakColumn;
    bool kept;
  };
  const Case cases[] = {
      {"top, 0.75", 6, 20, 5.25, 20, true},          {"top, 1.75", 6, 20, 4.25, 20, false},
      {"top, inside", 7, 20, 5.25, 20, true},        {"bottom, 0.75", 34, 20, 34.75, 20, true},
      {"bottom, 1.75", 34, 20, 35.75, 20, false},    {"bottom, inside", 33, 20, 34.75, 20, true},
      {"left, 0.75", 20, 6, 20, 5.25, true},         {"left, 1.75", 20, 6, 20, 4.25, false},
      {"right, 0.75", 20, 34, 20, 34.75, true},      {"right, 1.75", 20, 34, 20, 35.75, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _points.clear();
    bowl(1, c.peakRow, c.peakColumn);
    refine(1, c.row, c.column, 5);
    ASSERT_EQ(_points.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(_points[0].y, kStep * c.peakRow);
    EXPECT_EQ(_points[0].x, kStep * c.peakColumn);
  }
}

TEST_F(HandBuiltMaps, MoveThatWouldReadBeyondTheMapsIsNotMade) {
  // Border 1: a candidate in the second-last row or column may move to the
  // last one by its border, but the fit there would read one cell beyond the
  // map. It stays and is judged by its own fit (offset 0.75).
  _borders = {1, 1, 1, 1, 1};
  struct Case { const char* name; int row, column; double peakRow, peakColumn; };
  const Case cases[] = {
      {"last row", 38, 20, 38.75, 20},
      {"last column", 20, 38, 20, 38.75},
      {"both", 38, 38, 38.75, 38.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _points.clear();
    bowl(1, c.peakRow, c.peakColumn);
    refine(1, c.row, c.column, 5);
    ASSERT_EQ(_points.size(), 1u);
    EXPECT_EQ(_points[0].y, kStep * c.peakRow);
    EXPECT_EQ(_points[0].x, kStep * c.peakColumn);
  }
}

TEST_F(HandBuiltMaps, TraceFilterMustFitInTheIntegralImage) {
  // The integral image is 164 x 164: the filter's reads centre - L - g ..
  // centre + L + g + 1 must lie in 0 .. 163. Sigma 5/3 gives L = 5, g = 2,
  // so the centre may range over 7 .. 155 (155 + 7 = 162 = height - 2);
  // sigma 1.9 gives L = int(5.7 + 0.5) = 6, g = 3, and 9 .. 153.
  struct Case { const char* name; double sigma, column, row; bool kept; };
  const Case cases[] = {
      {"bottom edge", 5.0 / 3.0, 20, 155 / 4.0, true},  {"one row further", 5.0 / 3.0, 20, 156 / 4.0, false},
      {"right edge", 5.0 / 3.0, 155 / 4.0, 20, true},   {"one column further", 5.0 / 3.0, 156 / 4.0, 20, false},
      {"top edge", 5.0 / 3.0, 20, 7 / 4.0, true},       {"one row above", 5.0 / 3.0, 20, 6 / 4.0, false},
      {"left edge", 5.0 / 3.0, 7 / 4.0, 20, true},      {"one column left", 5.0 / 3.0, 6 / 4.0, 20, false},
      {"centre rounds down", 5.0 / 3.0, 20, 155.49 / 4.0, true},
      {"centre rounds up", 5.0 / 3.0, 20, 155.5 / 4.0, false},
      {"lobe rounds up: bottom edge", 1.9, 20, 153 / 4.0, true},
      {"lobe rounds up: one row further", 1.9, 20, 154 / 4.0, false},
      {"lobe rounds up: left edge", 1.9, 9 / 4.0, 20, true},
      {"lobe rounds up: one column left", 1.9, 8 / 4.0, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _points.clear();
    _fh->makeIpoint(c.column, c.row, c.sigma, 7.5);
    ASSERT_EQ(_points.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const Ipoint& p = _points[0];
    EXPECT_EQ(p.x, kStep * c.column);
    EXPECT_EQ(p.y, kStep * c.row);
    EXPECT_EQ(p.scale, c.sigma * 1.2);
    EXPECT_EQ(p.strength, 7.5);
    EXPECT_EQ(p.ori, 0.0);
    EXPECT_EQ(p.laplace, -1);
    EXPECT_EQ(p.ivec, nullptr);
  }
}

TEST(FastHessian, PointsOfADoubledImageAreInInputPixels) {
  // Step option 2 doubled is a grid of 4 integral-image pixels, 2 input pixels.
  auto source = std::make_unique<Image>(60, 60);
  Image integral(source.get(), true);
  std::vector<Ipoint> points;
  FastHessian fh(&integral, points, 1.0, true, 9, 2, 1);
  EXPECT_EQ(fh.step(), 4);
  fh.makeIpoint(10.5, 12.0, 2.0, 3.0);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 21.0);
  EXPECT_EQ(points[0].y, 24.0);
  EXPECT_EQ(points[0].scale, 2.4 / 2.0);
}

TEST_F(HandBuiltMaps, BlockMaximumAtItsThresholdShareIsExamined) {
  // Threshold 10: blocks whose maximum reaches 8 = 0.8 x 10 are examined.
  // The cell at map 1 (11, 13) has equal neighbours outside its block at
  // (10, 13), (11, 12) and in map 0; equal values do not reject it. Each
  // axis then fits an offset of -0.5 and the refined response is
  // 8 + 3 x 8 / 8 = 11. Just below 8 the block is skipped.
  struct Case { double value; size_t points; };
  const Case cases[] = {{8.0, 1}, {std::nextafter(8.0, 0.0), 0}};
  for (const Case& c : cases) {
    _points.clear();
    build(10.0);
    fill(0.0);
    set(1, 11, 13, c.value);
    set(1, 10, 13, c.value);
    set(1, 11, 12, c.value);
    set(0, 11, 13, c.value);
    _fh->findMaximum(_borders.data(), 0, 1);
    ASSERT_EQ(_points.size(), c.points) << c.value;
    if (!c.points) continue;
    EXPECT_EQ(_points[0].x, kStep * 12.5);
    EXPECT_EQ(_points[0].y, kStep * 10.5);
    EXPECT_EQ(_points[0].scale, sigma(0.5) * 1.2);
    EXPECT_EQ(_points[0].strength, 11.0);
  }
}

TEST_F(HandBuiltMaps, WhichBlockCellsBecomeCandidates) {
  // Threshold 5; cells of 8 on zero maps, at row 15, column 17 unless
  // given. A lone cell is kept with offsets 0 (sigma from its map).
  struct Cell { int map, row, column; };
  struct Case {
    const char* name;
    int filterSize;            // 9: five maps, 6: four maps, 0: two maps
    std::vector<Cell> cells;
    std::vector<double> layers;   // map + scale offset of each point, in order
  };
  const std::vector<Case> cases = {
      {"lone cell in map 1", 9, {{1, 15, 17}}, {1.0}},
      {"lone cell in map 3", 9, {{3, 15, 17}}, {3.0}},
      // Every cell of a block is looked at: blocks start at row 15, column 17.
      {"map 1, upper right of its block", 9, {{1, 15, 18}}, {1.0}},
      {"map 1, lower left of its block", 9, {{1, 16, 17}}, {1.0}},
      {"map 1, lower right of its block", 9, {{1, 16, 18}}, {1.0}},
      {"map 2, upper left of its block", 9, {{2, 15, 17}}, {2.0}},
      {"map 2, upper right of its block", 9, {{2, 15, 18}}, {2.0}},
      {"map 2, lower left of its block", 9, {{2, 16, 17}}, {2.0}},
      {"map 2, lower right of its block", 9, {{2, 16, 18}}, {2.0}},
      {"top map is never a candidate", 9, {{4, 15, 17}}, {}},
      {"bottom map is never a candidate", 9, {{0, 15, 17}}, {}},
      // Equal in maps 3 and 4: the earlier cell (map 3) wins the tie and
      // fits half a map upwards; had map 4 won, the block would be skipped.
      {"tie goes to the earlier cell", 9, {{3, 15, 17}, {4, 15, 17}}, {3.5}},
      {"four maps: map 2 is searched", 6, {{2, 15, 17}}, {2.0}},
      {"four maps: the top map has no block", 6, {{3, 15, 17}}, {}},
      {"two maps: no search", 0, {{1, 15, 17}}, {}},
      // Border 6: blocks start at row 7 and end by row 32 = 40 - 6 - 2.
      {"row above the scan", 9, {{1, 6, 17}}, {}},
      {"first scanned row", 9, {{1, 7, 17}}, {1.0}},
      {"last scanned column", 9, {{2, 15, 32}}, {2.0}},
      {"column beyond the scan", 9, {{2, 15, 33}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _points.clear();
    build(5.0, c.filterSize);
    fill(0.0);
    for (const Cell& cell : c.cells) set(cell.map, cell.row, cell.column, 8.0);
    _fh->findMaximum(_borders.data(), 0, 1);
    ASSERT_EQ(_points.size(), c.layers.size());
    for (size_t k = 0; k < c.layers.size(); ++k) {
      const double initLobe = c.filterSize / 3;
      EXPECT_EQ(_points[k].scale, ((initLobe + 2.0 * c.layers[k]) / 3.0) * 1.2);
      EXPECT_EQ(_points[k].y, kStep * c.cells[0].row);
      EXPECT_EQ(_points[k].x, kStep * c.cells[0].column);
    }
  }
}

TEST_F(HandBuiltMaps, EveryBlockOfARowIsExaminedOnEachVectorPath) {
  // One cell of 8 on zero maps, in each scanned column of row 15 (blocks
  // from column 7, the last ending at column 32), in map 1 or map 2: the
  // blocks are passed over several at a time where vector units allow, and
  // the lone cell must be found wherever it lies among them, also in the
  // columns left over after the last whole group.
  const bool saved = kestrel::usingWideVectors();
  for (bool wide : {false, true}) {
    kestrel::useWideVectors(wide);
    for (int map : {1, 2})
      for (int column = 7; column <= 32; ++column) {
        SCOPED_TRACE(std::string(wide ? "wide" : "baseline") + " map " + std::to_string(map) + " column " +
                     std::to_string(column));
        _points.clear();
        build(5.0);
        fill(0.0);
        set(map, 15, column, 8.0);
        _fh->findMaximum(_borders.data(), 0, 1);
        ASSERT_EQ(_points.size(), 1u);
        EXPECT_EQ(_points[0].x, kStep * column);
        EXPECT_EQ(_points[0].y, kStep * 15);
        EXPECT_EQ(_points[0].scale, sigma(map) * 1.2);
      }
  }
  kestrel::useWideVectors(saved);
}

TEST_F(HandBuiltMaps, PointsComeInScanOrder) {
  // Block layers upwards (maps 1-2, then 3-4), rows downwards, columns left
  // to right.
  struct Cell { int map, row, column; };
  const Cell cells[] = {{3, 7, 7}, {1, 21, 15}, {1, 13, 30}, {1, 13, 10}, {2, 9, 20}};
  const Cell order[] = {{2, 9, 20}, {1, 13, 10}, {1, 13, 30}, {1, 21, 15}, {3, 7, 7}};
  build(5.0);
  fill(0.0);
  for (const Cell& cell : cells) set(cell.map, cell.row, cell.column, 8.0);
  _fh->findMaximum(_borders.data(), 0, 1);
  ASSERT_EQ(_points.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(_points[k].y, kStep * order[k].row) << k;
    EXPECT_EQ(_points[k].x, kStep * order[k].column) << k;
    EXPECT_EQ(_points[k].scale, sigma(order[k].map) * 1.2) << k;
  }
}

TEST_F(HandBuiltMaps, GreaterNeighbourAnywhereAroundRejects) {
  // The candidate 8 at map 1 (11, 13), first cell of its block, against each
  // of its 26 neighbours raised to 9. Inside the block the 9 becomes the
  // block's maximum; outside, the 9 rejects the candidate. Either way the
  // only point is the 9's own (none when it lies in map 0, which no block
  // scans); a candidate that escaped would add a second one.
  for (int dl = -1; dl <= 1; ++dl)
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) {
        if (!dl && !dr && !dc) continue;
        SCOPED_TRACE(std::to_string(dl) + "," + std::to_string(dr) + "," + std::to_string(dc));
        _points.clear();
        build(5.0);
        fill(0.0);
        set(1, 11, 13, 8.0);
        set(1 + dl, 11 + dr, 13 + dc, 9.0);
        _fh->findMaximum(_borders.data(), 0, 1);
        ASSERT_EQ(_points.size(), dl >= 0 ? 1u : 0u);
        if (dl >= 0) {
          EXPECT_GE(_points[0].strength, 9.0);
        }
      }
}

// ------------------------------------------------------------ linear solve

TEST(SolveLinearSystem, SolvesWithRowExchanges) {
  struct Case {
    const char* name;
    double a[3][3];
    double b[3];
    double x[3];
    int indx[3];
    double parity;
  };
  const Case cases[] = {
      // No exchange: LU = (2 1 1 / 2 -8 -2 / -1 -1 1).
      {"diagonal pivots", {{2, 1, 1}, {4, -6, 0}, {-2, 7, 2}}, {5, -2, 9}, {1, 1, 2}, {0, 1, 2}, 1.0},
      // Equal scaled pivots: the later row wins, twice.
      {"ties go to the later row", {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, {5, 4, 3}, {1, 2, 3}, {2, 2, 2}, 1.0},
      {"one exchange", {{1, 2, 0}, {4, 1, 0}, {0, 0, 2}}, {4, 8, 6}, {12.0 / 7.0, 8.0 / 7.0, 3}, {1, 1, 2}, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double a[3][3], b[3];
    std::copy(&c.a[0][0], &c.a[0][0] + 9, &a[0][0]);
    std::copy(c.b, c.b + 3, b);
    ASSERT_EQ(kestrel::SolveLinearSystem(b, a), 0);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(b[i], c.x[i]) << i;
    double lu[3][3];
    std::copy(&c.a[0][0], &c.a[0][0] + 9, &lu[0][0]);
    int indx[3];
    double parity = 0.0;
    ASSERT_EQ(kestrel::LU(lu, indx, parity), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(indx[i], c.indx[i]) << i;
    EXPECT_EQ(parity, c.parity);
  }
}

TEST(SolveLinearSystem, ExactDecompositionsAndSolutions) {
  // Hand-traced: (0 1 1 / 1 0 1 / 1 1 0) exchanges rows 0 and 2, then 1
  // and 2, into LU = (1 1 0 / 0 1 1 / 1 -1 2); b = (5 4 3) solves to (1 2 3).
  double a[3][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
  int indx[3];
  double parity;
  ASSERT_EQ(kestrel::LU(a, indx, parity), 0);
  const double lu[3][3] = {{1, 1, 0}, {0, 1, 1}, {1, -1, 2}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(a[i][j], lu[i][j]) << i << "," << j;
  double m[3][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
  double b[3] = {5, 4, 3};
  ASSERT_EQ(kestrel::SolveLinearSystem(b, m), 0);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], 2.0);
  EXPECT_EQ(b[2], 3.0);
}

TEST(SolveLinearSystem, ZeroRowFailsAndLeavesTheRightHandSide) {
  struct Case { const char* name; double a[3][3]; };
  const Case cases[] = {
      {"middle row", {{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}},
      {"last row", {{1, 2, 3}, {4, 5, 6}, {0, -0.0, 0}}},
      {"all zero", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double a[3][3];
    std::copy(&c.a[0][0], &c.a[0][0] + 9, &a[0][0]);
    double b[3] = {1.5, -2.5, 3.5};
    EXPECT_EQ(kestrel::SolveLinearSystem(b, a), -1);
    EXPECT_EQ(b[0], 1.5);
    EXPECT_EQ(b[1], -2.5);
    EXPECT_EQ(b[2], 3.5);
  }
}

TEST(SolveLinearSystem, ZeroPivotIsNotCaughtAndGivesNonFiniteOffsets) {
  // (1 2 3 / 2 4 6 / 1 1 1) is singular without a zero row: the last pivot
  // is 0 and b = (1 1 1) solves to (NaN, +inf, -inf).
  double a[3][3] = {{1, 2, 3}, {2, 4, 6}, {1, 1, 1}};
  double b[3] = {1, 1, 1};
  ASSERT_EQ(kestrel::SolveLinearSystem(b, a), 0);
  EXPECT_TRUE(std::isnan(b[0]));
  EXPECT_EQ(b[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(b[2], -std::numeric_limits<double>::infinity());

  // A zero pivot in the middle column: its infinite reciprocal turns the
  // last column into NaN, which accepts no pivot; the row stays in place.
  double c[3][3] = {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}};
  int indx[3] = {-1, -1, -1};
  double parity;
  ASSERT_EQ(kestrel::LU(c, indx, parity), 0);
  EXPECT_EQ(indx[0], 1);
  EXPECT_EQ(indx[1], 2);
  EXPECT_EQ(indx[2], 2);
  EXPECT_TRUE(std::isnan(c[2][2]));
}
