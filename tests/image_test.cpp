#include "image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

using kestrel::Image;

namespace {

// A source image with the given rows of values.
std::unique_ptr<Image> makeImage(const std::vector<std::vector<double>>& rows) {
  auto image = std::make_unique<Image>(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x) image->setPix(static_cast<int>(x), static_cast<int>(y), rows[y][x]);
  return image;
}

}  // namespace

TEST(Image, PlainIntegralOfOnePixel) {
  auto source = makeImage({{0.25}});
  Image integral(source.get(), false);
  ASSERT_EQ(integral.getWidth(), 2);
  ASSERT_EQ(integral.getHeight(), 2);
  EXPECT_EQ(*integral.getPix(1, 1), 0.25);
  EXPECT_EQ(*integral.getPix(0, 0), 0.0);
  EXPECT_EQ(*integral.getPix(1, 0), 0.0);
  EXPECT_EQ(*integral.getPix(0, 1), 0.0);
}

TEST(Image, PlainIntegralOfOnesCountsTheRectangle) {
  auto source = makeImage(std::vector<std::vector<double>>(4, std::vector<double>(5, 1.0)));
  Image integral(source.get(), false);
  ASSERT_EQ(integral.getWidth(), 6);
  ASSERT_EQ(integral.getHeight(), 5);
  for (int r = 0; r <= 4; ++r)
    for (int c = 0; c <= 5; ++c) EXPECT_EQ(*integral.getPix(c, r), double(r * c)) << r << "," << c;
}

TEST(Image, DoubledIntegralOfTwoByTwo) {
  const double a = 0.1, b = 0.7, c = 0.3, d = 0.9;
  auto source = makeImage({{a, b}, {c, d}});
  Image integral(source.get(), true);
  ASSERT_EQ(integral.getWidth(), 3);
  ASSERT_EQ(integral.getHeight(), 3);
  const double i12 = ((((a + b) * 0.5) + 0.0) + a) - 0.0;
  const double i21 = ((((a + c) * 0.5) + a) + 0.0) - 0.0;
  const double u11 = (((a + c) + b) + d) * 0.25;
  EXPECT_EQ(*integral.getPix(1, 1), a);
  EXPECT_EQ(*integral.getPix(2, 1), i12);
  EXPECT_EQ(*integral.getPix(1, 2), i21);
  EXPECT_EQ(*integral.getPix(2, 2), ((u11 + i12) + i21) - a);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(*integral.getPix(k, 0), 0.0);
    EXPECT_EQ(*integral.getPix(0, k), 0.0);
  }
}

TEST(Image, DoubledIntegralMatchesPlainIntegralOfTheEnlargement) {
  auto source = makeImage({{0.1, 0.2, 0.4}, {0.8, 0.3, 0.5}, {0.6, 0.9, 0.7}});
  // The enlargement U (4 x 4) built by hand, then its plain integral image.
  double** S = source->getPixels();
  Image enlarged(4, 4);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      enlarged.setPix(2 * j, 2 * i, S[i][j]);
      enlarged.setPix(2 * j + 1, 2 * i, (S[i][j] + S[i][j + 1]) * 0.5);
      enlarged.setPix(2 * j, 2 * i + 1, (S[i][j] + S[i + 1][j]) * 0.5);
      enlarged.setPix(2 * j + 1, 2 * i + 1, (((S[i][j] + S[i + 1][j]) + S[i][j + 1]) + S[i + 1][j + 1]) * 0.25);
    }
  Image doubled(source.get(), true);
  Image plain(&enlarged, false);
  ASSERT_EQ(doubled.getWidth(), 5);
  ASSERT_EQ(doubled.getHeight(), 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(*doubled.getPix(c, r), *plain.getPix(c, r), 1e-12);
}

TEST(Image, HalfImageKeepsEvenCellsAndStorage) {
  auto image = makeImage({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}});
  double** rows = image->getPixels();
  EXPECT_EQ(image->HalfImage(), image.get());
  EXPECT_EQ(image->getWidth(), 2);
  EXPECT_EQ(image->getHeight(), 1);
  EXPECT_EQ(*image->getPix(0, 0), 1.0);
  EXPECT_EQ(*image->getPix(1, 0), 3.0);
  EXPECT_EQ(image->getPixels(), rows);
}

TEST(Image, WrapsACallersRowTableWithoutFreeingIt) {
  std::vector<double> block = {1, 2, 3, 4, 5, 6};
  double* rows[2] = {block.data(), block.data() + 3};
  {
    Image wrapped(rows, 3, 2);
    EXPECT_EQ(wrapped.getPixels(), rows);
    EXPECT_EQ(*wrapped.getPix(2, 1), 6.0);
    wrapped.setPix(0, 0, 9.0);
  }
  EXPECT_EQ(block[0], 9.0);  // still ours, still alive
}

TEST(Image, IntegralOfASourceTooLargeToCountIsRefusedBeforeAnyRead) {
  // Wrapped sources claim sizes whose integral image (one larger, or twice
  // as large when doubled) no int can count; no pixel is ever read.
  double* rows[2] = {nullptr, nullptr};
  const int most = std::numeric_limits<int>::max();
  const struct {
    int width, height;
    bool doubled;
  } cases[] = {{most, 1, false}, {1, most, false}, {most / 2 + 2, 2, true}, {2, most / 2 + 2, true}};
  for (const auto& c : cases) {
    Image source(rows, c.width, c.height);
    EXPECT_THROW(Image(&source, c.doubled), std::length_error) << c.width << " x " << c.height;
  }
}

TEST(Image, ImagesOfEverySizeAreZeroFilledRowAfterRow) {
  // Small blocks, blocks of a megabyte and more, and sizes around whole
  // multiples of 2 MiB: every value starts at 0, rows follow each other at
  // the image's width, and every value can be written and read back.
  const int sizes[][2] = {{1, 1}, {100, 7}, {362, 362}, {400, 328}, {512, 512}, {513, 511}, {1024, 256},
                          {640, 500}, {1000, 700}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    for (int round = 0; round < 2; ++round) {   // a second image may reuse the first one's memory
      Image image(w, h);
      double** rows = image.getPixels();
      bool zero = true, contiguous = true;
      for (int y = 0; y < h; ++y) {
        contiguous = contiguous && rows[y] == rows[0] + static_cast<std::ptrdiff_t>(y) * w;
        for (int x = 0; x < w; ++x) zero = zero && rows[y][x] == 0.0;
      }
      EXPECT_TRUE(zero) << w << " x " << h;
      EXPECT_TRUE(contiguous) << w << " x " << h;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPix(x, y, y * 4096.0 + x);
      bool kept = true;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) kept = kept && *image.getPix(x, y) == y * 4096.0 + x;
      EXPECT_TRUE(kept) << w << " x " << h;
    }
  }
}

TEST(Image, SetFrameFromEightBitFrame) {
  std::vector<unsigned char> frame(640 * 2, 0);
  frame[0] = 255;
  frame[1] = 51;
  frame[640] = 102;
  Image integral(3, 3);
  integral.setFrame(frame.data());
  EXPECT_EQ(*integral.getPix(1, 1), 1.0);
  EXPECT_EQ(*integral.getPix(2, 1), 1.0 + 51 / 255.0);
  EXPECT_EQ(*integral.getPix(1, 2), 102 / 255.0 + 1.0);
  EXPECT_EQ(*integral.getPix(0, 2), 0.0);
}

TEST(Image, SetFrameFromBorderedImageSkipsTheBorder) {
  auto bordered = makeImage({{9, 9, 9}, {9, 1, 2}, {9, 3, 4}});
  Image integral(3, 3);
  integral.setFrame(bordered.get());
  EXPECT_EQ(*integral.getPix(1, 1), 1.0);
  EXPECT_EQ(*integral.getPix(2, 1), 3.0);
  EXPECT_EQ(*integral.getPix(1, 2), 4.0);
  EXPECT_EQ(*integral.getPix(2, 2), 10.0);
  EXPECT_EQ(*integral.getPix(0, 0), 0.0);
}

TEST(Image, SetFrameRefusesAnotherSize) {
  auto other = makeImage({{1, 2}, {3, 4}});
  Image integral(3, 3);
  EXPECT_THROW(integral.setFrame(other.get()), std::invalid_argument);
  EXPECT_EQ(*integral.getPix(2, 2), 0.0);   // untouched
}

// ----------------------------------------------------------------------------
// Box filters read from an integral image, and the integer kernels that draw
// them by hand.

namespace {

using kestrel::dispFilter;
using kestrel::setFilter;
using kestrel::setupFilter;

// Geometry of the filter of the given lobe centred on source pixel (x, y).
std::vector<int> geometry(int x, int y, int lobe) {
  const int g = lobe / 2;
  return {x, y, g, 2 * g, 3 * g, x + lobe, x - lobe, y + lobe, y - lobe};
}

// A w x h source image whose pixel (x, y) is value(x, y).
template <typename F>
std::unique_ptr<Image> drawImage(int w, int h, F value) {
  auto image = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image->setPix(x, y, value(x, y));
  return image;
}

// The weights of Dxx, Dyy and Dxy for one lobe, drawn rectangle by rectangle
// as integer kernels centred on (0, 0), with a margin of one empty cell.
struct FilterKernels {
  int reach;   // offsets -reach .. reach
  int size;
  std::vector<short> xx, yy, xy;
  int at(const std::vector<short>& k, int u, int v) const { return k[(v + reach) * size + (u + reach)]; }
};

FilterKernels drawFilters(int lobe) {
  FilterKernels k;
  const int g = lobe / 2;
  const int outer = lobe + g;
  k.reach = outer + 1;
  k.size = 2 * k.reach + 1;
  for (auto* kernel : {&k.xx, &k.yy, &k.xy}) {
    kernel->assign(static_cast<size_t>(k.size * k.size), 7);
    setupFilter(kernel->data(), k.size);
  }
  const int s = k.size;
  // Dxx: +1 on 4g+1 rows by 2(lobe+g)+1 columns, -3 on its middle 2g+1 columns.
  setFilter(k.xx.data(), s, 0, 0, outer, 2 * g, -outer, -2 * g, 1);
  setFilter(k.xx.data(), s, 0, 0, g, 2 * g, -g, -2 * g, -3);
  // Dyy: the same turned by a quarter turn.
  setFilter(k.yy.data(), s, 0, 0, 2 * g, outer, -2 * g, -outer, 1);
  setFilter(k.yy.data(), s, 0, 0, 2 * g, g, -2 * g, -g, -3);
  // Dxy: 3g x 3g squares off the centre cross, +1 above-right and below-left.
  setFilter(k.xy.data(), s, 0, 0, 3 * g, -1, 1, -3 * g, 1);
  setFilter(k.xy.data(), s, 0, 0, -1, 3 * g, -3 * g, 1, 1);
  setFilter(k.xy.data(), s, 0, 0, 3 * g, 3 * g, 1, 1, -1);
  setFilter(k.xy.data(), s, 0, 0, -1, -1, -3 * g, -3 * g, -1);
  return k;
}

}  // namespace

TEST(ImageFilters, ConstantImageCancelsForOddLobes) {
  // Pixel value k = 0.5. Odd lobes balance; lobe 4 (g = 2) does not:
  // Dxx = Dyy = 117k - 3 * 45k = -18k = -9, Dxy = 0.
  struct Case { int lobe; double determinant; };
  const Case cases[] = {{3, 0.0}, {4, 81.0}, {5, 0.0}};
  auto source = drawImage(40, 40, [](int, int) { return 0.5; });
  Image integral(source.get(), false);
  for (const Case& c : cases) {
    auto geom = geometry(20, 20, c.lobe);
    EXPECT_EQ(integral.getHessian(geom.data()), c.determinant) << "lobe " << c.lobe;
    EXPECT_EQ(integral.getTrace(geom.data()), -1) << "lobe " << c.lobe;   // trace 0 or negative
  }
}

TEST(ImageFilters, SingleBrightPixelTracesTheFilterLayout) {
  // A pixel of 1.0 at offset (u, v) from the centre gives Dxx, Dyy and Dxy
  // equal to the filters' weights there.
  const int centre = 15;
  for (int lobe : {3, 4, 5}) {
    const FilterKernels k = drawFilters(lobe);
    auto geom = geometry(centre, centre, lobe);
    for (int v = -k.reach; v <= k.reach; ++v)
      for (int u = -k.reach; u <= k.reach; ++u) {
        auto source = drawImage(31, 31, [&](int x, int y) { return x == centre + u && y == centre + v ? 1.0 : 0.0; });
        Image integral(source.get(), false);
        const double xx = k.at(k.xx, u, v), yy = k.at(k.yy, u, v), xy = k.at(k.xy, u, v) * 0.6;
        EXPECT_EQ(integral.getHessian(geom.data()), xx * yy - xy * xy) << "lobe " << lobe << " at " << u << "," << v;
        EXPECT_EQ(integral.getTrace(geom.data()), xx + yy > 0.0 ? 1 : -1) << "lobe " << lobe << " at " << u << "," << v;
      }
  }
}

TEST(ImageFilters, MixedTermSignsDifferByQuadrant) {
  // Lobe 3: pixels at (2, -2) (above-right, +1) and (2, 2) (below-right, -1)
  // cancel in Dxy; both lie in the outer lobes of Dxx and Dyy.
  auto opposite = drawImage(31, 31, [](int x, int y) { return x == 17 && (y == 13 || y == 17) ? 1.0 : 0.0; });
  Image integral(opposite.get(), false);
  auto geom = geometry(15, 15, 3);
  EXPECT_EQ(integral.getHessian(geom.data()), 4.0);
  // Above-right and below-left agree: Dxy = 2 * 0.6.
  auto same = drawImage(31, 31, [](int x, int y) { return (x == 17 && y == 13) || (x == 13 && y == 17) ? 1.0 : 0.0; });
  Image integralSame(same.get(), false);
  EXPECT_EQ(integralSame.getHessian(geom.data()), 4.0 - 1.2 * 1.2);
}

TEST(ImageFilters, TermsAreSummedInTheirOrder) {
  // Hand-set cells (not a real integral image) around centre (10, 10),
  // lobe 3, where the order of the sums decides the result: 1e16 + 1 rounds
  // back to 1e16. A box adds its corners ((I(r0,c0) + I(r1+1,c1+1)) -
  // I(r0,c1+1)) - I(r1+1,c0); Dxy is ((A1 + A2) - A3) - A4.
  struct Cell { int row, column; double value; };
  struct Case { const char* name; std::vector<Cell> cells; double determinant; int trace; };
  const Case cases[] = {
      // Dxx box 1 (rows 8..12, columns 6..14) = ((1e16 + 1) - 1e16) - 0 = 0;
      // Dyy box 1 (rows 6..14, columns 8..12) = -0.5 from its corner (15, 13).
      {"corners of a box", {{8, 6, 1e16}, {13, 15, 1.0}, {8, 15, 1e16}, {15, 13, -0.5}}, 0.0, -1},
      // A1 = 1e16 from (11, 14), A2 = 1 from (14, 11), A3 = 1e16 from (14, 14).
      {"quadrants of Dxy", {{11, 14, 1e16}, {14, 11, 1.0}, {14, 14, 1e16}}, 0.0, -1},
  };
  for (const Case& c : cases) {
    Image cells(24, 24);
    for (const Cell& cell : c.cells) cells.setPix(cell.column, cell.row, cell.value);
    auto geom = geometry(10, 10, 3);
    EXPECT_EQ(cells.getHessian(geom.data()), c.determinant) << c.name;
    EXPECT_EQ(cells.getTrace(geom.data()), c.trace) << c.name;
  }
}

TEST(ImageFilters, BlobsGivePositiveDeterminantAndLaplacianSign) {
  struct Case { const char* name; double amplitude; int trace; };
  const Case cases[] = {{"bright on dark", 0.8, -1}, {"dark on bright", -0.8, 1}};
  for (const Case& c : cases) {
    auto source = drawImage(41, 41, [&](int x, int y) {
      const double r2 = (x - 20) * (x - 20) + (y - 20) * (y - 20);
      return (c.amplitude > 0 ? 0.1 : 0.9) + c.amplitude * std::exp(-r2 / 8.0);
    });
    Image integral(source.get(), false);
    for (int lobe : {3, 4, 5}) {
      auto geom = geometry(20, 20, lobe);
      EXPECT_GT(integral.getHessian(geom.data()), 0.0) << c.name << " lobe " << lobe;
      EXPECT_EQ(integral.getTrace(geom.data()), c.trace) << c.name << " lobe " << lobe;
    }
  }
}

TEST(ImageFilters, SetFilterAddsWeightAroundTheCentre) {
  // Size 5, centre (10, 20): (u, v) is cell (v - 20 + 2) * 5 + (u - 10 + 2).
  std::vector<short> kernel(25, 9);
  setupFilter(kernel.data(), 5);
  EXPECT_EQ(kernel, std::vector<short>(25, 0));
  setFilter(kernel.data(), 5, 10, 20, 10, 21, 9, 21, 2);    // columns 9..10, row 21
  setFilter(kernel.data(), 5, 10, 20, 10, 21, 10, 20, -1);  // columns 10..10, rows 20..21
  setFilter(kernel.data(), 5, 10, 20, 8, 18, 12, 22, 5);    // empty: start beyond end
  std::vector<short> expected(25, 0);
  expected[3 * 5 + 1] = 2;
  expected[3 * 5 + 2] = 1;
  expected[2 * 5 + 2] = -1;
  EXPECT_EQ(kernel, expected);
}

TEST(ImageFilters, SetFilterWritesNothingOutsideTheKernel) {
  // A 3 x 3 kernel inside a guarded buffer; the rectangle covers far more.
  std::vector<short> buffer(3 * 3 + 2 * 4, 77);
  short* kernel = buffer.data() + 4;
  setupFilter(kernel, 3);
  setFilter(kernel, 3, 0, 0, 100, 1, -100, 0, 1);   // rows 0..1 (cells rows 1..2), every column
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buffer[i], 77);
    EXPECT_EQ(buffer[buffer.size() - 1 - i], 77);
  }
  EXPECT_EQ(std::vector<short>(kernel, kernel + 9), (std::vector<short>{0, 0, 0, 1, 1, 1, 1, 1, 1}));
  setupFilter(kernel, 0);    // no effect
  setupFilter(kernel, -2);
  setFilter(kernel, 0, 0, 0, 5, 5, -5, -5, 1);
  EXPECT_EQ(buffer[4 + 3], 1);
}

TEST(ImageFilters, DispFilterGivesTheNormAndPrintsOneCharacterPerEntry) {
  std::vector<short> single = {0, 0, 0, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(dispFilter(single.data(), 3, nullptr), 3.0);

  const FilterKernels lobe3 = drawFilters(3);   // 30 entries of 1, 15 of -2
  EXPECT_EQ(dispFilter(const_cast<short*>(lobe3.xx.data()), lobe3.size, nullptr), std::sqrt(90.0));

  std::vector<short> mixed = {0, 1, -1, 2};
  std::ostringstream printed;
  const double norm = dispFilter(mixed.data(), 2, &printed);   // the first 2 x 2 entries
  EXPECT_EQ(printed.str(), "CD\nBE\n");
  EXPECT_EQ(norm, std::sqrt(6.0));

  std::ostringstream nothing;
  EXPECT_EQ(dispFilter(mixed.data(), 0, &nothing), 0.0);
  EXPECT_EQ(dispFilter(mixed.data(), -1, &nothing), 0.0);
  EXPECT_EQ(nothing.str(), "");
}
