// response_maps_test.cpp: FastHessian's response pyramid: lobes, borders
// and map sizes octave by octave, and every map cell against the filter on
// each grid spacing and vector path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "detection_support.h"
#include "fasthessian.h"

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;
using namespace kestrel_test;

// ---------------------------------------------------------------- the pyramid

namespace {

std::unique_ptr<Image> blank(int w, int h) { return std::make_unique<Image>(w, h); }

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
