// fasthessian_test.cpp: FastHessian end to end: blob fields found at their
// centres and scales, the program's output, and settings that leave little
// or nothing to search.
#include "fasthessian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "detection_support.h"
#include "imload.h"
#include "test_support.h"

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;
using namespace kestrel_test;

namespace {

double distance(const Ipoint& p, double x, double y) { return std::hypot(p.x - x, p.y - y); }

}  // namespace

// ------------------------------------------------------------- end to end

namespace {

// Blobs of growing size, alternately bright and dark, on grey.
const std::vector<Blob> kBlobField = {
    {60.3, 60.6, 1.5, 0.6}, {150.7, 60.2, 3.0, -0.6}, {250.4, 70.8, 4.5, 0.6},
    {80.2, 170.5, 6.0, -0.6}, {210.6, 160.3, 9.0, 0.6},
};

// Each row states the same settings twice, as program options and as detector arguments, because
// both the in-process test and the program test expect the same blobs from it. Change one form and
// the other must follow.
struct SettingsCase {
  const char* name;
  std::vector<std::string> options;   // of the kestrel program
  bool doubled;
  int lobe, step, octaves;
  // Read by blob index without a bounds check, so a blob added to kBlobField needs an entry in
  // every row.
  std::vector<bool> found;   // per blob of kBlobField
};

const std::vector<SettingsCase> kSettings = {
    {"defaults", {}, false, 3, 2, 4, {false, true, true, true, true}},
    {"step 1", {"-ss", "1"}, false, 3, 1, 4, {false, true, true, true, true}},
    {"one octave: small blobs only", {"-oc", "1"}, false, 3, 2, 1, {false, true, true, false, false}},
    {"no octave", {"-oc", "0"}, false, 3, 2, 0, {false, false, false, false, false}},
    {"doubled: the smallest blob too", {"-d"}, true, 3, 2, 4, {true, true, true, true, true}},
    {"lobe 5: the small blobs are below its scales", {"-ms", "5"}, false, 5, 2, 4, {false, false, true, true, true}},
};

// Checks points against kBlobField: each within a pixel of a blob centre
// with the blob's Laplacian sign; the blobs found are the expected ones,
// and the scale of the point nearest each grows with the blob's size.
void expectBlobs(const std::vector<Ipoint>& points, const std::vector<bool>& found) {
  // Null means no point lies within a pixel of that blob. The pointers refer into points, which
  // must therefore stay unchanged during the check.
  std::vector<const Ipoint*> nearest(kBlobField.size(), nullptr);
  for (const Ipoint& p : points) {
    bool owned = false;
    for (size_t b = 0; b < kBlobField.size(); ++b) {
      const Blob& blob = kBlobField[b];
      // The blobs lie far more than two pixels apart, so a point can belong to one blob at most,
      // while several points may share a blob.
      if (distance(p, blob.x, blob.y) > 1.0) continue;
      owned = true;
      // At a bright blob the intensity peaks and the second derivatives are negative, hence -1; a
      // dark blob gives 1.
      EXPECT_EQ(p.laplace, blob.amplitude > 0 ? -1 : 1) << "blob " << b;
      if (!nearest[b] || distance(p, blob.x, blob.y) < distance(*nearest[b], blob.x, blob.y)) nearest[b] = &p;
    }
    EXPECT_TRUE(owned) << "stray point at " << p.x << "," << p.y;
  }
  double lastScale = 0.0;
  for (size_t b = 0; b < kBlobField.size(); ++b) {
    EXPECT_EQ(nearest[b] != nullptr, found[b]) << "blob " << b;
    // A blob without a point has no scale to check; whether it should have been found is already
    // settled above.
    if (!nearest[b]) continue;
    const double scale = nearest[b]->scale;
    // lastScale carries over from the last blob that was found, so kBlobField must stay sorted by
    // rising sigma.
    EXPECT_GT(scale, lastScale) << "blob " << b;
    // The accepted scale is a band relative to the blob's sigma: for sigma 3.0 it runs from 1.65
    // to 2.85.
    EXPECT_GT(scale, 0.55 * kBlobField[b].sigma) << "blob " << b;
    EXPECT_LT(scale, 0.95 * kBlobField[b].sigma) << "blob " << b;
    lastScale = scale;
  }
}

}  // namespace

TEST(FastHessian, BlobsAreFoundAtTheirCentreWithGrowingScaleAndTheirSign) {
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    auto d = detect(drawBlobs(320, 240, 0.5, kBlobField), 4.0, c.doubled, c.lobe, c.step, c.octaves);
    for (const Ipoint& p : d->points) {
      // Detection alone fills in neither orientation nor descriptor, so both must still be at zero
      // and null.
      EXPECT_EQ(p.ori, 0.0);
      EXPECT_EQ(p.ivec, nullptr);
    }
    expectBlobs(d->points, c.found);
  }
}

TEST(FastHessian, ProgramWritesTheBlobsItFinds) {
  // The blob field as an 8-bit PGM file, through the kestrel program; the
  // written regions give back position, scale (a = 1 / (2.5 scale)^2) and
  // the laplacian column.
  auto field = drawBlobs(320, 240, 0.5, kBlobField);
  std::vector<unsigned char> bytes;
  // Samples go out row by row as PGM stores them. Adding 0.5 before the truncating cast rounds to
  // nearest, so 0.5 becomes 127.5 + 0.5 = 128, and the clamp keeps blob peaks beyond 0..1 within a
  // byte.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      bytes.push_back(static_cast<unsigned char>(std::min(255.0, std::max(0.0, *field->getPix(x, y) * 255 + 0.5))));
  kestrel_test::TempDir dir;
  kestrel_test::writeFile(dir.file("blobs.pgm"), kestrel_test::pgm(320, 240, bytes));
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", "blobs.pgm", "-o", "blobs.kestrel", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = kestrel_test::run("kestrel", args, dir.path());
    // Every case writes the same output file, so a failed run has to stop here; otherwise the
    // previous case's points would be read as this one's.
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream in(kestrel_test::readFile(dir.file("blobs.kestrel")));
    int values = 0;
    size_t count = 0;
    ASSERT_TRUE(in >> values >> count);
    // One laplacian column plus the 64 descriptor values read below.
    ASSERT_EQ(values, 65);
    std::vector<Ipoint> points(count);
    for (Ipoint& p : points) {
      double a = 0, b = 0, c2 = 0;
      ASSERT_TRUE(in >> p.x >> p.y >> a >> b >> c2 >> p.laplace);
      // With b zero and a equal to c the region is a circle, which is what allows one scale to be
      // worked out from a alone.
      EXPECT_EQ(b, 0.0);
      EXPECT_EQ(a, c2);
      // Inverts a = 1 / (2.5 scale)^2: a = 0.04 has the root 0.2, and 1 / (2.5 x 0.2) gives scale
      // 2.
      p.scale = 1.0 / (2.5 * std::sqrt(a));
      for (int k = 0; k < 64; ++k) {
        double ignored;
        ASSERT_TRUE(in >> ignored);
      }
    }
    std::string rest;
    // Reading one more word must fail, which shows that the count in the header covers the whole
    // file.
    EXPECT_FALSE(in >> rest) << "more than " << count << " points";
    expectBlobs(points, c.found);
  }
}

TEST(FastHessian, NoOctaveLeavesTheVectorAlone) {
  // Unlike detect, detection only sets the detector up, so the test can put an entry in the vector
  // before the search runs.
  auto d = detection(drawBlobs(100, 100, 0.5, {{50, 50, 3, 0.6}}), 4.0, false, 3, 2, 0);
  d->points.emplace_back();
  d->points.back().x = 17.0;
  d->detector->getInterestPoints();
  ASSERT_EQ(d->points.size(), 1u);
  EXPECT_EQ(d->points[0].x, 17.0);
  for (int i = 0; i < d->detector->layerCount(); ++i) EXPECT_EQ(d->detector->record(i).octave, -1);
}

TEST(FastHessian, PointsAreAppendedAfterWhatTheVectorHolds) {
  auto d = detection(drawBlobs(100, 100, 0.5, {{50.2, 49.7, 3, 0.6}}), 4.0, false, 3, 2, 4);
  d->points.emplace_back();
  // No detection inside the image can have x = -1, so this value identifies the entry that was
  // there first.
  d->points.back().x = -1.0;
  d->detector->getInterestPoints();
  ASSERT_EQ(d->points.size(), 2u);
  EXPECT_EQ(d->points[0].x, -1.0);
  EXPECT_NEAR(d->points[1].x, 50.2, 1.0);
}

TEST(FastHessian, OctavesBeyondTheImageChangeNothing) {
  // Maps of a 200 x 200 image halve to nothing after 7 octaves; asking for
  // the largest octave count gives the same points and ends.
  const std::vector<Blob> blobs = {{60.3, 70.6, 3.0, 0.6}, {130.2, 120.7, 12.0, -0.6}};
  // With step 2 the maps start 100 wide and go 50, 25, 12, 6, 3, 1, then 0. Eight octaves is thus
  // already one more than the image can fill, and 32767 is the largest value a short holds.
  auto some = detect(drawBlobs(200, 200, 0.5, blobs), 4.0, false, 3, 2, 8);
  auto most = detect(drawBlobs(200, 200, 0.5, blobs), 4.0, false, 3, 2, 32767);
  ASSERT_FALSE(some->points.empty());
  ASSERT_EQ(some->points.size(), most->points.size());
  for (size_t k = 0; k < some->points.size(); ++k) {
    // Exact comparison is right here: both runs do the same arithmetic on the same picture, so
    // even the last bit must agree.
    EXPECT_EQ(some->points[k].x, most->points[k].x);
    EXPECT_EQ(some->points[k].y, most->points[k].y);
    EXPECT_EQ(some->points[k].scale, most->points[k].scale);
    EXPECT_EQ(some->points[k].strength, most->points[k].strength);
  }
}

TEST(FastHessian, SettingsThatLeaveNothingToSearchGiveNoPoints) {
  // None of these may read outside an image; each finds nothing.
  struct Case {
    const char* name;
    int width, height;
    bool doubled;
    // Kept as int for the table and narrowed to short at the constructor call, so values must stay
    // within the range of short.
    int filterSize, step, octaves;   // as handed to the constructor
  };
  const Case cases[] = {
      {"step 0", 120, 120, false, 9, 0, 4},
      {"negative step", 120, 120, false, 9, -3, 4},
      {"step beyond the image", 120, 120, false, 9, 200, 4},
      {"large step, doubled", 120, 120, true, 9, 20000, 4},
      {"largest step", 120, 120, false, 9, 32767, 4},
      {"one pixel", 1, 1, false, 9, 2, 4},
      {"two by two, doubled", 2, 2, true, 9, 1, 4},
      {"thin strip", 400, 3, false, 9, 1, 4},
      {"map no taller than twice the border", 120, 26, false, 9, 2, 4},
      {"two maps per octave", 120, 120, false, 0, 2, 4},
      {"one map per octave", 120, 120, false, -3, 2, 4},
      {"no maps", 120, 120, false, -6, 2, 4},
      {"negative map count", 120, 120, false, -300, 2, 4},
      {"negative octaves", 120, 120, false, 9, 2, -5},
      {"lobe larger than the image", 20, 20, false, 32000, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blob sits in the middle of every picture, so an empty result comes from the settings or
    // the size and not from a blank image.
    auto source = drawBlobs(c.width, c.height, 0.5, {{c.width / 2.0, c.height / 2.0, 2.5, 0.6}});
    auto integral = std::make_unique<Image>(source.get(), c.doubled);
    std::vector<Ipoint> points;
    FastHessian fh(integral.get(), points, 4.0, c.doubled, static_cast<short>(c.filterSize),
                   static_cast<short>(c.step), static_cast<short>(c.octaves));
    fh.getInterestPoints();
    EXPECT_TRUE(points.empty());
  }
}

TEST(FastHessian, CoarseGridsStayInsideTheImage) {
  // Steps far beyond 1.5 x the lobe give borders of one cell, where moves
  // and neighbourhoods reach the maps' last rows and columns.
  std::vector<Blob> blobs;
  // The centres run down the diagonal from (20, 15) to about (364, 276), inside 400 x 300. Sigma
  // cycles through 2, 4.5, 7, 9.5 and 12 while the sign alternates.
  for (int k = 0; k < 12; ++k)
    blobs.push_back({20.0 + 31.3 * k, 15.0 + 23.7 * k, 2.0 + 2.5 * (k % 5), k % 2 ? 0.6 : -0.6});
  struct Case { int step; bool doubled; int firstBorder; };
  const Case cases[] = {{9, false, 2}, {13, false, 1}, {25, false, 1}, {40, false, 1}, {13, true, 1}, {40, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + (c.doubled ? ", doubled" : ""));
    auto first = detect(drawBlobs(400, 300, 0.5, blobs), 0.5, c.doubled, 3, c.step, 1);
    EXPECT_EQ(first->detector->borders()[1], c.firstBorder);
    auto d = detect(drawBlobs(400, 300, 0.5, blobs), 0.5, c.doubled, 3, c.step, 6);
    // Further octaves may add points but must not lose those of the first, so the single-octave
    // count is a lower bound.
    EXPECT_GE(d->points.size(), first->points.size());
    for (const Ipoint& p : d->points) {
      // The limits are those of the drawn picture in the doubled cases too, so points must come
      // back in its coordinates and not in those of the enlarged image.
      EXPECT_TRUE(p.x >= 0 && p.x < 400 && p.y >= 0 && p.y < 300) << p.x << "," << p.y;
      EXPECT_TRUE(p.laplace == 1 || p.laplace == -1);
    }
  }
}

TEST(FastHessian, RebindingToAnotherImageFindsItsBlobs) {
  auto first = drawBlobs(160, 120, 0.5, {{40.4, 50.3, 3.0, 0.6}});
  auto second = drawBlobs(120, 100, 0.5, {{70.6, 40.2, 3.0, -0.6}});
  auto third = drawBlobs(240, 200, 0.5, {{150.3, 130.8, 4.5, 0.6}});
  Image firstIntegral(first.get(), false), secondIntegral(second.get(), false), thirdIntegral(third.get(), false);
  std::vector<Ipoint> points;
  // The detector keeps writing to this same vector and appends to it, which is why points is
  // cleared before each later search.
  FastHessian fh(&firstIntegral, points, 4.0, false, 9, 2, 4);
  fh.getInterestPoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_LT(distance(points[0], 40.4, 50.3), 1.0);

  // Smaller: the maps take its first-octave size again.
  points.clear();
  fh.setIimage(&secondIntegral);
  // At step 2 the first-octave maps are half the image, here 60 x 50. This is checked before the
  // search, so rebinding itself must have set the size.
  for (int i = 0; i < fh.layerCount(); ++i) {
    EXPECT_EQ(fh.layer(i)->getWidth(), 120 / 2);
    EXPECT_EQ(fh.layer(i)->getHeight(), 100 / 2);
  }
  fh.getInterestPoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_LT(distance(points[0], 70.6, 40.2), 1.0);
  EXPECT_EQ(points[0].laplace, 1);

  // Larger than the maps were made for: they are made anew, and the result
  // is that of a fresh detector.
  points.clear();
  fh.setIimage(&thirdIntegral);
  fh.getInterestPoints();
  std::vector<Ipoint> fresh;
  FastHessian freshDetector(&thirdIntegral, fresh, 4.0, false, 9, 2, 4);
  freshDetector.getInterestPoints();
  ASSERT_EQ(points.size(), fresh.size());
  // Two empty results would also compare equal, so there must be points for the loop to compare.
  ASSERT_FALSE(points.empty());
  for (size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ(points[k].x, fresh[k].x);
    EXPECT_EQ(points[k].y, fresh[k].y);
    EXPECT_EQ(points[k].scale, fresh[k].scale);
  }
}

TEST(FastHessian, RealPhotographGivesHundredsToThousandsOfPoints) {
  const std::string path = "/work/shared/data/graf1.pgm";
  if (!kestrel_test::fileExists(path)) GTEST_SKIP() << path << " is not on this machine";
  kestrel::ImLoad loader;
  std::string readError;
  std::unique_ptr<Image> photo = loader.readImage(path.c_str(), readError);
  ASSERT_TRUE(photo);
  Image integral(photo.get(), false);
  std::vector<Ipoint> points;
  FastHessian fh(&integral, points, 4.0, false, 9, 2, 4);
  fh.getInterestPoints();
  EXPECT_GT(points.size(), 300u);
  EXPECT_LT(points.size(), 5000u);
  int bright = 0;
  for (const Ipoint& p : points) {
    ASSERT_TRUE(p.laplace == 1 || p.laplace == -1);
    // These limits are the size of this particular photograph, 800 x 640; another picture needs
    // other numbers.
    ASSERT_TRUE(p.x >= 0 && p.x < 800 && p.y >= 0 && p.y < 640);
    ASSERT_GE(p.strength, 4.0);
    // Adds one for each negative Laplacian, that is, each bright blob. The two checks after the
    // loop then require both signs to occur.
    bright += p.laplace < 0;
  }
  EXPECT_GT(bright, 0);
  EXPECT_LT(bright, static_cast<int>(points.size()));
}
