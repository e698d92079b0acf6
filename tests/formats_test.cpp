// Image formats end to end: the detector run on the same picture stored in
// every format gives the same point file, to the byte; colour pictures give
// what their grey conversion gives; the match picture written as PNG holds the
// PGM picture's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"
#include "test_support.h"

using kestrel_test::Samples;

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 40;

// Bright blobs of a few sizes on a gently varying ground: enough interest
// points for a 48 x 40 picture.
int ground(int x, int y, int seed) {
  // The ground takes eleven levels from 40 to 70 in steps of 3: x = 1, y = 1, seed 0 gives 10 % 11
  // = 10, hence 70.
  double v = 40.0 + 3.0 * ((x * 7 + y * 3 + seed) % 11);
  const double blobs[4][3] = {{12, 10, 2.5}, {34, 12, 3.5}, {20, 28, 2.0}, {38, 30, 4.0}};
  for (const auto& b : blobs) {
    // The seed also moves the blobs right by up to two pixels, so the channels of a colour picture
    // differ in shape and not just in level.
    const double dx = x - b[0] - seed % 3, dy = y - b[1];
    v += 180.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * b[2] * b[2]));
  }
  // Values lie between 40 and 255, so callers may store them in a byte unchecked.
  return std::min(255, static_cast<int>(v));
}

// Any factor other than 1 makes a 16-bit picture. 257 stretches 8 bits over the full range, as 255
// x 257 = 65535.
Samples grey(int factor = 1) {
  Samples s;
  s.width = kWidth;
  s.height = kHeight;
  s.depth = factor == 1 ? 8 : 16;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) s.values.push_back(static_cast<std::uint16_t>(ground(x, y, 0) * factor));
  return s;
}

// Each grey sample repeated in `channels` channels (alpha, when there is
// one, a different value: it must be ignored).
Samples spread(const Samples& g, int channels) {
  // The copy carries over size and depth; only the channel count and the samples are replaced.
  Samples s = g;
  s.channels = channels;
  s.values.clear();
  for (std::uint16_t v : g.values)
    for (int c = 0; c < channels; ++c) s.values.push_back(c == 3 || (channels == 2 && c == 1) ? 7 : v);
  return s;
}

// Three different channels, at depth 8 or 16.
Samples colour(int depth) {
  Samples s;
  s.width = kWidth;
  s.height = kHeight;
  s.channels = 3;
  s.depth = depth;
  const int scale = depth == 16 ? 251 : 1;   // 255 x 251 stays below 65536, and low bits vary
  // At 16 bits the channel number is added as well; the largest sample is 255 x 251 + 2 = 64007,
  // which still fits.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) s.values.push_back(static_cast<std::uint16_t>(ground(x, y, c) * scale + c * (depth == 16)));
  return s;
}

// The grey samples the documented colour rule gives.
Samples luma(const Samples& rgb) {
  Samples s = rgb;
  s.channels = 1;
  s.values.clear();
  for (std::size_t k = 0; k + 2 < rgb.values.size(); k += 3) {
    const std::uint32_t r = rgb.values[k], g = rgb.values[k + 1], b = rgb.values[k + 2];
    // The weights add up to 16384, or 2^14, and 8192 is half of that, so the shift rounds to
    // nearest. Equal channels come back unchanged, which is why a spread grey picture must match
    // its grey original. Even 65535 in all three channels stays within 32 bits.
    s.values.push_back(static_cast<std::uint16_t>((4899 * r + 9617 * g + 1868 * b + 8192) >> 14));
  }
  return s;
}

class Formats : public testing::Test {
protected:
  // The point file kestrel writes for the given file bytes.
  std::string points(const std::string& name, const std::string& bytes) {
    // Both the picture and its point file stay in the test's directory under names derived from
    // name, so names must differ within a test. The match test reads these files again later.
    kestrel_test::writeFile(dir.file(name), bytes);
    const kestrel_test::RunResult r = kestrel_test::run("kestrel", {"-q", "-i", dir.file(name), "-o", dir.file(name + ".kestrel")});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return kestrel_test::readFile(dir.file(name + ".kestrel"));
  }
  // The count is on the second line, after the number of values per point; stoi stops at the
  // line's end.
  static int pointCount(const std::string& file) { return std::stoi(file.substr(file.find('\n') + 1)); }

  kestrel_test::TempDir dir;
};

TEST_F(Formats, SameGreyPictureGivesTheSamePointsInEveryFormat) {
  const Samples g8 = grey();
  const Samples g16 = grey(257);   // s x 257 / 65535 is s / 255 exactly
  // These bytes serve both as PGM pixels and as palette indices; since entry v of greyPalette is
  // (v, v, v), the palette picture shows the same greys.
  std::vector<std::uint8_t> indices(g8.values.begin(), g8.values.end());
  std::vector<std::uint8_t> greyPalette;
  for (int v = 0; v < 256; ++v) greyPalette.insert(greyPalette.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)});
  const std::string reference = points("reference.pgm", kestrel_test::pgm(kWidth, kHeight, indices));
  ASSERT_GT(pointCount(reference), 0) << "the picture must have points for the comparison to mean something";

  // The names carry no file extension, so the format has to be recognised from the content. The
  // second argument of tiffFile is the TIFF compression code: 1 none, 5 LZW, 8 Deflate, 32773
  // PackBits.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pgm16", kestrel_test::netpbmFile(g16, 65535)},
      {"ppm8", kestrel_test::netpbmFile(spread(g8, 3), 255)},
      {"ppm16", kestrel_test::netpbmFile(spread(g16, 3), 65535)},
      {"png8", kestrel_test::pngFile(g8)},
      {"png8 interlaced", kestrel_test::pngFile(g8, true)},
      {"png16", kestrel_test::pngFile(g16)},
      {"png8 grey+alpha", kestrel_test::pngFile(spread(g8, 2))},
      {"png8 rgb", kestrel_test::pngFile(spread(g8, 3))},
      {"png16 rgba interlaced", kestrel_test::pngFile(spread(g16, 4), true)},
      {"png palette", kestrel_test::palettePngFile(kWidth, kHeight, 8, indices, greyPalette)},
      {"tiff8", kestrel_test::tiffFile(g8)},
      {"tiff16 lzw", kestrel_test::tiffFile(g16, 5, 7)},
      {"tiff8 rgb deflate tiles", kestrel_test::tiffFile(spread(g8, 3), 8, 1, 16)},
      {"tiff16 rgb packbits", kestrel_test::tiffFile(spread(g16, 3), 32773, 40)},
      {"tiff16 tiles", kestrel_test::tiffFile(g16, 1, 1, 32)},
  };
  for (const auto& [name, bytes] : files) EXPECT_EQ(points(name, bytes), reference) << name;
}

TEST_F(Formats, ColourAndShallowPicturesGiveWhatTheirGreyRuleGives) {
  // Each case: the file, and a PGM holding the grey samples and maxval the
  // documented rules give for it.
  const Samples rgb8 = colour(8);
  const Samples rgb16 = colour(16);
  Samples shallow = grey();   // 4-bit grey: s / 15
  shallow.depth = 4;
  // Keeps the upper four bits, so 255 becomes 15 and 40 becomes 2, matching the maxval 15 of the
  // expected PGM.
  for (auto& v : shallow.values) v = static_cast<std::uint16_t>(v >> 4);
  Samples thousand = rgb8;   // a PPM of maxval 1000: Y / 1000
  // The added v % 3 varies the samples without passing the maxval: 254 gives 996 + 2 = 998, and
  // 255 gives exactly 1000.
  for (auto& v : thousand.values) v = static_cast<std::uint16_t>(v * 1000 / 255 + v % 3);
  // A palette of colours: each entry's Y, at 8 bits.
  std::vector<std::uint8_t> indices, palette;
  Samples paletteGrey = grey();
  for (int k = 0; k < 256; ++k)
    palette.insert(palette.end(), {std::uint8_t(k), std::uint8_t(k * 3 / 4), std::uint8_t(255 - k / 2)});
  for (std::size_t k = 0; k < paletteGrey.values.size(); ++k) {
    const int i = paletteGrey.values[k];
    indices.push_back(static_cast<std::uint8_t>(i));
    // Has to use the same three channel formulas as the palette above. Index 100 is the colour
    // (100, 75, 205), whose sum with the rounding term is 1602307, giving grey 97.
    paletteGrey.values[k] = static_cast<std::uint16_t>((4899 * i + 9617 * (i * 3 / 4) + 1868 * (255 - i / 2) + 8192) >> 14);
  }
  // JPEG is lossy, so the expected greys cannot be taken from the source samples; they come from
  // decoding these very files.
  const std::string jpegColour = kestrel_test::jpegFile(rgb8, 85);
  const std::string jpegGrey = kestrel_test::jpegFile(grey(), 85, true);

  const struct {
    std::string name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"png rgb8", kestrel_test::pngFile(rgb8), kestrel_test::netpbmFile(luma(rgb8), 255)},
      {"ppm rgb8", kestrel_test::netpbmFile(rgb8, 255), kestrel_test::netpbmFile(luma(rgb8), 255)},
      {"tiff rgb8", kestrel_test::tiffFile(rgb8, 5, 3), kestrel_test::netpbmFile(luma(rgb8), 255)},
      {"png rgb16", kestrel_test::pngFile(rgb16), kestrel_test::netpbmFile(luma(rgb16), 65535)},
      {"tiff rgb16 tiles", kestrel_test::tiffFile(rgb16, 8, 1, 16), kestrel_test::netpbmFile(luma(rgb16), 65535)},
      {"ppm rgb16 maxval 1000", kestrel_test::netpbmFile(thousand, 1000), kestrel_test::netpbmFile(luma(thousand), 1000)},
      {"png grey4", kestrel_test::pngFile(shallow), kestrel_test::netpbmFile(shallow, 15)},
      {"png palette", kestrel_test::palettePngFile(kWidth, kHeight, 8, indices, palette),
       kestrel_test::netpbmFile(paletteGrey, 255)},
      {"jpeg colour", jpegColour, kestrel_test::netpbmFile(luma(kestrel_test::decodeJpegDefault(jpegColour)), 255)},
      {"jpeg grey progressive", jpegGrey, kestrel_test::netpbmFile(kestrel_test::decodeJpegDefault(jpegGrey), 255)},
  };
  for (const auto& c : cases) {
    const std::string expected = points(c.name + ".pgm", c.expected);
    // Without points, two empty files would agree and the comparison would show nothing.
    EXPECT_GT(pointCount(expected), 0) << c.name;
    EXPECT_EQ(points(c.name, c.file), expected) << c.name;
  }
}

TEST_F(Formats, MatchPictureNamedPngHoldsThePgmPicturesPixels) {
  const std::string reference = points("a.pgm", kestrel_test::netpbmFile(grey(), 255));
  // The picture is matched with itself, so the output stacks two copies and is 2 x 40 = 80 rows
  // high.
  const std::vector<std::string> common = {"-k1", dir.file("a.pgm.kestrel"), "-k2", dir.file("a.pgm.kestrel"),
                                           "-im1", dir.file("a.pgm"), "-im2", dir.file("a.pgm")};
  auto withOutput = [&](const std::string& name) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-o", dir.file(name)});
    const kestrel_test::RunResult r = kestrel_test::run("mutualsearch", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return kestrel_test::readFile(dir.file(name));
  };
  const std::string pgm = withOutput("picture.pgm");
  const std::string header = "P5\n" + std::to_string(kWidth) + " " + std::to_string(2 * kHeight) + " 255\n";
  ASSERT_EQ(pgm.substr(0, header.size()), header);
  // The second name checks that the extension is recognised whatever its case.
  for (const std::string name : {"picture.png", "PICTURE.Png"}) {
    int width = 0, height = 0;
    const std::vector<std::uint8_t> pixels = kestrel_test::decodeGreyPng(withOutput(name), width, height);
    EXPECT_EQ(width, kWidth) << name;
    EXPECT_EQ(height, 2 * kHeight) << name;
    // The PGM's pixels begin right after its header, whose exact text was asserted above; that
    // makes its length a valid offset.
    EXPECT_EQ(std::string(pixels.begin(), pixels.end()), pgm.substr(header.size())) << name;
  }
}

}  // namespace
