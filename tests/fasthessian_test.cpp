#include "fasthessian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imload.h"
#include "test_support.h"

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;

namespace {

// A Gaussian blob added to the background: centre (x, y) in input pixels.
struct Blob {
  double x, y, sigma, amplitude;
};

std::unique_ptr<Image> drawBlobs(int w, int h, double background, const std::vector<Blob>& blobs) {
  auto image = std::make_unique<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = background;
      for (const Blob& b : blobs)
        v += b.amplitude * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.sigma * b.sigma));
      image->setPix(x, y, v);
    }
  return image;
}

// A source image, its integral image, the point vector and the detector on
// them, kept together so the detector's pointers stay valid.
struct Detection {
  std::unique_ptr<Image> source;
  std::unique_ptr<Image> integral;
  std::vector<Ipoint> points;
  std::unique_ptr<FastHessian> detector;
};

// The detector as the program builds it: lobe option, step option, octaves.
std::unique_ptr<Detection> detection(std::unique_ptr<Image> source, double threshold, bool doubled, int lobe,
                                     int step, int octaves) {
  auto d = std::make_unique<Detection>();
  d->source = std::move(source);
  d->integral = std::make_unique<Image>(d->source.get(), doubled);
  d->detector = std::make_unique<FastHessian>(d->integral.get(), d->points, threshold, doubled,
                                              static_cast<short>(3 * lobe), static_cast<short>(step),
                                              static_cast<short>(octaves));
  return d;
}

std::unique_ptr<Detection> detect(std::unique_ptr<Image> source, double threshold, bool doubled, int lobe, int step,
                                  int octaves) {
  auto d = detection(std::move(source), threshold, doubled, lobe, step, octaves);
  d->detector->getInterestPoints();
  return d;
}

std::unique_ptr<Image> blank(int w, int h) { return std::make_unique<Image>(w, h); }

double distance(const Ipoint& p, double x, double y) { return std::hypot(p.x - x, p.y - y); }

}  // namespace

// ---------------------------------------------------------------- the pyramid

namespace {

// One octave of the worked example: per map slot, the lobe, the octave and
// border the map was computed with, and the border array at search time.
struct OctaveRow {
  std::vector<long long> lobes;
  std::vector<int> computedIn;
  std::vector<int> computedWith;
  std::vector<int> searchBorders;
};

struct PyramidCase {
  const char* name;
  bool doubled;
  int lobe;
  int mapSize;   // first-octave map side for a 64 x 64 image
  std::vector<OctaveRow> octaves;
};

const std::vector<PyramidCase> kWorkedExamples = {
    {"defaults: lobe 3, step 2",
     false,
     3,
     32,
     {
         {{3, 5, 7, 9, 11}, {0, 0, 0, 0, 0}, {6, 6, 6, 7, 9}, {6, 6, 6, 6, 7}},
         {{7, 11, 15, 19, 23}, {0, 0, 1, 1, 1}, {6, 9, 8, 8, 9}, {8, 8, 8, 8, 8}},
         {{15, 23, 31, 39, 47}, {1, 1, 2, 2, 2}, {8, 9, 8, 8, 9}, {8, 8, 8, 8, 8}},
         {{31, 47, 63, 79, 95}, {2, 2, 3, 3, 3}, {8, 9, 8, 8, 9}, {8, 8, 8, 8, 8}},
     }},
    {"doubled: grids 4, 8, 16, 32",
     true,
     3,
     31,
     {
         {{3, 5, 7, 9, 11}, {0, 0, 0, 0, 0}, {3, 3, 3, 4, 5}, {3, 3, 3, 3, 4}},
         {{7, 11, 15, 19, 23}, {0, 0, 1, 1, 1}, {3, 5, 4, 4, 5}, {4, 4, 4, 4, 4}},
         {{15, 23, 31, 39, 47}, {1, 1, 2, 2, 2}, {4, 5, 4, 4, 5}, {4, 4, 4, 4, 4}},
         {{31, 47, 63, 79, 95}, {2, 2, 3, 3, 3}, {4, 5, 4, 4, 5}, {4, 4, 4, 4, 4}},
     }},
    {"lobe 5: seven maps",
     false,
     5,
     32,
     {
         {{5, 7, 9, 11, 13, 15, 17}, {0, 0, 0, 0, 0, 0, 0}, {7, 7, 7, 9, 10, 12, 13}, {7, 7, 7, 7, 9, 10, 12}},
         {{13, 17, 21, 25, 29, 33, 37}, {0, 0, 1, 1, 1, 1, 1}, {10, 13, 10, 10, 11, 13, 14},
          {10, 10, 10, 10, 10, 11, 13}},
     }},
};

}  // namespace

TEST(FastHessian, BordersAndLobesFollowTheWorkedExamples) {
  // A 64 x 64 image: first-octave maps are 64 / 2 = 32 cells a side plain,
  // 126 / 4 = 31 doubled; octave o halves them o times.
  for (const PyramidCase& c : kWorkedExamples) {
    for (size_t o = 0; o < c.octaves.size(); ++o) {
      auto d = detect(blank(64, 64), 4.0, c.doubled, c.lobe, 2, static_cast<int>(o) + 1);
      const OctaveRow& row = c.octaves[o];
      const FastHessian& fh = *d->detector;
      ASSERT_EQ(fh.layerCount(), static_cast<int>(row.lobes.size())) << c.name;
      for (int i = 0; i < fh.layerCount(); ++i) {
        SCOPED_TRACE(std::string(c.name) + ", octave " + std::to_string(o) + ", map " + std::to_string(i));
        EXPECT_EQ(fh.record(i).lobe, row.lobes[i]);
        EXPECT_EQ(fh.record(i).octave, row.computedIn[i]);
        EXPECT_EQ(fh.record(i).border, row.computedWith[i]);
        EXPECT_EQ(fh.borders()[i], row.searchBorders[i]);
        EXPECT_EQ(fh.layer(i)->getWidth(), c.mapSize >> o);
        EXPECT_EQ(fh.layer(i)->getHeight(), c.mapSize >> o);
      }
    }
  }
}

TEST(FastHessian, MapsHoldScaledResponsesInsideTheirBorder) {
  // Octave 0, step 2: cell (r, c) of map i is the lobe-(3 + 2i) response at
  // (2c, 2r) scaled by (9 / lobe^2)^2; outside the border the cells stay 0.
  auto d = detect(drawBlobs(64, 48, 0.2, {{30.3, 22.6, 3.0, 0.5}}), 4.0, false, 3, 2, 1);
  const FastHessian& fh = *d->detector;
  for (int i = 0; i < fh.layerCount(); ++i) {
    const int lobe = 3 + 2 * i;
    const int border = fh.record(i).border;
    const int g = lobe / 2;
    const double scaled = 9.0 / (lobe * lobe);
    Image* map = fh.layer(i);
    for (int r = 0; r < map->getHeight(); ++r)
      for (int c = 0; c < map->getWidth(); ++c) {
        const bool inside = r >= border && r < map->getHeight() - border && c >= border && c < map->getWidth() - border;
        int geom[9] = {2 * c, 2 * r, g, 2 * g, 3 * g, 2 * c + lobe, 2 * c - lobe, 2 * r + lobe, 2 * r - lobe};
        const double expected = inside ? d->integral->getHessian(geom) * (scaled * scaled) : 0.0;
        ASSERT_EQ(*map->getPix(c, r), expected) << "map " << i << " cell " << r << "," << c;
      }
  }
}

TEST(FastHessian, MapsEqualTheFilterOnEveryGridSpacingAndVectorPath) {
  // A noisy picture; grid spacings 1, 2, 3 and (doubled) 4 in octave 0, and
  // after halving in the last octave computed: every computed cell is the
  // filter's response times the normalisation, with and without the wide
  // vector units, and both paths give the same points.
  auto picture = [] {
    auto image = std::make_unique<Image>(83, 71);
    unsigned state = 12345;
    for (int y = 0; y < 71; ++y)
      for (int x = 0; x < 83; ++x) {
        state = state * 1103515245u + 12345u;
        image->setPix(x, y, 0.5 + 0.3 * std::sin(0.3 * x + 0.2 * y) + ((state >> 16) % 101) / 500.0);
      }
    return image;
  };
  const bool saved = kestrel::usingWideVectors();
  for (bool doubled : {false, true})
    for (int step : {1, 2, 3})
      for (int octaves : {1, 3}) {
        std::vector<std::vector<double>> pointsByPath;
        for (bool wide : {false, true}) {
          kestrel::useWideVectors(wide);
          auto d = detect(picture(), 0.0001, doubled, 3, step, octaves);
          const FastHessian& fh = *d->detector;
          const int s = fh.step() << (octaves - 1);
          for (int i = 0; i < fh.layerCount(); ++i) {
            if (fh.record(i).octave != octaves - 1) continue;   // a halved map of an earlier octave
            const long long lobe = fh.record(i).lobe;
            const int border = fh.record(i).border;
            const int g = static_cast<int>(lobe / 2), l = static_cast<int>(lobe);
            const double scaled = 9.0 / static_cast<double>(lobe * lobe);
            Image* map = fh.layer(i);
            for (int r = border; r < map->getHeight() - border; ++r)
              for (int c = border; c < map->getWidth() - border; ++c) {
                int geom[9] = {s * c, s * r, g, 2 * g, 3 * g, s * c + l, s * c - l, s * r + l, s * r - l};
                const double expected = d->integral->getHessian(geom) * (scaled * scaled);
                ASSERT_EQ(*map->getPix(c, r), expected)
                    << (doubled ? "doubled " : "") << "step " << step << " octaves " << octaves
                    << (wide ? " wide" : " baseline") << " map " << i << " cell " << r << "," << c;
              }
          }
          std::vector<double> values;
          for (const Ipoint& p : d->points) values.insert(values.end(), {p.x, p.y, p.scale, p.strength, double(p.laplace)});
          pointsByPath.push_back(values);
        }
        EXPECT_FALSE(pointsByPath[0].empty());
        EXPECT_EQ(pointsByPath[0], pointsByPath[1]) << (doubled ? "doubled " : "") << "step " << step;
      }
  kestrel::useWideVectors(saved);
}

// ------------------------------------------------------------- end to end

namespace {

// Blobs of growing size, alternately bright and dark, on grey.
const std::vector<Blob> kBlobField = {
    {60.3, 60.6, 1.5, 0.6}, {150.7, 60.2, 3.0, -0.6}, {250.4, 70.8, 4.5, 0.6},
    {80.2, 170.5, 6.0, -0.6}, {210.6, 160.3, 9.0, 0.6},
};

struct SettingsCase {
  const char* name;
  std::vector<std::string> options;   // of the kestrel program
  bool doubled;
  int lobe, step, octaves;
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
  std::vector<const Ipoint*> nearest(kBlobField.size(), nullptr);
  for (const Ipoint& p : points) {
    bool owned = false;
    for (size_t b = 0; b < kBlobField.size(); ++b) {
      const Blob& blob = kBlobField[b];
      if (distance(p, blob.x, blob.y) > 1.0) continue;
      owned = true;
      EXPECT_EQ(p.laplace, blob.amplitude > 0 ? -1 : 1) << "blob " << b;
      if (!nearest[b] || distance(p, blob.x, blob.y) < distance(*nearest[b], blob.x, blob.y)) nearest[b] = &p;
    }
    EXPECT_TRUE(owned) << "stray point at " << p.x << "," << p.y;
  }
  double lastScale = 0.0;
  for (size_t b = 0; b < kBlobField.size(); ++b) {
    EXPECT_EQ(nearest[b] != nullptr, found[b]) << "blob " << b;
    if (!nearest[b]) continue;
    const double scale = nearest[b]->scale;
    EXPECT_GT(scale, lastScale) << "blob " << b;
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
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream in(kestrel_test::readFile(dir.file("blobs.kestrel")));
    int values = 0;
    size_t count = 0;
    ASSERT_TRUE(in >> values >> count);
    ASSERT_EQ(values, 65);
    std::vector<Ipoint> points(count);
    for (Ipoint& p : points) {
      double a = 0, b = 0, c2 = 0;
      ASSERT_TRUE(in >> p.x >> p.y >> a >> b >> c2 >> p.laplace);
      EXPECT_EQ(b, 0.0);
      EXPECT_EQ(a, c2);
      p.scale = 1.0 / (2.5 * std::sqrt(a));
      for (int k = 0; k < 64; ++k) {
        double ignored;
        ASSERT_TRUE(in >> ignored);
      }
    }
    std::string rest;
    EXPECT_FALSE(in >> rest) << "more than " << count << " points";
    expectBlobs(points, c.found);
  }
}

TEST(FastHessian, NoOctaveLeavesTheVectorAlone) {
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
  auto some = detect(drawBlobs(200, 200, 0.5, blobs), 4.0, false, 3, 2, 8);
  auto most = detect(drawBlobs(200, 200, 0.5, blobs), 4.0, false, 3, 2, 32767);
  ASSERT_FALSE(some->points.empty());
  ASSERT_EQ(some->points.size(), most->points.size());
  for (size_t k = 0; k < some->points.size(); ++k) {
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
  for (int k = 0; k < 12; ++k)
    blobs.push_back({20.0 + 31.3 * k, 15.0 + 23.7 * k, 2.0 + 2.5 * (k % 5), k % 2 ? 0.6 : -0.6});
  struct Case { int step; bool doubled; int firstBorder; };
  const Case cases[] = {{9, false, 2}, {13, false, 1}, {25, false, 1}, {40, false, 1}, {13, true, 1}, {40, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + (c.doubled ? ", doubled" : ""));
    auto first = detect(drawBlobs(400, 300, 0.5, blobs), 0.5, c.doubled, 3, c.step, 1);
    EXPECT_EQ(first->detector->borders()[1], c.firstBorder);
    auto d = detect(drawBlobs(400, 300, 0.5, blobs), 0.5, c.doubled, 3, c.step, 6);
    EXPECT_GE(d->points.size(), first->points.size());
    for (const Ipoint& p : d->points) {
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
  FastHessian fh(&firstIntegral, points, 4.0, false, 9, 2, 4);
  fh.getInterestPoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_LT(distance(points[0], 40.4, 50.3), 1.0);

  // Smaller: the maps take its first-octave size again.
  points.clear();
  fh.setIimage(&secondIntegral);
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
  std::unique_ptr<Image> photo = loader.readImage(path.c_str());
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
    ASSERT_TRUE(p.x >= 0 && p.x < 800 && p.y >= 0 && p.y < 640);
    ASSERT_GE(p.strength, 4.0);
    bright += p.laplace < 0;
  }
  EXPECT_GT(bright, 0);
  EXPECT_LT(bright, static_cast<int>(points.size()));
}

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
