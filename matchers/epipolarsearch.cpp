// epipolarsearch: matching restricted to candidates near the epipolar line
// that a fundamental matrix gives each image-1 point.
#include "epipolarsearch.h"

#include <filesystem>
#include <array>
#include <fstream>

#include "matching.h"

using kestrel::Ipoint;

bool readFundamentalMatrix(std::string filename, double* F) {
  std::ifstream in(filename);
  // A directory opens like a file but has nothing to read.
  std::error_code ignored;
  if (!in || std::filesystem::is_directory(filename, ignored)) {
    std::cerr << "ERROR in readingFundamentalMatrix:Couldn't open file '" << filename << "'!" << std::endl;
    return false;
  }
  double values[kMatrixValues];
  for (double& v : values) {
    if (!(in >> v)) {
      std::cerr << "ERROR in readingFundamentalMatrix:Couldn't read nine numbers from file '" << filename << "'!"
                << std::endl;
      return false;
    }
  }
  for (int k = 0; k < kMatrixValues; ++k) F[k] = values[k];
  return true;
}

void epipolarLine(const double* F, const Ipoint& p, double* line) {
  for (int k = 0; k < 3; ++k) line[k] = ((F[3 * k] * p.x) + (F[3 * k + 1] * p.y)) + F[3 * k + 2];
}

bool withinEpipolarBand(const double* line, const Ipoint& q) {
  const double residual = ((line[0] * q.x) + (line[1] * q.y)) + line[2];
  return -kEpipolarBound <= residual && residual <= kEpipolarBound;
}

namespace {

// The pair loop with the epipolar test: each image-1 point's line is
// computed once, before its candidates are examined.
template <class Visit>
void compareEpipolarPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                          Visit visit) {
  std::vector<std::array<double, 3>> lines(pts1.size());
  for (std::size_t i = 0; i < pts1.size(); ++i) epipolarLine(F, pts1[i], lines[i].data());
  comparePairs(
      pts1, pts2, [&](std::size_t i, std::size_t j) { return withinEpipolarBand(lines[i].data(), pts2[j]); }, visit);
}

}  // namespace

int findMatch(const Ipoint& p, const std::vector<Ipoint>& others, double* line) {
  Nearest nearest;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (others[i].laplace != p.laplace || !withinEpipolarBand(line, others[i])) continue;
    nearest.offer(static_cast<int>(i), descriptorDistance(others[i], p));
  }
  return acceptedMatch(nearest);   // 0.7 x second > best, the one-sided test
}

// The matrix flag is not consulted: without a matrix the coefficients are 0
// and every candidate lies in the band.
std::vector<int> findMatches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, bool /*haveMatrix*/,
                             double* F, std::ostream& report) {
  std::vector<Nearest> nearest(pts1.size());
  compareEpipolarPairs(pts1, pts2, F,
                       [&nearest](std::size_t i, std::size_t j, double d) { nearest[i].offer(static_cast<int>(j), d); });
  return reportOneSided(nearest, report);
}

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, bool /*haveMatrix*/,
                                double* F, std::ostream& report, std::ostream& messages) {
  NearestTables tables(pts1.size(), pts2.size());
  messages << "Computing Initial Matches......" << std::endl;
  compareEpipolarPairs(pts1, pts2, F, [&tables](std::size_t r, std::size_t s, double d) {
    tables.update(static_cast<int>(r), static_cast<int>(s), d);
  });
  messages << "Killing ambigouus matches......" << std::endl;
  tables.prune([](double best, double second) { return best > kEpipolarRatio * second; });
  messages << "Pruning for symmetricity......" << std::endl;
  return tables.keepMutual(report);
}

namespace {

class EpipolarSearch : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override {
    return matcherOptions({{"-F", true, [this](MatcherRun& run, const std::string& value) {
                              _haveMatrix = readFundamentalMatrix(value, _matrix);
                              if (!_haveMatrix) run.failed = true;
                              return true;
                            }}});
  }

  std::vector<std::string> usage() const override {
    std::vector<std::string> lines = standardUsage();
    lines[1] += " [-F fundamentalMatrixFilename]";
    return lines;
  }

  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    std::cerr << "Using symmetric Dense matches, descriptor length " << vlen << std::endl;
    matches = mutualSearches(run.points1.points, run.points2.points, _haveMatrix, _matrix);
    return true;
  }

  std::vector<int> oneSidedSearch(const MatcherRun& run) override {
    return findMatches(run.points1.points, run.points2.points, _haveMatrix, _matrix);
  }

private:
  double _matrix[kMatrixValues] = {};   // all 0 until a matrix is read: every candidate admitted
  bool _haveMatrix = false;
};

}  // namespace

std::unique_ptr<MatcherProgram> epipolarsearchProgram() { return std::make_unique<EpipolarSearch>(); }
