// matcher_files.h: points, search regions and the files that carry them, as
// the constrained matchers' tests build them.
//
// Conventions
//   - Values are written with 17 significant digits, so a file gives back
//     exactly the doubles the test chose.
//   - Every point is written as a circle of scale 2 (a = c = 0.04, b = 0).
//   - A region record is written as a point at (0, 0) with laplace 0 whose
//     descriptor values are the region's values.
#ifndef KESTREL_MATCHER_FILES_H
#define KESTREL_MATCHER_FILES_H

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipoint.h"

namespace kestrel_test {

// The usage text that the matchers share, as it reaches standard output.
inline const std::string kMatcherUsage =
    "Usage:\n"
    " match [-s] -k1 out1.kestrel -k2 out2.kestrel -im1 img1.pgm -im2 img2.pgm -o out.pgm\n"
    "\n"
    "For each feature in first descriptor file, find best in second according to nearest neighbor ratio strategy. "
    "Display matches in out.pgm, generated from img1.pgm and img2.pgm. Use -c to draw crosses at interest points.\n"
    "use -s to require that the best match be symetric.\n"
    "use -d to print out all of the n*m distances between points instead of matching.\n";

struct PointLine {
  double x;
  double y;
  int laplace;
  std::vector<double> descriptor;
};

// --- construction ---
inline kestrel::Ipoint makePoint(const PointLine& line) {
  kestrel::Ipoint p;
  p.x = line.x;
  p.y = line.y;
  p.laplace = line.laplace;
  p.ivec = std::make_unique<double[]>(line.descriptor.size());
  for (std::size_t k = 0; k < line.descriptor.size(); ++k) p.ivec[k] = line.descriptor[k];
  return p;
}

inline std::vector<kestrel::Ipoint> makePoints(const std::vector<PointLine>& lines) {
  std::vector<kestrel::Ipoint> points;
  for (const PointLine& line : lines) points.push_back(makePoint(line));
  return points;
}

inline std::vector<kestrel::Ipoint> makeRegions(const std::vector<std::vector<double>>& records) {
  std::vector<kestrel::Ipoint> regions;
  for (const auto& values : records) regions.push_back(makePoint({0.0, 0.0, 0, values}));
  return regions;
}

// A box and a strip that admit every point of the tests' images.
inline std::vector<double> boxAdmittingAll() { return {-1e6, 1e6, -1e6, 1e6}; }
inline std::vector<double> stripAdmittingAll() { return {1.0, 0.0, 0.0, 1.0, -1e6, 0.0, 4e6, 2e6}; }
// A box and a strip that admit no point of the tests' images.
inline std::vector<double> boxAdmittingNone() { return {1e6, 2e6, 1e6, 2e6}; }
inline std::vector<double> stripAdmittingNone() { return {1.0, 0.0, 0.0, 1.0, 1e6, 0.0, 1.0, 1.0}; }

// x with x * x == target exactly, near sqrt(target); NaN when there is none.
inline double exactRoot(double target) {
  double x = std::sqrt(target);
  for (double candidate : {x, std::nextafter(x, 0.0), std::nextafter(x, 2.0 * x + 1.0)})
    if (candidate * candidate == target) return candidate;
  return std::nan("");
}

// Two sets of points in the square [0, 100) with descriptors of `length`
// values from a fixed pseudo-random sequence: every image-2 point is a
// slightly disturbed copy of an image-1 point, so that many pairs match.
inline void scatteredPoints(unsigned seed, std::size_t count1, std::size_t count2, int length,
                            std::vector<PointLine>& pts1, std::vector<PointLine>& pts2) {
  unsigned long long state = seed;
  auto next = [&state]() {   // uniform in [0, 1), 53 bits
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  pts1.clear();
  pts2.clear();
  for (std::size_t i = 0; i < count1; ++i) {
    PointLine p{100.0 * next(), 100.0 * next(), next() < 0.5 ? 1 : -1, {}};
    for (int k = 0; k < length; ++k) p.descriptor.push_back(next() - 0.5);
    pts1.push_back(p);
  }
  for (std::size_t j = 0; j < count2; ++j) {
    PointLine q = pts1[static_cast<std::size_t>(next() * static_cast<double>(count1))];
    q.x = 100.0 * next();
    q.y = 100.0 * next();
    for (double& v : q.descriptor) v += 0.3 * (next() - 0.5);
    pts2.push_back(q);
  }
}

// --- files ---
// An interest point file with the laplacian column: header length + 1.
inline std::string pointFile(const std::vector<PointLine>& points, int length) {
  std::ostringstream out;
  out.precision(17);
  out << length + 1 << "\n" << points.size() << "\n";
  for (const PointLine& p : points) {
    out << p.x << " " << p.y << " 0.04 0 0.04 " << p.laplace;
    for (double v : p.descriptor) out << " " << v;
    out << "\n";
  }
  return out.str();
}

// A search region file with `values` values per record: header values + 1.
inline std::string regionFile(const std::vector<std::vector<double>>& records, int values) {
  std::vector<PointLine> lines;
  for (const auto& record : records) lines.push_back({0.0, 0.0, 0, record});
  return pointFile(lines, values);
}

inline std::string repeatedRegionFile(const std::vector<double>& record, std::size_t count) {
  return regionFile(std::vector<std::vector<double>>(count, record), static_cast<int>(record.size()));
}

}  // namespace kestrel_test

#endif
