// kestrel_test.cpp: the descriptor engine as a whole: Haar responses, the
// literal evaluation on every vector path, rotation, and the kestrel program.
#include "kestrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_support.h"
#include "imload.h"
#include "ipointfile.h"
#include "point_io.h"
#include "test_support.h"

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;
using namespace kestrel_test;

namespace {

// The same picture turned by a quarter turn counterclockwise as seen, about
// its centre pixel: new(X, Y) = old(side - 1 - Y, X).
std::vector<unsigned char> quarterTurn(const std::vector<unsigned char>& bytes, int side) {
  std::vector<unsigned char> turned(bytes.size());
  for (int Y = 0; Y < side; ++Y)
    for (int X = 0; X < side; ++X)
      turned[static_cast<size_t>(Y) * side + X] = bytes[static_cast<size_t>(X) * side + (side - 1 - Y)];
  return turned;
}

}  // namespace

// --- Haar responses ----------------------------------------------------------

TEST(Kestrel, HaarResponsesShareTheCentreLine) {
  // One bright pixel at column 4, row 3 of a dark 10 x 10 picture.
  Picture dot(10, 10, [](int x, int y) { return (x == 4 && y == 3) ? 1.0 : 0.0; });
  Kestrel engine(dot.integral.get(), false, false, false, 4);
  struct Case {
    int row, col, half;
    double x, y;
  };
  const Case cases[] = {
      {3, 4, 1, 0.0, 0.0},    // the pixel lies on both centre lines
      {3, 3, 1, 1.0, 0.0},    // right block only
      {3, 5, 1, -1.0, 0.0},   // left block only
      {4, 4, 1, 0.0, 1.0},    // upper block only
      {2, 4, 1, 0.0, -1.0},   // lower block only
      {3, 2, 1, 0.0, 0.0},    // out of reach to the right
      {3, 2, 2, 1.0, 0.0},    // in reach of the larger wavelet
      {5, 5, 2, -1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.haarX(c.row, c.col, c.half), c.x) << c.row << "," << c.col << "," << c.half;
    EXPECT_EQ(engine.haarY(c.row, c.col, c.half), c.y) << c.row << "," << c.col << "," << c.half;
  }
}

TEST(Kestrel, HaarResponsesOfRampsGrowWithTheWavelet) {
  // For brightness a x: X = (2h + 1) h (h + 1) a; for -a y: Y the same.
  Picture columns(12, 12, [](int x, int) { return x / 8.0; });
  Picture rows(12, 12, [](int, int y) { return -y / 8.0; });
  Kestrel alongColumns(columns.integral.get(), false, false, false, 4);
  Kestrel alongRows(rows.integral.get(), false, false, false, 4);
  for (int h = 1; h <= 3; ++h) {
    const double expected = (2 * h + 1) * h * (h + 1) / 8.0;
    EXPECT_EQ(alongColumns.haarX(6, 5, h), expected);
    EXPECT_EQ(alongColumns.haarY(6, 5, h), 0.0);
    EXPECT_EQ(alongRows.haarX(6, 5, h), 0.0);
    EXPECT_EQ(alongRows.haarY(6, 5, h), expected);
  }
}

// --- literal evaluation --------------------------------------------------------
//
// Orientation and descriptor computed the plain way, one lattice position at
// a time with the response, border test, weight and bilinear spread of each
// sample written out, as the reference that the engine's batched paths must
// reproduce to the last bit.

namespace {

struct Literal {
  double** I;
  int W, H;
  bool doubled, upright, extended;
  int n;

  double box(int r0, int c0, int r1, int c1) const { return ((I[r1][c1] + I[r0][c0]) - I[r0][c1]) - I[r1][c0]; }
  double X(int r, int c, int h) const { return box(r - h, c, r + h + 1, c + h + 1) - box(r - h, c - h, r + h + 1, c + 1); }
  double Y(int r, int c, int h) const { return box(r - h, c - h, r + 1, c + h + 1) - box(r, c - h, r + h + 1, c + h + 1); }

  double orientation(const Ipoint& p) const {
    const double f = doubled ? 2.0 : 1.0;
    const double S = f * p.scale;
    const int col0 = static_cast<int>(f * p.x + 0.5), row0 = static_cast<int>(f * p.y + 0.5);
    const int w = static_cast<int>((S + S) + 1.6), step = static_cast<int>(S + 0.8);
    std::vector<std::pair<double, double>> list;
    for (int i = -9; i <= 9; ++i)
      for (int j = -9; j <= 9; ++j) {
        const int row = row0 + i * step, col = col0 + j * step;
        if (!(row + w + 2 < H && col + w + 2 < W && row - w >= 0 && col - w >= 0 && i * i + j * j < 81.5)) continue;
        const double g = std::exp((i * i + j * j + 0.5) / -12.5);
        const double hx = X(row, col, w), hy = Y(row, col, w);
        const double mag = std::sqrt(hx * hx + hy * hy);
        if (mag > 0) list.emplace_back(std::atan2(hy, hx), g * mag);
      }
    std::sort(list.begin(), list.end());
    return literalSlide(list);
  }

  std::vector<double> descriptor(const Ipoint& p) const {
    const int B = extended ? 8 : 4;
    std::vector<double> index(static_cast<size_t>(n) * n * B, 0.0);
    const double f = doubled ? 2.0 : 1.0;
    double s = (f * 1.65) * p.scale;
    const double row = f * p.y, col = f * p.x;
    const double sine = std::sin(p.ori), cosine = std::cos(p.ori);
    int step = static_cast<int>(s * 0.5 + 0.5);
    if (step <= 0) step = 1;
    const int ri = static_cast<int>(row + 0.5), ci = static_cast<int>(col + 0.5);
    const double dr = row - ri, dc = col - ci;
    const double P = (dr * cosine) + (dc * sine), Q = (dc * cosine) - (sine * dr);
    const double spacing = s * (12.0 / n);
    const int radius = upright ? static_cast<int>(((((n + 1) * spacing) * 0.5) / step) + 0.5)
                               : static_cast<int>(((((spacing * 1.4) * (n + 1)) * 0.5) / step) + 0.5);
    if (1.0 > s) s = 1.0;
    const int h = static_cast<int>(s);
    const auto place = [&](double v1, int b1, double v2, int b2, double rpos, double cpos) {
      const int r0 = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
      const int c0 = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
      const double wr[2] = {1.0 - (rpos - r0), rpos - r0}, wc[2] = {1.0 - (cpos - c0), cpos - c0};
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const int cr = r0 + a, cc = c0 + b;
          if (cr < 0 || cr >= n || cc < 0 || cc >= n) continue;
          double* cell = &index[(static_cast<size_t>(cr) * n + cc) * B];
          cell[b1] = cell[b1] + ((v1 * wr[a]) * wc[b]);
          cell[b2] = cell[b2] + ((v2 * wr[a]) * wc[b]);
        }
    };
    for (int i = -radius; i <= radius; ++i)
      for (int j = -radius; j <= radius; ++j) {
        double rx, cx;
        if (upright) {
          rx = (static_cast<double>(i * step) - dr) / spacing;
          cx = (static_cast<double>(j * step) - dc) / spacing;
        } else {
          rx = (((i * cosine) + (j * sine)) * step - P) / spacing;
          cx = (((j * cosine) - (i * sine)) * step - Q) / spacing;
        }
        const double rpos = (rx + n * 0.5) - 0.5, cpos = (cx + n * 0.5) - 0.5;
        if (!(rpos > -1 && rpos < n && cpos > -1 && cpos < n)) continue;
        const int r = ri + i * step, c = ci + j * step;
        if (!(h + 1 <= r && r < H - h - 1 && h + 1 <= c && c < W - h - 1)) continue;
        const double d2 = (rx * rx) + (cx * cx);
        const double g = std::exp((std::trunc(d2) + 0.5) * -0.125);
        const double dx = X(r, c, h) * g, dy = Y(r, c, h) * g;
        const double u = upright ? dx : (dx * cosine) + (dy * sine);
        const double v = upright ? dy : (dx * sine) - (dy * cosine);
        if (!extended) {
          place(u, u >= 0 ? 1 : 0, v, v >= 0 ? 3 : 2, rpos, cpos);
        } else {
          place(u, v >= 0 ? 1 : 0, std::fabs(u), v >= 0 ? 3 : 2, rpos, cpos);
          place(v, u >= 0 ? 5 : 4, std::fabs(v), u >= 0 ? 7 : 6, rpos, cpos);
        }
      }
    double sum = 0.0;
    for (double v : index) sum = sum + v * v;
    const double inv = 1.0 / std::sqrt(sum);
    if (!std::isnan(inv * index[0]))
      for (double& v : index) v = inv * v;
    return index;
  }
};
}  // namespace


TEST(KestrelLiteral, OrientationsAndDescriptorsMatchTheSampleBySampleEvaluation) {
  // Points anywhere on and around a textured picture, at scales from below
  // the warning limit to wide windows, and every orientation: the engine's
  // results equal the literal evaluation bit for bit, with the baseline,
  // 256-bit and 512-bit code, in every mode and for several grid sizes.
  const VectorChoice restore;
  const int width = 97, height = 83;
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes = textureBytes(std::max(width, height));
  for (unsigned char& b : bytes)
    if (byte(random) < 40) b = static_cast<unsigned char>(byte(random));   // some noise
  const int side = std::max(width, height);
  Picture textured(width, height, [&](int x, int y) { return bytes[static_cast<size_t>(y) * side + x] / 255.0; });
  // Steps and ramps: many samples share an angle exactly, many share the
  // whole (angle, weight) pair, so the orientation's sort meets ties.
  Picture stepped(width, height, [](int x, int y) { return ((x / 7) % 3) * 0.25 + ((y / 5) % 2) * 0.125 + x / 512.0; });
  std::uniform_real_distribution<double> across(-6.0, width + 6.0), down(-6.0, height + 6.0), scale(0.5, 9.0),
      turn(-kPi, kPi + kPi / 3);
  std::vector<Ipoint> points;
  for (int k = 0; k < 60; ++k) points.push_back(point(across(random), down(random), scale(random), turn(random)));
  points.push_back(point(40.0, 30.0, 2.0, 0.0));      // whole pixel, orientation 0
  points.push_back(point(40.5, 30.5, 3.3, kPi / 2));   // half pixels, quarter turn
  points.push_back(point(48.0, 41.0, 1.0 / 1.65, kPi));

  for (const Picture* picture : {&textured, &stepped}) {
    for (bool doubled : {false, true}) {
      Image integral(picture->image.get(), doubled);
      for (bool upright : {false, true})
        for (bool extended : {false, true})
          for (int n : {1, 2, 3, 4, 5, 7, 9}) {
            if (extended && n != 4 && n != 3) continue;
            const Literal literal{integral.getPixels(), integral.getWidth(), integral.getHeight(), doubled,
                                  upright, extended, n};
            for (VectorLevel level : {VectorLevel::Baseline, VectorLevel::Wide, VectorLevel::Avx512}) {
              if (!chooseVectors(level)) continue;
              Kestrel engine(&integral, doubled, upright, extended, n);
              const int length = engine.getVectLength();
              for (const Ipoint& original : points) {
                Ipoint p = point(original.x, original.y, original.scale, original.ori);
                engine.setIpoint(&p);
                engine.assignOrientation();
                const double expectedOri = upright ? original.ori : literal.orientation(p);
                engine.makeDescriptor();
                const std::string what = "point (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") scale " +
                                         std::to_string(p.scale) + (doubled ? " doubled" : "") +
                                         (upright ? " upright" : "") + (extended ? " extended" : "") + " n " +
                                         std::to_string(n) + levelName(level);
                ASSERT_TRUE(sameBits(p.ori, expectedOri)) << what << ": " << p.ori << " vs " << expectedOri;
                const std::vector<double> expected = literal.descriptor(p);
                ASSERT_EQ(static_cast<size_t>(length), expected.size());
                for (int k = 0; k < length; ++k)
                  ASSERT_TRUE(sameBits(p.ivec[k], expected[k])) << what << " value " << k << ": " << p.ivec[k]
                                                                 << " vs " << expected[k];
              }
            }
          }
    }
  }
}

// --- rotation ----------------------------------------------------------------

TEST(KestrelRotation, QuarterTurnTurnsOrientationAndKeepsDescriptor) {
  // A point at whole pixel coordinates in the middle of a picture, and the
  // same point in the picture turned by a quarter turn counterclockwise:
  // the orientation turns by pi/2 and the descriptor stays.
  const int side = 161;
  const int centre = side / 2;
  const std::vector<unsigned char> bytes = textureBytes(side);
  const std::vector<unsigned char> turnedBytes = quarterTurn(bytes, side);
  struct Case {
    bool doubled, extended;
    int indexSize;
    double scale;
  };
  const Case cases[] = {{false, false, 4, 2.0}, {false, true, 4, 1.5}, {true, false, 4, 1.5}, {false, false, 3, 2.5}};
  for (const Case& c : cases) {
    Picture original(side, side, shadeOf(bytes, side), c.doubled);
    Picture turned(side, side, shadeOf(turnedBytes, side), c.doubled);
    Kestrel before(original.integral.get(), c.doubled, false, c.extended, c.indexSize);
    Kestrel after(turned.integral.get(), c.doubled, false, c.extended, c.indexSize);
    Ipoint p = point(centre, centre, c.scale);
    Ipoint q = point(centre, centre, c.scale);
    EXPECT_EQ(describe(before, p), "");
    EXPECT_EQ(describe(after, q), "");
    const std::string what = std::string(c.doubled ? "doubled " : "") + (c.extended ? "extended " : "") + "n " +
                             std::to_string(c.indexSize);
    // The copies of the angles are shifted by the single-precision 2 pi,
    // 1.7e-7 more than 2 pi: a window that holds copies on one side and not
    // on the other is off by a fraction of that.
    EXPECT_NEAR(std::remainder(q.ori - p.ori - kPi / 2, 2 * kPi), 0.0, 2e-7) << what << ": " << p.ori << " " << q.ori;
    const int length = before.getVectLength();
    for (int k = 0; k < length; ++k) EXPECT_NEAR(q.ivec[k], p.ivec[k], 1e-4) << what << " value " << k;
  }
}

// --- the kestrel program -------------------------------------------------------

namespace {

// The records of an interest point file with the laplacian column: D, then
// per point the five region values, the laplacian and D - 1 descriptor values.
struct PointFile {
  int columns = 0;
  std::vector<std::vector<double>> descriptors;
};

PointFile readPointFile(const std::string& path) {
  std::ifstream in(path);
  PointFile file;
  size_t count = 0;
  in >> file.columns >> count;
  for (size_t k = 0; k < count; ++k) {
    double skip = 0.0;
    for (int v = 0; v < 6; ++v) in >> skip;
    std::vector<double> values(static_cast<size_t>(file.columns - 1));
    for (double& v : values) in >> v;
    file.descriptors.push_back(values);
  }
  EXPECT_TRUE(in) << path;
  return file;
}

// A region line for a circle of radius 2.5 x scale.
std::string region(double x, double y, double scale) {
  const double a = 1.0 / ((2.5 * scale) * (2.5 * scale));
  std::ostringstream line;
  line << x << " " << y << " " << a << " 0 " << a << "\n";
  return line.str();
}

}  // namespace

TEST(KestrelProgram, DescribesTheGivenRegionsAsTheEngineDoes) {
  // The program, given regions with -p1, writes exactly the descriptors that
  // an engine with the same settings gives the points the region reader
  // yields, and the same messages.
  using kestrel_test::readFile;
  kestrel_test::TempDir dir;
  const int side = 101;
  kestrel_test::writeFile(dir.file("image.pgm"), kestrel_test::pgm(side, side, textureBytes(side)));
  kestrel_test::writeFile(dir.file("regions"), "1\n5\n" + region(50, 50, 2.0) + region(31.25, 60.5, 1.2) +
                                                   region(3, 97, 2.0) + region(70, 40, 0.25) + region(-100, 20, 2.0));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool doubled, upright, extended;
    int indexSize;
  };
  const Case cases[] = {
      {"default", {}, false, false, false, 4},
      {"extended", {"-e"}, false, false, true, 4},
      {"upright", {"-u"}, false, true, false, 4},
      {"doubled", {"-d"}, true, false, false, 4},
      {"one cell", {"-in", "1"}, false, false, false, 1},
      {"one cell extended upright", {"-in", "1", "-e", "-u"}, false, true, true, 1},
      {"eight cells extended", {"-in", "8", "-e"}, false, false, true, 8},
      {"ten cells", {"-in", "10"}, false, false, false, 10},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p1", "regions", "-i", "image.pgm", "-o", "out.kestrel", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const kestrel_test::RunResult result = kestrel_test::run("kestrel", args, dir.path());
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;

    std::vector<Ipoint> points;
    ASSERT_TRUE(loadIpoints(dir.file("regions"), points, false));
    std::string readError;
    std::unique_ptr<Image> image = kestrel::ImLoad::readImage(dir.file("image.pgm").c_str(), readError);
    ASSERT_TRUE(image);
    Image integral(image.get(), c.doubled);
    Kestrel engine(&integral, c.doubled, c.upright, c.extended, c.indexSize);
    VLength = engine.getVectLength();
    std::string messages;
    for (Ipoint& p : points) messages += describe(engine, p);
    ASSERT_TRUE(saveIpoints(dir.file("expected"), points, false, true));

    EXPECT_EQ(readFile(dir.file("out.kestrel")), readFile(dir.file("expected"))) << c.name;
    EXPECT_EQ(result.err, messages) << c.name;
    // The point at (-100, 20) has no sample inside the image; the point at
    // scale 0.25 has a descriptor size below 1, also doubled.
    EXPECT_NE(result.err.find(" Kestrel::normalise: NaN fever. x,y=-100,20, ori=0, scale=2\n"), std::string::npos)
        << c.name;
    EXPECT_NE(result.err.find(" Warning: scale "), std::string::npos) << c.name;

    const PointFile file = readPointFile(dir.file("out.kestrel"));
    const int length = (c.extended ? 8 : 4) * c.indexSize * c.indexSize;
    EXPECT_EQ(file.columns, length + 1) << c.name;
    ASSERT_EQ(file.descriptors.size(), 5u) << c.name;
    for (size_t k = 0; k < 4; ++k) {
      double sum = 0.0;
      for (double v : file.descriptors[k]) sum += v * v;
      EXPECT_NEAR(sum, 1.0, 1e-4) << c.name << " point " << k;   // six significant digits
    }
    for (double v : file.descriptors[4]) EXPECT_EQ(v, 0.0) << c.name;
  }
}

TEST(KestrelProgram, QuarterTurnKeepsTheDescriptor) {
  const int side = 161;
  const std::vector<unsigned char> bytes = textureBytes(side);
  kestrel_test::TempDir dir;
  kestrel_test::writeFile(dir.file("original.pgm"), kestrel_test::pgm(side, side, bytes));
  kestrel_test::writeFile(dir.file("turned.pgm"), kestrel_test::pgm(side, side, quarterTurn(bytes, side)));
  kestrel_test::writeFile(dir.file("regions"), "1\n1\n" + region(side / 2, side / 2, 2.0));
  const std::vector<std::vector<std::string>> optionSets = {{}, {"-e"}, {"-d"}, {"-in", "3"}};
  for (const auto& options : optionSets) {
    std::string name;
    for (const auto& o : options) name += o + " ";
    std::vector<PointFile> files;
    for (const char* picture : {"original", "turned"}) {
      std::vector<std::string> args = {"-p1", "regions", "-i", std::string(picture) + ".pgm", "-o", picture, "-q"};
      args.insert(args.end(), options.begin(), options.end());
      const kestrel_test::RunResult result = kestrel_test::run("kestrel", args, dir.path());
      ASSERT_EQ(result.status, 0) << name << result.err;
      EXPECT_EQ(result.err, "") << name;
      files.push_back(readPointFile(dir.file(picture)));
      ASSERT_EQ(files.back().descriptors.size(), 1u) << name;
    }
    const std::vector<double>& before = files[0].descriptors[0];
    const std::vector<double>& after = files[1].descriptors[0];
    ASSERT_EQ(before.size(), after.size());
    double sum = 0.0;
    for (size_t k = 0; k < before.size(); ++k) {
      EXPECT_NEAR(after[k], before[k], 1e-4) << name << "value " << k;
      sum += before[k] * before[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4) << name;
  }
}