#include "image.h"

#include <gtest/gtest.h>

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

TEST(ImageDeathTest, SetFrameRefusesAnotherSize) {
  auto other = makeImage({{1, 2}, {3, 4}});
  Image integral(3, 3);
  EXPECT_DEATH(integral.setFrame(other.get()), "wi==_width && hi==_height");
}
