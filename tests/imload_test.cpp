/*
 * Checks the reading and writing of binary PGM and PPM images: which headers are accepted, how
 * samples become pixel values, what message a refusal carries and which bytes are written. Data
 * goes through string streams by way of readBytes and writeBytes unless a test is about paths; a
 * refusal shows as a null image plus an exact error text. Raster tests take the longer way,
 * readRaster and then toImage or toIntegral, and compare the integral with the one an Image builds
 * from the same pixels. For output, pixelByte gives the expected byte for one value, and
 * pixelBytes and saveImage are held to it.
 */
#include "imload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

using kestrel::Image;
using kestrel::ImLoad;

namespace {

// Null means refused, with the reason left in error. Callers stream error into their assertion so
// that an unexpected refusal explains itself.
std::unique_ptr<Image> readBytes(const std::string& bytes, std::string& error) {
  std::istringstream in(bytes);
  return ImLoad::readImage(in, error);
}

std::string writeBytes(Image& image) {
  std::ostringstream out;
  ImLoad::saveImage(out, &image);
  return out.str();
}

// The length is given because the first byte is zero: built from the literal alone, the string
// would be empty. The zero also marks where the raster starts. A reader starting one byte early
// would take the header's last white space as the first pixel, and one starting late would take
// 0x10; either gives a value above 0.
const std::string kSixPixels = std::string("\x00\x10\x20\x30\x40\xff", 6);

struct HeaderCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and free of
  // blanks and punctuation.
  const char* name;
  std::string header;   // followed by kSixPixels; every header announces 3 x 2
};

// Each header ends in exactly one white space character after maxval, because the byte after that
// one is already a pixel. Adding a second newline to an entry would shift the raster by one.
const HeaderCase kAcceptedHeaders[] = {
    {"Plain", "P5\n3 2 255\n"},
    {"BlanksTabsAndNewlines", " \t\nP5 \t3\n\n2\t \n255 "},
    {"BlankInsideMagic", "P 5\n3 2 255\n"},
    {"CommentsAfterMagicWidthAndHeight", "P5\n# made by hand\n3 # width\n#\n2\n# two comment lines\n#\n255\n"},
    {"CommentRightAfterMagic", "P5#c\n3 2 255\n"},
    {"CommentOf256Characters", "P5\n#" + std::string(256, 'x') + "\n3 2 255\n"},   // its newline is white space
    {"MaxvalBelow255", "P5\n3 2 7\n"},
};

// The pixels still follow each of these headers. In the case Empty the reader therefore meets a
// zero byte first and not the end of the input, and in MissingMaxval that byte stands right after
// the height. Maxval 0 is not listed, since it is refused with a message of its own.
const HeaderCase kRefusedHeaders[] = {
    {"AsciiGreyMagic", "P2\n3 2 255\n"},
    {"AsciiColourMagic", "P3\n3 2 255\n"},
    {"LowerCaseMagic", "p5\n3 2 255\n"},
    {"Maxval65536", "P5\n3 2 65536\n"},
    {"MaxvalBeyondInt", "P5\n3 2 99999999999\n"},
    {"NegativeMaxval", "P5\n3 2 -1\n"},
    {"ZeroWidth", "P5\n0 2 255\n"},
    {"NegativeHeight", "P5\n3 -2 255\n"},
    {"WordForWidth", "P5\nthree 2 255\n"},
    {"CommentOf257Characters", "P5\n#" + std::string(257, 'x') + "\n3 2 255\n"},   // one x is left over
    {"MissingMaxval", "P5\n3 2"},
    {"MagicOnly", "P5"},
    {"Empty", ""},
};

class ImLoadAcceptedHeader : public testing::TestWithParam<HeaderCase> {};
class ImLoadRefusedHeader : public testing::TestWithParam<HeaderCase> {};

std::string caseName(const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; }

}  // namespace

TEST_P(ImLoadAcceptedHeader, ReadsSizeAndPixels) {
  std::string error;
  auto image = readBytes(GetParam().header + kSixPixels, error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->getWidth(), 3);
  EXPECT_EQ(image->getHeight(), 2);
  EXPECT_EQ(*image->getPix(0, 0), 0.0);
  // Only the sign is checked, because the value depends on the header's maxval: the byte 0x10
  // gives 16 / 255 in one case and 16 / 7 in another.
  EXPECT_GT(*image->getPix(1, 0), 0.0);
}
INSTANTIATE_TEST_SUITE_P(Headers, ImLoadAcceptedHeader, testing::ValuesIn(kAcceptedHeaders), caseName);

TEST_P(ImLoadRefusedHeader, SaysItIsNoPgm) {
  std::string error;
  EXPECT_FALSE(readBytes(GetParam().header + kSixPixels, error));
  EXPECT_EQ(error, "Input image has to be PGM format");
}
INSTANTIATE_TEST_SUITE_P(Headers, ImLoadRefusedHeader, testing::ValuesIn(kRefusedHeaders), caseName);

TEST(ImLoad, StoresBytesRowMajorOverMaxval) {
  std::string error;
  // The bytes are 0, 50, 100 in the first row and 200, 1, 2 in the second, so a reader that mixed
  // up x and y would fail at once.
  auto image = readBytes("P5\n3 2 100\n" + std::string("\x00\x32\x64\xc8\x01\x02", 6), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(*image->getPix(0, 0), 0.0);
  EXPECT_EQ(*image->getPix(1, 0), 0.5);    // 50 / 100
  EXPECT_EQ(*image->getPix(2, 0), 1.0);    // 100 / 100
  EXPECT_EQ(*image->getPix(0, 1), 2.0);    // a byte above maxval is not cut
  EXPECT_EQ(*image->getPix(1, 1), 0.01);   // 1 / 100, one division
  EXPECT_EQ(*image->getPix(2, 1), 0.02);
}

TEST(ImLoad, IntegralFromTheRasterEqualsTheIntegralOfTheImage) {
  // 1100 x 1003 bytes: rows 953 and later cross the boundaries of the 1 MiB
  // chunks in which the raster is read, and the rows are not a multiple of
  // the four built together. maxval 251 makes byte / maxval inexact, so any
  // change in the sums' order would show in the last bits. Small sizes too.
  const std::pair<int, int> sizes[] = {{1100, 1003}, {13, 7}, {1, 3}, {5, 8}};
  for (const auto& [width, height] : sizes) {
    std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n251\n";
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same raster on
    // every run.
    unsigned state = 12345;
    for (int k = 0; k < width * height; ++k) {
      state = state * 1103515245u + 12345u;
      // The higher bits are used because the low bits of such a generator repeat after few steps.
      // The remainder lies in 0 to 251, so maxval itself occurs and no byte exceeds it.
      bytes.push_back(static_cast<char>((state >> 16) % 252));
    }
    std::istringstream in(bytes);
    std::string error;
    std::unique_ptr<kestrel::PgmRaster> raster = ImLoad::readRaster(in, error);
    ASSERT_TRUE(raster) << error;
    std::unique_ptr<Image> image = ImLoad::toImage(*raster);
    // The integral built from the finished image is the reference. It has one more row and one
    // more column than the image, which is why the loops below run up to and including width and
    // height.
    Image expected(image.get(), false);
    std::unique_ptr<Image> integral = ImLoad::toIntegral(*raster);
    ASSERT_EQ(integral->getWidth(), width + 1);
    ASSERT_EQ(integral->getHeight(), height + 1);
    // Bit patterns are compared, so a difference in the last bit or in the sign of a zero counts.
    // Counting first gives one failure per size; the largest has 1101 x 1004 = 1105404 sums, each
    // of which could otherwise print its own.
    int differing = 0;
    for (int r = 0; r <= height; ++r)
      for (int c = 0; c <= width; ++c)
        differing += std::memcmp(&integral->getPixels()[r][c], &expected.getPixels()[r][c], sizeof(double)) != 0;
    EXPECT_EQ(differing, 0) << width << " x " << height;
  }
}

TEST(ImLoad, IntegralOfARasterTooLargeToCountIsRefusedBeforeAnyRead) {
  // Both orders are tried so that each side is the large one once. The integral needs side + 1,
  // which an int can no longer hold here.
  for (const auto& size : {std::pair<int, int>{std::numeric_limits<int>::max(), 1},
                           std::pair<int, int>{1, std::numeric_limits<int>::max()}}) {
    kestrel::PgmRaster raster;   // claims the size, holds no bytes
    raster.width = size.first;
    raster.height = size.second;
    raster.maxval = 255;
    // The raster has no bytes behind its claimed size, so the exception has to come before the
    // first pixel is touched.
    EXPECT_THROW(ImLoad::toIntegral(raster), std::length_error);
  }
}

TEST(ImLoad, MaxByteWithMaxval255IsOne) {
  std::string error;
  auto image = readBytes(kestrel_test::pgm(1, 1, {255}), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(*image->getPix(0, 0), 1.0);
}

TEST(ImLoad, CarriageReturnAfterMaxvalLeavesLineFeedAsFirstPixel) {
  std::string error;
  // One white space character ends the header, and here that is the carriage return. The line
  // feed, byte 10, becomes the first pixel and 7 the second, which makes up the two pixels
  // announced.
  auto image = readBytes("P5\n2 1 255\r\n\x07", error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(*image->getPix(0, 0), 10 / 255.0);
  EXPECT_EQ(*image->getPix(1, 0), 7 / 255.0);
}

TEST(ImLoad, RejectsMaxvalZero) {
  std::string error;
  // A maxval of 0 would be the divisor of each sample. It gets its own message, unlike -1 or
  // 65536, which are reported as not being PGM.
  EXPECT_FALSE(readBytes("P5\n3 2 0\n" + kSixPixels, error));
  EXPECT_EQ(error, "Input image has maxval 0, so its pixels have no values");
}

TEST(ImLoad, RejectsTruncatedRaster) {
  std::string error;
  // The count in the message is the number of raster bytes found, here five of 3 x 2.
  EXPECT_FALSE(readBytes("P5\n3 2 255\n" + kSixPixels.substr(0, 5), error));
  EXPECT_EQ(error, "Input image ends after 5 of 6 pixel bytes");
  EXPECT_FALSE(readBytes("P5\n3 2 255", error));   // not even the separator
  EXPECT_EQ(error, "Input image ends after 0 of 6 pixel bytes");
}

TEST(ImLoad, RefusesHugeHeaderBeforeAllocatingIt) {
  // 10^10 pixels would be 80 GB of doubles: refused from the header.
  std::string error;
  // Each side is within 1000000 here, so it is the limit on the product that refuses it.
  EXPECT_FALSE(readBytes("P5\n100000 100000 255\n" + kSixPixels, error));
  EXPECT_EQ(error, "Input image is 100000 x 100000 pixels; at most 1000000 per side and 1073741824 in all are read");
  // Within the limits, a header announcing more than the file holds is found short.
  EXPECT_FALSE(readBytes("P5\n1000000 1073 255\n" + kSixPixels, error));
  // 1000000 x 1073 is 1073000000, just under the limit of 1073741824, so this header passes the
  // size check and the shortage is found while reading.
  EXPECT_EQ(error, "Input image ends after 6 of 1073000000 pixel bytes");
  // One pixel over the limit per side. This is a colour file with two-byte samples and the message
  // is the same, because the limits count pixels and not file bytes.
  EXPECT_FALSE(readBytes("P6\n1000001 1 65535\n" + kSixPixels, error));
  EXPECT_EQ(error, "Input image is 1000001 x 1 pixels; at most 1000000 per side and 1073741824 in all are read");
  // 32768 x 32768 is exactly 1073741824 and would still fit; one more row makes it 1073774592.
  EXPECT_FALSE(readBytes("P6\n32768 32769 65535\n" + kSixPixels, error));
  EXPECT_EQ(error, "Input image is 32768 x 32769 pixels; at most 1000000 per side and 1073741824 in all are read");
}

TEST(ImLoad, ReadsSixteenBitAndColourNetpbm) {
  // Two-byte samples are most significant first and give sample / maxval;
  // a colour pixel gives (4899 R + 9617 G + 1868 B + 8192) >> 14 / maxval.
  const struct {
    const char* name;
    // Built with an explicit length, since samples such as 0x0100 contain zero bytes that would
    // end a plain literal.
    std::string bytes;
    // The expected values repeat the integer formula so that its rounding is tested too. Pure red
    // at maxval 255 gives (1249245 + 8192) >> 14 = 76, hence 76 / 255. The weights add up to 16384
    // = 1 << 14, so a pixel with all three samples at maxval 7 gives 7 again and the value is
    // exactly 1.0.
    std::vector<double> values;   // row-major
  } cases[] = {
      {"P5 maxval 256", std::string("P5\n2 1 256\n\x01\x00\x00\x81", 16), {256 / 256.0, 129 / 256.0}},
      {"P5 maxval 65535", std::string("P5\n2 1 65535\n\xff\xff\x12\x34", 18), {1.0, 0x1234 / 65535.0}},
      {"P6 maxval 255", std::string("P6\n2 1 255\n\xff\x00\x00\x10\x20\x30", 17),
       {((4899 * 255 + 8192) >> 14) / 255.0, ((4899 * 16 + 9617 * 32 + 1868 * 48 + 8192) >> 14) / 255.0}},
      {"P6 maxval 7", std::string("P6\n1 1 7\n\x07\x07\x07", 12), {1.0}},
      {"P6 maxval 1000", std::string("P6\n1 1 1000\n\x03\xe8\x00\x00\x01\xf4", 19),
       {((4899 * 1000 + 1868 * 500 + 8192) >> 14) / 1000.0}},
  };
  for (const auto& c : cases) {
    std::string error;
    std::istringstream in(c.bytes);
    std::unique_ptr<kestrel::PgmRaster> raster = ImLoad::readRaster(in, error);
    ASSERT_TRUE(raster) << c.name << ": " << error;
    std::unique_ptr<Image> image = ImLoad::toImage(*raster);
    // Stops here on a wrong size, because the loop below turns k into a column and a row with the
    // image's own width.
    ASSERT_EQ(image->getWidth() * image->getHeight(), static_cast<int>(c.values.size())) << c.name;
    for (std::size_t k = 0; k < c.values.size(); ++k)
      EXPECT_EQ(*image->getPix(static_cast<int>(k) % image->getWidth(), static_cast<int>(k) / image->getWidth()),
                c.values[k])
          << c.name << " pixel " << k;
    // The integral image of two-byte rasters goes through the image.
    std::unique_ptr<Image> integral = ImLoad::toIntegral(*raster);
    Image expected(image.get(), false);
    for (int y = 0; y <= image->getHeight(); ++y)
      for (int x = 0; x <= image->getWidth(); ++x)
        EXPECT_EQ(*integral->getPix(x, y), *expected.getPix(x, y)) << c.name;
  }
}

TEST(ImLoad, ShortSixteenBitOrColourDataCountsFileBytes) {
  std::string error;
  // Two-byte samples make 2 x 2 x 2 = 8 bytes, and three colour samples make 2 x 2 x 3 = 12. The
  // three bytes present hold one and a half samples, yet the message counts all three.
  EXPECT_FALSE(readBytes(std::string("P5\n2 2 1000\n\x01\x02\x03", 15), error));
  EXPECT_EQ(error, "Input image ends after 3 of 8 pixel bytes");
  EXPECT_FALSE(readBytes(std::string("P6\n2 2 255\n\x01\x02\x03\x04\x05\x06\x07", 18), error));
  EXPECT_EQ(error, "Input image ends after 7 of 12 pixel bytes");
}

TEST(ImLoad, WritesHeaderAndRowsInSeventeenBytes) {
  Image image(3, 2);
  // The product with 255 is cut toward zero and its low byte kept: 0.5 gives 127.5 and so 0x7f,
  // 1.5 gives 382 - 256 = 126 = 0x7e, -0.1 gives -25 + 256 = 231 = 0xe7.
  const double values[2][3] = {{0.0, 0.5, 1.0}, {1.5, -0.1, 0.99}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.setPix(x, y, values[y][x]);
  EXPECT_EQ(writeBytes(image), std::string("P5\n3 2 255\n\x00\x7f\xff\x7e\xe7\xfc", 17));
}

// Values outside 0 to 1 wrap around and are not clamped: 2.0 gives 510 and so 254, -1.0 gives -255
// and so 1. NaN and products beyond the range of int give 0.
TEST(ImLoad, MapsValuesToBytes) {
  const struct {
    double value;
    int byte;
  } cases[] = {{0.0, 0},    {0.5, 127},  {1.0, 255},  {0.99, 252},
               {1.5, 126},  {-0.1, 231}, {2.0, 254},  {-1.0, 1},
               {128.6, 25},  // 32793: only the low byte counts
               {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, 0}};
  for (const auto& c : cases) EXPECT_EQ(kestrel::pixelByte(c.value), c.byte) << c.value;
}

TEST(ImLoad, RowConversionGivesEachValuesByte) {
  // Values around every place where truncation could part from pixelByte:
  // the ends of int, NaN, infinities, signed zeros, wrap-around and halves.
  std::vector<double> values = {0.0, -0.0, 1.0, 0.99, 1.5, -0.1, 128.6, 1e300, -1e300,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::denorm_min(), -1.0 / 255.0, 255.5 / 255.0};
  // These products lie on both sides of the ends of int. 2147483647.5 still cuts down to the
  // largest int while 2147483648.0 does not fit; at the lower end -2147483648.5 fits and
  // -2147483649.0 does not.
  for (const double product : {2147483647.0, 2147483647.5, 2147483648.0, 2147483648.5, -2147483648.0,
                               -2147483648.5, -2147483649.0, -2147483649.5}) {
    // Dividing by 255 rounds, so multiplying back may land slightly beside the product. Stepping
    // to neighbouring doubles in both directions makes sure that the values reach across the
    // limit.
    double up = product / 255.0, down = up;
    for (int k = 0; k < 4; ++k, up = std::nextafter(up, HUGE_VAL), down = std::nextafter(down, -HUGE_VAL)) {
      values.push_back(up);
      values.push_back(down);
    }
  }
  // An offset of 0.3 keeps the products away from whole numbers, where rounding would decide. For
  // negative b the cut goes toward zero, so b = -1 gives -0.7 and the byte 0.
  for (int b = -600; b <= 600; ++b) values.push_back(b / 255.0 + 0.3 / 255.0);
  // Every start and length, so that whole groups and the tail both meet each value.
  for (std::size_t start = 0; start < 8; ++start)
    for (const std::size_t length : {std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9), values.size() - start}) {
      // One byte more than asked for, filled with 0xAB, so that a conversion writing too far
      // changes it.
      std::vector<unsigned char> bytes(length + 1, 0xAB);
      kestrel::pixelBytes(values.data() + start, length, bytes.data());
      for (std::size_t k = 0; k < length; ++k)
        ASSERT_EQ(bytes[k], kestrel::pixelByte(values[start + k])) << values[start + k] << " at " << k;
      EXPECT_EQ(bytes[length], 0xAB) << "written past the count";
    }
}

TEST(ImLoad, WritesRowsLongerThanItsBufferAndManyRows) {
  // A row far longer than the write buffer, and rows that fill it several
  // times over: every byte in its place.
  for (const auto& size : {std::pair<int, int>{70001, 2}, std::pair<int, int>{301, 300}}) {
    Image image(size.first, size.second);
    std::string expected = "P5\n" + std::to_string(size.first) + " " + std::to_string(size.second) + " 255\n";
    for (int y = 0; y < size.second; ++y)
      for (int x = 0; x < size.first; ++x) {
        // The values run from -0.5 to 1.9975, so bytes that wrap in both directions are among
        // them. The expected bytes come from pixelByte, which leaves this test to check order and
        // completeness.
        const double value = ((x * 7 + y * 13) % 1000) / 400.0 - 0.5;
        image.setPix(x, y, value);
        expected += static_cast<char>(kestrel::pixelByte(value));
      }
    EXPECT_EQ(writeBytes(image), expected) << size.first << " x " << size.second;
  }
}

// All 256 bytes are divided by 255 on reading, then multiplied and cut on writing. A product that
// came out a trace below its whole number would return b - 1, so this pins the rounding of the
// pair. It also needs the helper to lay out its header as the writer does.
TEST(ImLoad, ReadThenWriteGivesTheSameFile) {
  std::vector<unsigned char> all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<unsigned char>(b);
  const std::string bytes = kestrel_test::pgm(16, 16, all);
  std::string error;
  auto image = readBytes(bytes, error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(writeBytes(*image), bytes);
}

TEST(ImLoad, PathFormsHandTheirMessageBack) {
  kestrel_test::TempDir dir;
  std::string error;
  // Capturing spans all three failures below; the check at the end reads what was printed during
  // any of them.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ImLoad::readImage(dir.file("missing.pgm").c_str(), error));
  EXPECT_EQ(error, "Sorry, could not open: " + dir.file("missing.pgm"));

  kestrel_test::writeFile(dir.file("short.pgm"), "P5\n3 2 255\n\x01");
  EXPECT_FALSE(ImLoad::readImage(dir.file("short.pgm").c_str(), error));
  EXPECT_EQ(error, "Input image ends after 1 of 6 pixel bytes");

  Image image(2, 2);
  // The parent directory does not exist, so opening for writing fails.
  EXPECT_FALSE(ImLoad::saveImage(dir.file("no/such/dir.pgm").c_str(), &image, error));
  EXPECT_EQ(error, "Sorry, could not open: " + dir.file("no/such/dir.pgm"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");   // nothing printed
}

TEST(ImLoad, ReportsAFailedWrite) {
  // On Linux this device can be opened but refuses written data as if the disk were full, so the
  // failure comes from writing and not from opening.
  if (!kestrel_test::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Image image(300, 300);
  std::string error;
  EXPECT_FALSE(ImLoad::saveImage("/dev/full", &image, error));
  EXPECT_EQ(error, "Sorry, could not write: /dev/full");
}

TEST(ImLoad, SavedFileReadsBack) {
  kestrel_test::TempDir dir;
  Image image(4, 3);
  // Multiples of 1 / 255 are the values one byte can carry back unchanged. A value such as 0.5
  // would return as 127 / 255.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image.setPix(x, y, (x + 4 * y) / 255.0);
  std::string error;
  ASSERT_TRUE(ImLoad::saveImage(dir.file("a.pgm").c_str(), &image, error));
  auto back = ImLoad::readImage(dir.file("a.pgm").c_str(), error);
  ASSERT_TRUE(back);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(*back->getPix(x, y), *image.getPix(x, y));
}

TEST(IgnoreComments, PassesWhiteSpaceAndCommentLinesOnly) {
  std::istringstream in("  \n# one\n\t# two\n 42 # trailing comment");
  // Extraction would pass the blanks by itself but would fail at a '#', so the call has to leave
  // the stream at the 42.
  kestrel::ignoreComments(in);
  int value = 0;
  in >> value;
  EXPECT_EQ(value, 42);
  kestrel::ignoreComments(in);   // a comment anywhere between fields
  // The trailing comment has no newline, so the end of the input also ends it.
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}
