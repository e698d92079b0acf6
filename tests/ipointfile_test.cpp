/*
 * Checks the text format of interest points in both directions: exact output, refusals with their
 * messages, and the path forms with what they print and the globals VLength and vlen they use. A
 * point file has the number of values after the region, the number of points, then per point x, y,
 * three region coefficients, laplace and the descriptor; a region file stops after the
 * coefficients. The second half compares faster paths with plain ones: the text readers with the
 * stream readers, the writer with streamWritten, and loadIpoints with reading the same text from
 * memory. Those comparisons use tables of bad files, seeded random points and randomly damaged
 * text.
 */
#include "ipointfile.h"
#include "point_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

using kestrel::Ipoint;

namespace {

Ipoint makePoint(double x, double y, double scale, int laplace, const std::vector<double>& descriptor) {
  Ipoint p;
  p.x = x;
  p.y = y;
  p.scale = scale;
  p.laplace = laplace;
  // An empty descriptor still gets a non-null pointer from new, so the point counts as having one;
  // writeIpoints refuses points whose ivec is null.
  p.ivec.reset(new double[descriptor.size()]);
  for (size_t k = 0; k < descriptor.size(); ++k) p.ivec[k] = descriptor[k];
  return p;
}

std::string written(const std::vector<Ipoint>& ipts, int vectorLength, bool laplace) {
  std::ostringstream out;
  std::string error;
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void.
  EXPECT_TRUE(writeIpoints(out, ipts, vectorLength, laplace, error)) << error;
  return out.str();
}

// Sets VLength for one test and puts the old value back.
class WithVLength {
public:
  // The path form saveIpoints has no parameter for the descriptor length and takes it from this
  // global, so tests that call it set the value first.
  explicit WithVLength(int length) : _saved(VLength) { VLength = length; }
  // Runs on an early return too, so a failed ASSERT does not leave the changed length to later
  // tests.
  ~WithVLength() { VLength = _saved; }

private:
  int _saved;
};

struct BadFile {
  const char* name;
  const char* text;
  // The message as the stream readers give it. The path forms put the function and the file name
  // in front.
  const char* reason;
};

// Values of a point are numbered from 1 across the whole record: five for the region, the sixth is
// laplace, and the descriptor starts at 7. In "1 2 0.04 0 0.04 1 0.5 half" the bad word is
// therefore value 8. A count of -1 is read as unsigned and becomes 4294967295. A file that stops
// between points is told how many it holds, while one that stops within a point is told which.
// 1e50 is a valid double but does not fit the single precision in which regions are read.
const BadFile kBadPointFiles[] = {
    {"Empty", "", "ends before its header is complete"},
    {"HeaderWithoutCount", "3\n", "ends before its header is complete"},
    {"WordForLength", "three 1\n", "has no readable number at header value 1"},
    {"WordForCount", "3 one\n", "has no readable number at header value 2"},
    {"ZeroLength", "0 0\n", "gives 0 values per point; it needs at least 1"},
    {"FewerPointsThanAnnounced", "2 3\n1 2 0.04 0 0.04 1 0.5\n", "announces 3 points but holds 1"},
    {"NegativeCountWraps", "2 -1\n", "announces 4294967295 points but holds 0"},
    {"EndsInsideRegion", "2 1\n1 2 0.04", "ends inside point 1"},
    {"EndsBeforeLaplace", "2 1\n1 2 0.04 0 0.04\n", "ends inside point 1"},
    {"EndsInsideDescriptor", "3 2\n1 2 0.04 0 0.04 1 0.5 0.5\n1 2 0.04 0 0.04 -1 0.5\n", "ends inside point 2"},
    {"HugeLengthWithoutValues", "4000000000 1\n1 2 0.04 0 0.04 1 0.5 0.5\n", "ends inside point 1"},
    {"WordInRegion", "2 1\n1 2 0.04 zero 0.04 1 0.5\n", "has no readable number at value 4 of point 1"},
    {"WordForLaplace", "2 1\n1 2 0.04 0 0.04 plus 0.5\n", "has no readable number at value 6 of point 1"},
    {"WordInDescriptor", "3 1\n1 2 0.04 0 0.04 1 0.5 half\n", "has no readable number at value 8 of point 1"},
    {"RealBeyondSinglePrecision", "2 1\n1e50 2 0.04 0 0.04 1 0.5\n", "has no readable number at value 1 of point 1"},
    // Records long enough for the bulk scan of 64 characters at a time.
    {"WordInRegionOfLongRecord",
     "17 2\n1 2 0.04 0 0.04 1 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n"
     "1 2 0.04 zero 0.04 1 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n",
     "has no readable number at value 4 of point 2"},
    {"WordInLongDescriptor",
     "17 1\n1 2 0.04 0 0.04 1 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 half 0.5 0.5 0.5 0.5 0.5 0.5\n",
     "has no readable number at value 16 of point 1"},
};

// The first header value is not used but must still be a number. A region a, b, c is an ellipse
// only if a * c exceeds b * b and a is positive: 0.04 * 0.04 - 0.5 * 0.5 is negative, and -0.04,
// 0, -0.04 passes the first condition but not the second. Coefficients of 1e-20 mean a radius of
// 1e10 pixels, far beyond the limit of 1e6.
const BadFile kBadRegionFiles[] = {
    {"Empty", "", "ends before its header is complete"},
    {"WordForUnusedValue", "none 1\n1 2 0.04 0 0.04\n", "has no readable number at header value 1"},
    {"FewerPointsThanAnnounced", "0 2\n1 2 0.04 0 0.04\n", "announces 2 points but holds 1"},
    {"EndsInsideRegion", "0 1\n1 2 0.04 0\n", "ends inside point 1"},
    {"WordInRegion", "0 1\n1 y 0.04 0 0.04\n", "has no readable number at value 2 of point 1"},
    {"NotPositiveDefinite", "0 2\n1 2 0.04 0 0.04\n1 2 0.04 0.5 0.04\n", "has a region that is no ellipse at point 2"},
    {"NegativeCoefficients", "0 1\n1 2 -0.04 0 -0.04\n", "has a region that is no ellipse at point 1"},
    {"PositionFarOut", "0 1\n2e6 2 0.04 0 0.04\n", "has a region beyond 1e+06 pixels at point 1"},
    {"ScaleFarOut", "0 1\n1 2 1e-20 0 1e-20\n", "has a region beyond 1e+06 pixels at point 1"},
};

// Separate fixtures for one parameter type, so that each table runs against its own reader.
class PointFileReader : public testing::TestWithParam<BadFile> {};
class RegionFileReader : public testing::TestWithParam<BadFile> {};

std::string caseName(const testing::TestParamInfo<BadFile>& info) { return info.param.name; }

}  // namespace

TEST(IpointFile, ZeroPointsIsTheHeaderOnly) {
  // 65 is 64 descriptor values plus the laplace column.
  const std::string text = written({}, 64, true);
  EXPECT_EQ(text, "65\n0\n");

  std::vector<Ipoint> ipts;
  // The vector starts with a point so that the check for an empty one shows that a successful read
  // replaces the contents.
  ipts.push_back(makePoint(1, 2, 3, 1, {0.5}));
  unsigned int length = 0;
  std::string error;
  std::istringstream in(text);
  ASSERT_TRUE(readIpoints(in, ipts, length, error)) << error;
  EXPECT_TRUE(ipts.empty());
  EXPECT_EQ(length, 65u);

  // Filled again because the read above emptied it. The region reader accepts the same text, as no
  // point follows the header.
  ipts.push_back(makePoint(1, 2, 3, 1, {0.5}));
  std::istringstream regions(text);
  ASSERT_TRUE(readRegions(regions, ipts, error)) << error;
  EXPECT_TRUE(ipts.empty());
}

TEST(IpointFile, WritesRegionLaplaceAndDescriptor) {
  std::vector<Ipoint> ipts;
  // The region is a circle of radius 2.5 * scale, written as a = 1 / radius^2. Scale 2.0 gives 1 /
  // 25 = 0.04, and scale 1.2 gives 1 / 9, which is cut to the six significant digits of a default
  // stream.
  ipts.push_back(makePoint(10.5, 20.25, 2.0, 1, {0.6, 0.8}));
  ipts.push_back(makePoint(123456789.0, 1e-5, 1.2, -1, {-0.0, 1.0 / 3.0}));
  EXPECT_EQ(written(ipts, 2, true),
            "3\n2\n"
            "10.5 20.25 0.04 0 0.04 1 0.6 0.8\n"
            "1.23457e+08 1e-05 0.111111 0 0.111111 -1 -0 0.333333\n");
}

TEST(IpointFile, WritesWithoutLaplaceColumn) {
  std::vector<Ipoint> ipts;
  ipts.push_back(makePoint(10.5, 20.25, 2.0, 1, {0.6, 0.8}));
  // Without laplace the first header number is the bare descriptor length, 2 here against 3 above.
  EXPECT_EQ(written(ipts, 2, false), "2\n1\n10.5 20.25 0.04 0 0.04 0.6 0.8\n");
}

TEST(IpointFile, RefusesPointWithoutDescriptor) {
  std::vector<Ipoint> ipts;
  ipts.push_back(makePoint(1, 2, 2.0, 1, {0.6}));
  // A default record has no descriptor. It comes second, so the empty output checked below shows
  // that the points are examined before anything, even the header, is written.
  ipts.emplace_back();
  std::ostringstream out;
  std::string error;
  EXPECT_FALSE(writeIpoints(out, ipts, 1, true, error));
  EXPECT_EQ(error, "point 2 has no descriptor");
  EXPECT_EQ(out.str(), "");
}

TEST(IpointFile, MatcherReadsWhatTheWriterWrote) {
  std::vector<Ipoint> ipts;
  ipts.push_back(makePoint(0.1, 20.25, 2.0, 1, {0.6, 0.8, 0.0}));
  ipts.push_back(makePoint(7.0, 8.0, 1.2, -1, {1e-5, -0.25, 0.125}));
  std::istringstream in(written(ipts, 3, true));
  std::vector<Ipoint> back;
  unsigned int length = 0;
  std::string error;
  ASSERT_TRUE(readIpoints(in, back, length, error)) << error;
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(back.size(), 2u);
  // 0.1 has no exact binary form, so its float and double differ and the comparison tells which
  // one was used.
  EXPECT_EQ(back[0].x, static_cast<double>(0.1f));   // positions pass through single precision
  EXPECT_EQ(back[0].y, 20.25);
  EXPECT_EQ(back[0].scale, 2.0);
  EXPECT_EQ(back[1].scale, 1.2000005722045899);     // a = 0.111111 in float arithmetic
  EXPECT_NEAR(back[1].scale, 1.2, 1e-6);
  EXPECT_EQ(back[0].laplace, 1);
  EXPECT_EQ(back[1].laplace, -1);
  // Strength and orientation are not in the file, so the reader leaves them at 0.
  EXPECT_EQ(back[0].strength, 0.0);
  EXPECT_EQ(back[0].ori, 0.0);
  ASSERT_TRUE(back[1].ivec);
  // Descriptor values keep double precision: 1e-5 passed through a float would not compare equal.
  EXPECT_EQ(back[1].ivec[0], 1e-5);
  EXPECT_EQ(back[1].ivec[1], -0.25);
  EXPECT_EQ(back[1].ivec[2], 0.125);
}

TEST(IpointFile, ReadersIgnoreLineBreaks) {
  std::istringstream in("2\n1 1\n2\t0.04\n0 0.04 -1\n\n0.5");
  std::vector<Ipoint> ipts;
  unsigned int length = 0;
  std::string error;
  ASSERT_TRUE(readIpoints(in, ipts, length, error)) << error;
  ASSERT_EQ(ipts.size(), 1u);
  EXPECT_EQ(ipts[0].laplace, -1);
  EXPECT_EQ(ipts[0].ivec[0], 0.5);
}

TEST(IpointFile, LaplaceIsReadAsAnInteger) {
  // "1.5" gives laplace 1, and ".5" is the first descriptor value.
  std::istringstream in("3 1\n1 2 0.04 0 0.04 1.5 0.25\n");
  std::vector<Ipoint> ipts;
  unsigned int length = 0;
  std::string error;
  ASSERT_TRUE(readIpoints(in, ipts, length, error)) << error;
  // The header's 3 leaves two descriptor values, so 1.5 split in two fills the record exactly.
  EXPECT_EQ(ipts[0].laplace, 1);
  EXPECT_EQ(ipts[0].ivec[0], 0.5);
  EXPECT_EQ(ipts[0].ivec[1], 0.25);
}

// Every record of a point file gets regionScale's scale of its region, to
// the bit, whatever the region: circles, ellipses, regions that are no
// ellipse (a NaN or infinite scale) beside ordinary ones, extreme and
// subnormal coefficients, and random ones, in counts that end between the
// groups the reader takes its scales in.
TEST(IpointFile, PointScalesAreTheirRegionsScales) {
  // Kept as text and not as numbers, so that the expected scale and both readers start from the
  // same characters.
  std::vector<std::string> regions = {"0.04 0 0.04",  "0.25 0 0.0625", "0.5 0.3 0.5",   "-0.04 0 -0.04", "0.04 0.5 0.04",
                                      "0 0 0",        "1e-38 0 1e-38", "1e-45 0 3e-45", "3e38 0 3e38",   "0.04 0 -0.04",
                                      "-0 0 0",       "1 -1 1",        "1e30 1e30 1e30", "2 1e-30 2",    "0.111111 0 0.111111"};
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coefficient(-0.2f, 1.0f);
  for (int k = 0; k < 200; ++k) {
    std::ostringstream region;
    // Nine significant digits are enough to bring any float back unchanged from text.
    region.precision(9);
    // The middle coefficient is scaled down so that many of the regions are ellipses, while the
    // range from -0.2 lets some be none.
    region << coefficient(random) << ' ' << coefficient(random) * 0.3f << ' ' << coefficient(random);
    regions.push_back(region.str());
  }
  // 15 listed and 200 random regions make 215 points; 1, 3 and 6 are short counts that leave
  // incomplete groups.
  for (std::size_t count : {regions.size(), std::size_t(1), std::size_t(3), std::size_t(6)}) {
    std::string text = "2\n" + std::to_string(count) + "\n";
    for (std::size_t k = 0; k < count; ++k) text += "1 2 " + regions[k] + " 1 0.5\n";
    std::vector<Ipoint> fromText, fromStream;
    unsigned int length = 0;
    std::string error;
    ASSERT_TRUE(readIpoints(std::string_view(text), fromText, length, error)) << error;
    std::istringstream in(text);
    ASSERT_TRUE(readIpoints(in, fromStream, length, error)) << error;
    ASSERT_EQ(fromText.size(), count);
    ASSERT_EQ(fromStream.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
      std::istringstream words(regions[k]);
      float a = 0, b = 0, c = 0;
      // Parsed into floats as the readers do. Taking doubles here would give other scales in the
      // last bits.
      words >> a >> b >> c;
      const double expected = regionScale(a, b, c);
      // Compared by bytes because some scales are NaN, and NaN is not equal to itself.
      EXPECT_EQ(std::memcmp(&fromText[k].scale, &expected, sizeof expected), 0)
          << "region '" << regions[k] << "': " << fromText[k].scale << " against " << expected;
      EXPECT_EQ(std::memcmp(&fromStream[k].scale, &expected, sizeof expected), 0) << "region '" << regions[k] << "'";
    }
  }
}

TEST(IpointFile, RegionsGiveScaleAndNothingElse) {
  // The leading 1.5 is the unused header value. It need not be whole.
  std::istringstream in("1.5\n3\n1 2 0.04 0 0.04\n3 4 0.25 0 0.0625\n5 6 0.5 0.3 0.5\n");
  std::vector<Ipoint> ipts;
  std::string error;
  ASSERT_TRUE(readRegions(in, ipts, error)) << error;
  ASSERT_EQ(ipts.size(), 3u);
  EXPECT_EQ(ipts[0].x, 1.0);
  EXPECT_EQ(ipts[0].y, 2.0);
  EXPECT_EQ(ipts[0].scale, 2.0);
  // Semi-axes 2 and 4: the circle of equal area has radius sqrt(8).
  EXPECT_EQ(ipts[1].scale, 1.1313708305358887);
  // The exact figure above carries the rounding of single precision. This check ties it to the
  // true value sqrt(8) / 2.5.
  EXPECT_NEAR(ipts[1].scale, 1.131370849898476, 1e-7);
  // Eigenvalues 0.8 and 0.2: radius 1 / sqrt(0.4).
  EXPECT_EQ(ipts[2].scale, 0.6324555397033691);
  for (const Ipoint& p : ipts) {
    EXPECT_EQ(p.laplace, 0);
    EXPECT_EQ(p.strength, 0.0);
    EXPECT_EQ(p.ori, 0.0);
    EXPECT_FALSE(p.ivec);
  }
}

TEST_P(PointFileReader, RefusesAndKeepsWhatItHad) {
  std::vector<Ipoint> ipts;
  ipts.push_back(makePoint(1, 2, 3, 1, {0.5}));
  // An arbitrary start value. Finding it unchanged afterwards shows that a refused read does not
  // touch the length either.
  unsigned int length = 7;
  std::string error;
  std::istringstream in(GetParam().text);
  EXPECT_FALSE(readIpoints(in, ipts, length, error));
  EXPECT_EQ(error, GetParam().reason);
  ASSERT_EQ(ipts.size(), 1u);
  EXPECT_EQ(ipts[0].ivec[0], 0.5);
  EXPECT_EQ(length, 7u);
}
INSTANTIATE_TEST_SUITE_P(BadFiles, PointFileReader, testing::ValuesIn(kBadPointFiles), caseName);

TEST_P(RegionFileReader, RefusesAndKeepsWhatItHad) {
  // Two records that must survive the refusal, so the reader may not clear the vector before the
  // file proves good.
  std::vector<Ipoint> ipts(2);
  std::string error;
  std::istringstream in(GetParam().text);
  EXPECT_FALSE(readRegions(in, ipts, error));
  EXPECT_EQ(error, GetParam().reason);
  EXPECT_EQ(ipts.size(), 2u);
}
INSTANTIATE_TEST_SUITE_P(BadFiles, RegionFileReader, testing::ValuesIn(kBadRegionFiles), caseName);

TEST(IpointFile, PathFormsReportAndCount) {
  kestrel_test::TempDir dir;
  // One descriptor value per point, which together with laplace gives the 2 at the head of the
  // file.
  WithVLength length(1);
  std::vector<Ipoint> ipts;
  for (int k = 0; k < 3; ++k) ipts.push_back(makePoint(k, k, 2.0, 1, {0.5}));

  testing::internal::CaptureStdout();
  // The first flag asks for the printed count and the second for the laplace column. With the
  // first one false, the later save prints nothing.
  ASSERT_TRUE(saveIpoints(dir.file("p.kestrel"), ipts, true, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "3 interest points found\n");
  EXPECT_EQ(kestrel_test::readFile(dir.file("p.kestrel")),
            "2\n3\n0 0 0.04 0 0.04 1 0.5\n1 1 0.04 0 0.04 1 0.5\n2 2 0.04 0 0.04 1 0.5\n");

  // Reset so that the 2 below can only come from loadIpoints, which hands the header's length over
  // in this global.
  vlen = 0;
  std::vector<Ipoint> back;
  ASSERT_TRUE(loadIpoints(dir.file("p.kestrel"), back));
  EXPECT_EQ(vlen, 2u);
  EXPECT_EQ(back.size(), 3u);

  kestrel_test::writeFile(dir.file("r.txt"), "0\n3\n1 1 1 0 1\n2 2 1 0 1\n3 3 1 0 1\n");
  testing::internal::CaptureStdout();
  // The form with a third argument reads a region file; the flag decides whether the count is
  // printed.
  ASSERT_TRUE(loadIpoints(dir.file("r.txt"), back, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "read in 3 interest points.\n");
  EXPECT_EQ(back.size(), 3u);

  testing::internal::CaptureStdout();
  ASSERT_TRUE(saveIpoints(dir.file("q.kestrel"), ipts, false, true));
  ASSERT_TRUE(loadIpoints(dir.file("r.txt"), back, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(IpointFile, PathFormsNameTheFileOnFailure) {
  kestrel_test::TempDir dir;
  WithVLength length(1);
  const std::string missing = dir.file("missing.kestrel");
  const std::string open = "ERROR in loadIpoints(): Couldn't open file '" + missing + "'!\n";
  std::vector<Ipoint> ipts;
  // A start value that each failing load has to leave alone.
  vlen = 9;

  testing::internal::CaptureStderr();
  // Two arguments read a point file, three a region file. Both forms must name the missing file in
  // the same words.
  EXPECT_FALSE(loadIpoints(missing, ipts));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), open);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadIpoints(missing, ipts, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), open);
  EXPECT_EQ(vlen, 9u);

  const std::string noDir = dir.file("no/such.kestrel");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveIpoints(noDir, ipts, true, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR in loadIpoints(): Couldn't open file '" + noDir + "'!\n");

  const std::string cut = dir.file("cut.kestrel");
  kestrel_test::writeFile(cut, "2 2\n1 2 0.04 0 0.04 1 0.5\n1 2");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadIpoints(cut, ipts));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR in loadIpoints(): file '" + cut + "' ends inside point 2\n");
  EXPECT_EQ(vlen, 9u);

  // A point without its descriptor is refused before the old file is touched.
  kestrel_test::writeFile(dir.file("old.kestrel"), "kept");
  // The failed loads left the vector empty, so this creates one default record, which has no
  // descriptor.
  ipts.resize(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveIpoints(dir.file("old.kestrel"), ipts, true, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR in saveIpoints(): point 1 has no descriptor\n");
  EXPECT_EQ(kestrel_test::readFile(dir.file("old.kestrel")), "kept");
}

TEST(IpointFile, ReportsAFailedWrite) {
  if (!kestrel_test::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  WithVLength length(64);
  std::vector<Ipoint> ipts;
  // Roughly 40 KB of text. As the device can be opened, the message has to be the one for writing.
  for (int k = 0; k < 100; ++k) ipts.push_back(makePoint(k, k, 2.0, 1, std::vector<double>(64, 0.125)));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveIpoints("/dev/full", ipts, false, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR in saveIpoints(): Couldn't write file '/dev/full'!\n");
}

// ---------------------------------------------------------------------------
// The text forms and the one-piece writer against the stream forms
// ---------------------------------------------------------------------------

namespace {

// Everything a reader leaves behind, bit for bit.
std::string readerOutcome(bool read, const std::vector<Ipoint>& ipts, unsigned int length, const std::string& error,
                          unsigned long descriptorValues) {
  // Hexadecimal floats show each finite value exactly, so two texts are equal only if the numbers
  // are. NaNs compare equal here as words, which a numeric comparison would not allow.
  std::ostringstream out;
  out << read << "|" << error << "|" << length << "|" << ipts.size() << "|" << std::hexfloat;
  for (const Ipoint& p : ipts) {
    out << p.x << " " << p.y << " " << p.scale << " " << p.strength << " " << p.ori << " " << p.laplace << ":";
    // The array does not know its own size, so descriptorValues must not exceed what the reader
    // attached.
    if (p.ivec)
      for (unsigned long k = 0; k < descriptorValues; ++k) out << " " << p.ivec[k];
    out << ";";
  }
  return out.str();
}

// The header's descriptor length, for reading back what a successful read
// attached (0 when the header gives none).
unsigned long announcedValues(const std::string& text) {
  std::istringstream in(text);
  long columns = 0;
  // One column is laplace: 65 gives 64 values. A refused file may announce any number, but then
  // there are no points to print and the result is not used.
  return (in >> columns) && columns > 1 ? static_cast<unsigned long>(columns - 1) : 0;
}

// Runs one text through both kinds of reader, whatever it was meant as. A point file read as
// regions, or the reverse, is simply one more odd input on which the two forms must agree.
void expectSameReading(const std::string& text) {
  std::vector<Ipoint> byStream;
  std::vector<Ipoint> byText;
  // Both lengths start at the same value, so a form that changes its length on a refusal differs
  // from one that does not.
  unsigned int streamLength = 7;
  unsigned int textLength = 7;
  std::string streamError;
  std::string textError;
  std::istringstream in(text);
  const bool streamRead = readIpoints(in, byStream, streamLength, streamError);
  const bool textRead = readIpoints(std::string_view(text), byText, textLength, textError);
  const unsigned long values = announcedValues(text);
  EXPECT_EQ(readerOutcome(textRead, byText, textLength, textError, values),
            readerOutcome(streamRead, byStream, streamLength, streamError, values))
      << "point file: " << text;

  std::istringstream regions(text);
  // Emptied so that the region comparison does not show points left over from the first half.
  byStream.clear();
  byText.clear();
  const bool streamRegions = readRegions(regions, byStream, streamError);
  const bool textRegions = readRegions(std::string_view(text), byText, textError);
  EXPECT_EQ(readerOutcome(textRegions, byText, 0, textError, 0), readerOutcome(streamRegions, byStream, 0, streamError, 0))
      << "region file: " << text;
}

// The writer as it wrote number by number into any stream.
void streamWritten(const std::vector<Ipoint>& ipts, int vectorLength, bool laplace, std::ostream& out) {
  // Widened before adding 1, so that the largest int does not overflow.
  const long long columns = laplace ? static_cast<long long>(vectorLength) + 1 : vectorLength;
  out << columns << "\n" << ipts.size() << "\n";
  for (const Ipoint& p : ipts) {
    const double s = 2.5 * p.scale;
    const double s2 = s * s;
    const double a = 1.0 / s2;
    // Each number goes through the stream's own operator, so precision, notation, locale and width
    // act as the stream has them set. This is what makes the function usable as a reference.
    out << p.x << " " << p.y << " " << a << " " << 0.0 << " " << a;
    if (laplace) out << " " << p.laplace;
    for (int k = 0; k < vectorLength; ++k) out << " " << p.ivec[k];
    out << "\n";
  }
}

std::vector<Ipoint> randomPoints(std::mt19937_64& random, int count, int vectorLength) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<Ipoint> ipts;
  for (int i = 0; i < count; ++i) {
    std::vector<double> descriptor;
    for (int k = 0; k < vectorLength; ++k) {
      // Four kinds of value are mixed: ordinary descriptor sizes, magnitudes across sixty powers
      // of ten, zeros of both signs, and arbitrary 64-bit patterns, which can also be NaN,
      // infinite or subnormal.
      switch (random() % 4) {
        case 0: descriptor.push_back(unit(random) * 0.5); break;
        case 1: descriptor.push_back(unit(random) * std::pow(10.0, exponent(random))); break;
        case 2: descriptor.push_back(k % 2 ? 0.0 : -0.0); break;
        default: {
          double d = 0.0;
          const std::uint64_t bits = random();
          std::memcpy(&d, &bits, sizeof d);
          descriptor.push_back(d);
        }
      }
    }
    // Positions lie in 0 to 1600 by 0 to 1280 and scales in 1 to 21. The language does not fix the
    // order in which these arguments draw from random, so the points may differ between platforms;
    // callers compare results from the same points and not with stored figures.
    ipts.push_back(makePoint(800.0 * (unit(random) + 1.0), 640.0 * (unit(random) + 1.0),
                             1.0 + 20.0 * std::fabs(unit(random)), random() % 2 ? 1 : -1, descriptor));
  }
  return ipts;
}

// A copy of the classic locale that is not the classic locale itself.
std::locale classicLookalike() { return std::locale(std::locale::classic(), new std::numpunct<char>()); }

// Groups thousands in threes with an apostrophe.
class GroupingPunct : public std::numpunct<char> {
protected:
  char do_thousands_sep() const override { return '\''; }
  // A grouping string holds sizes as character codes, so this is the code 3 and not the digit.
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace

TEST(IpointFile, BufferedWriterGivesTheStreamsText) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 21; ++round) {
    // The last round fills the writer's buffer many times over.
    const int vectorLength = round == 20 ? 64 : static_cast<int>(random() % 70);
    // The final round has 2000 x 64 = 128000 descriptor values. The others have fewer than 60
    // points and can have none, or points with descriptors of length 0.
    const int count = round == 20 ? 2000 : static_cast<int>(random() % 60);
    const std::vector<Ipoint> ipts = randomPoints(random, count, vectorLength);
    for (bool laplace : {true, false}) {
      std::ostringstream expected;
      streamWritten(ipts, vectorLength, laplace, expected);
      EXPECT_EQ(written(ipts, vectorLength, laplace), expected.str());
      // Another locale, even one that writes alike, takes the stream path.
      std::ostringstream lookalike;
      lookalike.imbue(classicLookalike());
      std::string error;
      ASSERT_TRUE(writeIpoints(lookalike, ipts, vectorLength, laplace, error));
      EXPECT_EQ(lookalike.str(), expected.str());
    }
  }
}

TEST(IpointFile, WriterKeepsTheStatesOfOtherStreams) {
  std::mt19937_64 random(12);
  const std::vector<Ipoint> ipts = randomPoints(random, 30, 8);
  // The vector is const, but that does not extend to the values behind ivec, so they can still be
  // written.
  ipts[0].ivec[0] = 1234567.0;
  for (int variant = 0; variant < 4; ++variant) {
    std::ostringstream expected;
    std::ostringstream out;
    // Both streams are set up alike before either is written to, since the expected text must be
    // made under the same state.
    for (std::ostream* s : {static_cast<std::ostream*>(&expected), static_cast<std::ostream*>(&out)}) {
      if (variant == 0) s->precision(3);
      if (variant == 1) s->setf(std::ios::scientific, std::ios::floatfield);
      // The locale owns the new facet and deletes it.
      if (variant == 2) s->imbue(std::locale(std::locale::classic(), new GroupingPunct()));
      // A width applies to the next item only and is then reset, so just the first number of the
      // header is padded. A writer that ignored it, or applied it throughout, would differ.
      if (variant == 3) s->width(12);
    }
    streamWritten(ipts, 8, true, expected);
    std::string error;
    ASSERT_TRUE(writeIpoints(out, ipts, 8, true, error));
    EXPECT_EQ(out.str(), expected.str()) << "variant " << variant;
  }
}

TEST(IpointFile, TextFormsReadAsTheStreamForms) {
  // The texts of both tables go through both kinds of reader, so each table is also tried on the
  // reader it was not written for.
  for (const BadFile& bad : kBadPointFiles) expectSameReading(bad.text);
  for (const BadFile& bad : kBadRegionFiles) expectSameReading(bad.text);
  for (const char* text : {"3 2\n1 2 0.04 0 0.04 1 0.5 0.5\n1 2 0.04 0 0.04 -1 0.5 0.5\n",
                           "2\n1 1\n2\t0.04\n0 0.04 -1\n\n0.5", "3 1\n1 2 0.04 0 0.04 1.5 0.25\n",
                           "1.5\n3\n1 2 0.04 0 0.04\n3 4 0.25 0 0.0625\n5 6 0.5 0.3 0.5\n", "65\n0\n",
                           "2 1 1e-50 -0 4e-46 0 4e-46 -2147483648 1e-400", "2 1 1 2 3 4 5 2147483648 1",
                           "2 1 1 2 0.04 0 0.04 1 1e309", "2 1 3.5e38 2 0.04 0 0.04 1 1", "+2 +1 +1 +2 +.04 +0 +.04 +1 +.5"})
    expectSameReading(text);

  // Files as the writer writes them, then damaged at random.
  std::mt19937_64 random(13);
  // Characters that occur in numbers or next to them, so that a change often yields something
  // close to valid: a second sign, a moved point, a split number.
  const std::string noise = "0123456789 \n\t+-.eEx#";
  for (int round = 0; round < 300; ++round) {
    const int vectorLength = static_cast<int>(random() % 6);
    const std::vector<Ipoint> ipts = randomPoints(random, static_cast<int>(random() % 5), vectorLength);
    // One round in four leaves out laplace, although the point reader expects it. Its columns are
    // then shifted, which both forms have to treat alike.
    std::string text = written(ipts, vectorLength, random() % 4 != 0);
    expectSameReading(text);
    // Changes add up within a round. The test for an empty text is needed because the remainder
    // below would otherwise divide by zero; cutting at position 0 can produce one.
    for (int change = 0; change < 3 && !text.empty(); ++change) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, noise[random() % noise.size()]); break;
        default: text.resize(at); break;
      }
      expectSameReading(text);
    }
    // Stops after the first round that fails, as later ones would bury the text that shows the
    // difference.
    if (HasFailure()) return;
  }
}

TEST(IpointFile, PathFormsReadWholeFilesOfAnySize) {
  kestrel_test::TempDir dir;
  std::mt19937_64 random(14);
  // More than one read chunk, so that the text grows while it is read.
  const std::vector<Ipoint> ipts = randomPoints(random, 4000, 64);
  for (const Ipoint& p : ipts)   // "inf" and "nan" are written but not read
    for (int k = 0; k < 64; ++k)
      if (!std::isfinite(p.ivec[k])) p.ivec[k] = 0.5;
  const std::string text = written(ipts, 64, true);
  ASSERT_GT(text.size(), std::size_t(2) << 20);
  kestrel_test::writeFile(dir.file("big.kestrel"), text);
  std::vector<Ipoint> fromFile;
  ASSERT_TRUE(loadIpoints(dir.file("big.kestrel"), fromFile));
  std::vector<Ipoint> fromStream;
  unsigned int length = 0;
  std::string error;
  std::istringstream in(text);
  ASSERT_TRUE(readIpoints(in, fromStream, length, error)) << error;
  // The path form reports the length through vlen while the stream form uses its parameter; 65
  // includes laplace.
  EXPECT_EQ(vlen, 65u);
  EXPECT_EQ(readerOutcome(true, fromFile, vlen, "", 64), readerOutcome(true, fromStream, length, "", 64));
}

TEST(IpointFile, PathFormsReadNumbersAcrossTheirReadChunks) {
  kestrel_test::TempDir dir;
  // Numbers far longer than a read chunk, and numbers cut at every offset
  // of a chunk boundary by a growing run of blanks before them.
  const std::string longOne = "1" + std::string(200000, '0') + "e-200000";
  const std::string longZero = "0." + std::string(150000, '0');
  std::vector<std::string> texts = {"3 2\n1 2 0.04 0 0.04 1 " + longOne + " " + longZero + "\n3 4 0.04 0 0.04 -1 0.5 " +
                                        longOne + "\n",
                                    "2 1 1 2 0.04 0 0.04 1 " + longOne + "x"};
  // The blanks follow four header characters, so the first number starts at offset 65504 in the
  // first text and at 65561 in the last. In steps of 3 the record thus slides across offset 65536,
  // and different numbers are cut at different places.
  for (std::size_t pad = 65500; pad < 65560; pad += 3)
    texts.push_back("2 2\n" + std::string(pad, ' ') + "10.5 20.25 0.04 0 0.04 1 0.123456\n1 2 3 4 5 -1 1e-05");
  for (const std::string& text : texts) {
    kestrel_test::writeFile(dir.file("p.kestrel"), text);
    std::vector<Ipoint> fromFile;
    std::vector<Ipoint> fromStream;
    unsigned int length = 0;
    std::string error;
    std::istringstream in(text);
    const bool streamRead = readIpoints(in, fromStream, length, error);
    // Reset before each file, since the previous one may have set it.
    vlen = 0;
    testing::internal::CaptureStderr();
    const bool fileRead = loadIpoints(dir.file("p.kestrel"), fromFile);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fileRead, streamRead);
    // The path form wraps the reason given by the stream form, so even the point and value numbers
    // must agree.
    EXPECT_EQ(message, streamRead ? "" : "ERROR in loadIpoints(): file '" + dir.file("p.kestrel") + "' " + error + "\n");
    const unsigned long values = announcedValues(text);
    // After a refusal vlen holds no length of this file, so the stream's value stands in on both
    // sides.
    EXPECT_EQ(readerOutcome(fileRead, fromFile, fileRead ? vlen : length, "", values),
              readerOutcome(streamRead, fromStream, length, "", values));
  }
}
