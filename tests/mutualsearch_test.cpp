/*
 * Checks the matching of interest points at two levels. The first tests call mutualSearches() and
 * findMatch() directly on small hand-made point sets; they share the global vlen, which has to be
 * set before each search. The later tests run the mutualsearch program in a temporary directory
 * that the fixture fills with two point files and two images, then compare exit status, both
 * output streams and the written picture byte for byte. The expected pictures are rebuilt here
 * from the same pixel formulas, with hand-computed line or cross pixels inked on top.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "matching.h"
#include "test_support.h"

using kestrel::Ipoint;
using kestrel_test::readFile;
using kestrel_test::run;
using kestrel_test::RunResult;
using kestrel_test::TempDir;
using kestrel_test::writeFile;

namespace {

struct PointFields {
  int laplace;
  // Shorter brace lists are filled up with zeros, so {1, {0.5}} holds 0.5, 0, 0. The extra values
  // do not count as long as vlen covers just the leading ones.
  std::array<double, 3> values;
};

// Copies all three values of each entry whatever the case's length is; vlen decides how many of
// them a distance uses.
std::vector<Ipoint> points(const std::vector<PointFields>& fieldList) {
  std::vector<Ipoint> result;
  for (const PointFields& s : fieldList) {
    Ipoint p;
    p.laplace = s.laplace;
    p.ivec = std::make_unique<double[]>(s.values.size());
    for (std::size_t k = 0; k < s.values.size(); ++k) p.ivec[k] = s.values[k];
    // Moved because the point owns its descriptor array.
    result.push_back(std::move(p));
  }
  return result;
}

struct MutualCase {
  const char* name;
  unsigned int length;   // descriptor values every distance runs over
  std::vector<PointFields> pts1, pts2;
  // One entry per image-1 point: the index of its partner in image 2, or -1 for none.
  std::vector<int> expected;
};

}  // namespace

// Squared distances 70 = 25 + 9 + 36 and 100 = 36 + 64 are exact, and
// 0.7 x 100 rounds to exactly 70.
TEST(MutualSearches, RatioAndSymmetryCases) {
  // In the fifth case image-1 values 0 and 0.9 both have 1 as nearest, but 1 is nearer to 0.9
  // (0.01 against 1), so the first point ends with -1. In the sixth, image-2 value 1 lies at
  // distance 1 from both 0 and 2; that tie fails its ratio test and neither point gets a partner.
  // In the last, the third point loses the zero tie to the second, which has the lower index.
  const std::vector<MutualCase> kCases = {
      {"best exactly 0.7 x second passes", 3, {{1, {0, 0, 0}}}, {{1, {6, 8, 0}}, {1, {5, 3, 6}}}, {1}},
      {"tie at a nonzero distance fails", 1, {{1, {0}}}, {{1, {1}}, {1, {-1}}}, {-1}},
      {"tie at distance zero passes, lowest index wins", 1, {{1, {0}}}, {{1, {0}}, {1, {0}}}, {0}},
      {"one candidate of its sign each way", 1, {{1, {0}}, {-1, {0}}}, {{1, {0.5}}, {-1, {900}}}, {0, 1}},
      {"nearest chosen by a closer point is lost", 1, {{1, {0}}, {1, {0.9}}}, {{1, {1}}, {1, {10}}}, {-1, 0}},
      {"an ambiguous image-2 point blocks the pair", 1, {{1, {0}}, {1, {2}}}, {{1, {1}}, {1, {30}}}, {-1, -1}},
      {"vlen 1: every distance 0, a tie at 0 passes", 0, {{1, {}}, {-1, {}}, {-1, {}}}, {{1, {}}, {-1, {}}}, {0, 1, -1}},
  };
  // The first case sits on the limit only if this product is exactly 70 in floating point; with
  // another ratio it would no longer test equality, so the test stops here.
  ASSERT_EQ(kMatchRatio * 100.0, 70.0);
  for (const MutualCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // vlen is one more than the number of descriptor values, so length 0 gives vlen 1 and empty
    // sums.
    vlen = c.length + 1;
    std::ostringstream report;
    EXPECT_EQ(mutualSearches(points(c.pts1), points(c.pts2), report), c.expected);
  }
}

TEST(MutualSearches, ExactRatioThatFindMatchRefuses) {
  vlen = 4;
  const auto pts1 = points({{1, {0, 0, 0}}});
  const auto pts2 = points({{1, {6, 8, 0}}, {1, {5, 3, 6}}});
  // Best 70 against second best 100 is exactly on the 0.7 limit: findMatch() turns equality down,
  // while mutualSearches() below accepts the same pair.
  EXPECT_EQ(findMatch(pts1[0], pts2), -1);
  std::ostringstream report;
  EXPECT_EQ(mutualSearches(pts1, pts2, report), (std::vector<int>{1}));
  EXPECT_EQ(report.str(), " Matched feature 0 in image 1 with feature 1 in image 2.\nMatched 1 points.\n");
}

// ---------------------------------------------------------------------------
// The program, end to end, on point files and images written here.

namespace {

// Image 1 is 12 x 8, image 2 is 10 x 6: the picture is 12 x 14 and the two
// columns right of image 2 stay black.
constexpr int kWidth1 = 12, kHeight1 = 8, kWidth2 = 10, kHeight2 = 6;
// The width is the larger of 12 and 10, the height the sum 8 + 6. These are written out, so a
// change of image size has to be repeated here and in the line pixels below.
constexpr int kPictureWidth = 12, kPictureHeight = 14;

// Runs from 10 to 105 and byte2() from 150 to 209, with no value repeated. No image pixel can
// therefore pass for background (0), for ink (255) or for a pixel of the other image, and a
// shifted copy shows up.
unsigned char byte1(int x, int y) { return static_cast<unsigned char>(10 + x + 12 * y); }
unsigned char byte2(int x, int y) { return static_cast<unsigned char>(150 + x + 10 * y); }

// Descriptors of two values. Image-1 point 3 is image-2 point 0's nearest,
// so point 0 matches it one-sidedly only. Distances:
//        j0       j1       j2
//   i0   0.01     1.01     50
//   i1   1.01     0.01     41
//   i2   0.81     1.81     41      (sign -1: only j2 is a candidate)
//   i3   0.0025   1.0025   48.5225
const char* const kPoints1 =
    "3\n4\n"
    "2.7 1.2 0.04 0 0.04 1 0 0\n"
    "9 2 0.04 0 0.04 1 1 0\n"
    "5 6 0.04 0 0.04 -1 0 1\n"
    "0 4 0.04 0 0.04 1 0 0.15\n";
// The leading 3 is the two descriptor values plus one, then comes the point count. Seen from point
// 0 here, image-1 point 3 is nearest at 0.0025 and point 0 next at 0.01; 0.0025 is below 0.7 x
// 0.01 = 0.007, so the backward search settles on point 3.
const char* const kPoints2 =
    "3\n3\n"
    "1 1 0.04 0 0.04 1 0 0.1\n"
    "8.9 3.5 0.04 0 0.04 1 1 0.1\n"
    "4 0 0.04 0 0.04 -1 5 5\n";

using Pixel = std::pair<int, int>;   // (column, row) in the picture

// The lines from each image-1 point to its partner, worked out by hand.
const std::set<Pixel> kLine0to0 = {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {1, 6}, {1, 7}, {1, 8}};
// Runs from (9,2) towards (8,11), which is (8.9,3.5) cut to whole pixels and moved down 8 rows.
// The column changes once the line is past halfway: 4/9 at row 6 still gives 9, 5/9 at row 7 gives
// 8. The partner's own pixel is not part of the set, here as in the other lines.
const std::set<Pixel> kLine1to1 = {{9, 2}, {9, 3}, {9, 4}, {9, 5}, {9, 6}, {8, 7}, {8, 8}, {8, 9}, {8, 10}};
const std::set<Pixel> kLine2to2 = {{5, 6}, {5, 7}};
const std::set<Pixel> kLine3to0 = {{0, 4}, {0, 5}, {0, 6}, {1, 7}, {1, 8}};

// Lines may overlap, as 0-0 and 3-0 do at (1,7) and (1,8); the set keeps such a pixel once.
std::set<Pixel> unite(std::initializer_list<std::set<Pixel>> parts) {
  std::set<Pixel> all;
  for (const auto& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// The bytes of the match picture with the given pixels inked.
std::string expectedPicture(const std::set<Pixel>& ink) {
  std::vector<unsigned char> pixels(kPictureWidth * kPictureHeight, 0);
  for (int y = 0; y < kHeight1; ++y)
    for (int x = 0; x < kWidth1; ++x) pixels[y * kPictureWidth + x] = byte1(x, y);
  // Rows start below image 1 but still advance by the picture width, which leaves columns 10 and
  // 11 at zero.
  for (int y = 0; y < kHeight2; ++y)
    for (int x = 0; x < kWidth2; ++x) pixels[(kHeight1 + y) * kPictureWidth + x] = byte2(x, y);
  // Ink goes on last, since it has to replace the image bytes beneath it.
  for (const Pixel& p : ink) pixels[p.second * kPictureWidth + p.first] = 255;
  return kestrel_test::pgm(kPictureWidth, kPictureHeight, pixels);
}

const char* const kDefaultReport =
    " Matched feature 0 in image 1 with feature 0 in image 2.\n"
    " Matched feature 1 in image 1 with feature 1 in image 2.\n"
    " Matched feature 2 in image 1 with feature 2 in image 2.\n"
    " Matched feature 3 in image 1 with feature 0 in image 2.\n"
    " --> Matched 4 features of 4 in image 1.\n";
// Feature 0 is missing because image-2 point 0 chooses feature 3 in return. The closing line also
// differs in form from that of the default mode.
const char* const kMutualReport =
    " Matched feature 1 in image 1 with feature 1 in image 2.\n"
    " Matched feature 2 in image 1 with feature 2 in image 2.\n"
    " Matched feature 3 in image 1 with feature 0 in image 2.\n"
    "Matched 3 points.\n";
const char* const kMutualMessage = "Using symmetric matches, using descriptor length 3\n";
// Signs play no part in this listing: pair 2 0 appears although its points have opposite signs.
const char* const kDistances =
    "0 0 0.01\n0 1 1.01\n0 2 50\n"
    "1 0 1.01\n1 1 0.01\n1 2 41\n"
    "2 0 0.81\n2 1 1.81\n2 2 41\n"
    "3 0 0.0025\n3 1 1.0025\n3 2 48.5225\n";
const char* const kUsage =
    "Usage:\n"
    " match [-s] -k1 out1.kestrel -k2 out2.kestrel -im1 img1.pgm -im2 img2.pgm -o out.pgm\n"
    "\n"
    "For each feature in first descriptor file, find best in second according to nearest neighbor ratio "
    "strategy. Display matches in out.pgm, generated from img1.pgm and img2.pgm. Use -c to draw crosses at "
    "interest points.\n"
    "use -s to require that the best match be symetric.\n"
    "use -d to print out all of the n*m distances between points instead of matching.\n";

class MutualsearchProgram : public ::testing::Test {
protected:
  // Runs before each test, so a test may add or overwrite files without affecting the others.
  void SetUp() override {
    writeFile(_dir.file("p1.kestrel"), kPoints1);
    writeFile(_dir.file("p2.kestrel"), kPoints2);
    std::vector<unsigned char> pixels1, pixels2;
    for (int y = 0; y < kHeight1; ++y)
      for (int x = 0; x < kWidth1; ++x) pixels1.push_back(byte1(x, y));
    for (int y = 0; y < kHeight2; ++y)
      for (int x = 0; x < kWidth2; ++x) pixels2.push_back(byte2(x, y));
    writeFile(_dir.file("im1.pgm"), kestrel_test::pgm(kWidth1, kHeight1, pixels1));
    writeFile(_dir.file("im2.pgm"), kestrel_test::pgm(kWidth2, kHeight2, pixels2));
  }

  // Runs with the temporary directory as its place of work, which is why the tests pass bare file
  // names.
  RunResult mutualsearch(const std::vector<std::string>& args) { return run("mutualsearch", args, _dir.path()); }

  // The usual command line with the given words after it.
  RunResult withPicture(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-im1", "im1.pgm", "-im2", "im2.pgm",
                                     "-o", "out.pgm"};
    // The extra words go last, so a repeated option such as a second -o comes after the usual one
    // and takes its place.
    args.insert(args.end(), more.begin(), more.end());
    return mutualsearch(args);
  }

  std::string picture(const std::string& name = "out.pgm") { return readFile(_dir.file(name)); }
  bool exists(const std::string& name) { return kestrel_test::fileExists(_dir.file(name)); }

  TempDir _dir;
};

}  // namespace

TEST_F(MutualsearchProgram, DefaultModeMatchesOneSided) {
  const RunResult r = withPicture({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDefaultReport);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(picture(), expectedPicture(unite({kLine0to0, kLine1to1, kLine2to2, kLine3to0})));
}

TEST_F(MutualsearchProgram, MutualModeKeepsPairsThatChooseEachOther) {
  const RunResult r = withPicture({"-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMutualReport);
  EXPECT_EQ(r.err, kMutualMessage);
  EXPECT_EQ(picture(), expectedPicture(unite({kLine1to1, kLine2to2, kLine3to0})));
}

TEST_F(MutualsearchProgram, DistancesModeListsEveryPairAndDrawsNoLines) {
  const RunResult r = withPicture({"-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDistances);
  EXPECT_EQ(r.err, "");
  // Empty ink: the picture is still written, holding just the two images.
  EXPECT_EQ(picture(), expectedPicture({}));
}

TEST_F(MutualsearchProgram, MutualModeWinsOverDistances) {
  const RunResult r = withPicture({"-d", "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMutualReport);
  EXPECT_EQ(r.err, kMutualMessage);
  EXPECT_EQ(picture(), expectedPicture(unite({kLine1to1, kLine2to2, kLine3to0})));
}

TEST_F(MutualsearchProgram, CrossesMarkEveryPointOfBothImages) {
  // With -d no match lines are drawn, so the crosses are the only ink.
  const RunResult r = withPicture({"-c", "-d"});
  EXPECT_EQ(r.status, 0);
  // Centres: image 1 at (2,1) (9,2) (5,6) (0,4); image 2 at (1,1) (8,3)
  // (4,0), rows shifted by 8.
  const std::vector<Pixel> centres = {{2, 1}, {9, 2}, {5, 6}, {0, 4}, {1, 9}, {8, 11}, {4, 8}};
  std::set<Pixel> ink;
  for (const Pixel& c : centres)
    for (int k = -kCrossRadius; k <= kCrossRadius; ++k) {
      // Clipping is against the whole picture, so arms may reach from one image into the other or
      // into the black columns. Without it column -1 would index the last pixel of the row above.
      if (c.first + k >= 0 && c.first + k < kPictureWidth) ink.insert({c.first + k, c.second});
      if (c.second + k >= 0 && c.second + k < kPictureHeight) ink.insert({c.first, c.second + k});
    }
  EXPECT_EQ(picture(), expectedPicture(ink));
}

TEST_F(MutualsearchProgram, ARepeatedPointFileReplacesTheFirst) {
  writeFile(_dir.file("two.kestrel"), "3\n2\n0 0 0.04 0 0.04 1 1 0\n0 0 0.04 0 0.04 -1 0 1\n");
  // Had the files been joined, the report would count 6 features instead of 2.
  const RunResult r = mutualsearch({"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-k1", "two.kestrel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            " Matched feature 0 in image 1 with feature 1 in image 2.\n"
            " Matched feature 1 in image 1 with feature 2 in image 2.\n"
            " --> Matched 2 features of 2 in image 1.\n");
}

TEST_F(MutualsearchProgram, AValueThatIsALaterOptionIsBoth) {
  // "-s" names the image-1 point file and also asks for the mutual mode.
  writeFile(_dir.file("-s"), kPoints1);
  const RunResult r = mutualsearch({"-k2", "p2.kestrel", "-k1", "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMutualReport);
  EXPECT_EQ(r.err, kMutualMessage);
}

TEST_F(MutualsearchProgram, LongOutputNameAndNoPictureWithoutBothImages) {
  const std::string name(150, 'm');
  // The later -o wins, so out.pgm must not appear; the name is 150 characters long.
  RunResult r = withPicture({"-o", name});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(picture(name), expectedPicture(unite({kLine0to0, kLine1to1, kLine2to2, kLine3to0})));
  EXPECT_FALSE(exists("out.pgm"));

  // Leaving out the second image is no failure: the matches are reported with status 0.
  r = mutualsearch({"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-im1", "im1.pgm", "-o", "half.pgm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDefaultReport);
  EXPECT_FALSE(exists("half.pgm"));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

// Each case ends with status 1, even where the report is complete. The unreadable image leaves
// standard output empty and shows no symmetric-mode message despite -s, whereas the unwritable
// picture comes after the full report.
TEST_F(MutualsearchProgram, FailuresWriteTheirMessageAndEndWithStatusOne) {
  writeFile(_dir.file("long.kestrel"), "4\n1\n1 1 0.04 0 0.04 1 0 0 0\n");
  const std::vector<FailureCase> kFailures = {
      {"no arguments", {}, kUsage, ""},
      {"no image-2 points", {"-k1", "p1.kestrel"}, kUsage, ""},
      {"a value option standing last", {"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-o"}, kUsage,
       "ERROR: option -o needs a value\n"},
      {"a point file that cannot be read, the set left empty",
       {"-k1", "p1.kestrel", "-k2", "none.kestrel"},
       kUsage,
       "ERROR in loadIpoints(): Couldn't open file 'none.kestrel'!\n"},
      {"a point file that cannot be read, the run goes on",
       {"-k1", "none.kestrel", "-k1", "p1.kestrel", "-k2", "p2.kestrel"},
       kDefaultReport,
       "ERROR in loadIpoints(): Couldn't open file 'none.kestrel'!\n"},
      {"descriptors shorter than the last file announces",
       {"-k1", "p1.kestrel", "-k2", "long.kestrel"},
       "",
       "ERROR: the descriptors in 'p1.kestrel' have 2 values, fewer than the 3 of the last file read\n"},
      {"an image that cannot be read",
       {"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-im1", "none.pgm", "-s"},
       "",
       "Sorry, could not open: none.pgm\n"},
      {"a picture that cannot be written",
       {"-k1", "p1.kestrel", "-k2", "p2.kestrel", "-im1", "im1.pgm", "-im2", "im2.pgm", "-o", "no/such/dir.pgm"},
       kDefaultReport,
       "Sorry, could not open: no/such/dir.pgm\n"},
  };
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    const RunResult r = mutualsearch(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MutualsearchProgram, ALongerDescriptorReadFirstIsUsedToTheLastFilesLength) {
  // Image-2 descriptors carry a third value that the distances leave out.
  writeFile(_dir.file("long.kestrel"), "4\n1\n1 1 0.04 0 0.04 1 0 0.1 99\n");
  // The order of the files matters: p1.kestrel is read last and sets two values, so 99 is ignored
  // and the first distance is 0 + 0.1 x 0.1 = 0.01. With the longer file last, the failure case
  // above applies instead.
  const RunResult r = mutualsearch({"-k2", "long.kestrel", "-k1", "p1.kestrel", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 0 0.01\n1 0 1.01\n2 0 0.81\n3 0 0.0025\n");
}
