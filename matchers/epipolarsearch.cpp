// epipolarsearch: matching restricted to candidates near the epipolar line
// that a fundamental matrix gives each image-1 point.
#include "epipolarsearch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "matching.h"

using kestrel::Ipoint;

// Nothing reaches F until all nine numbers have parsed, so a missing, short or malformed file
// leaves the caller's matrix as it was.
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
    // Extraction fails both at the end of the file and at a word that is not a number, so the two
    // cases share one message.
    if (!(in >> v)) {
      std::cerr << "ERROR in readingFundamentalMatrix:Couldn't read nine numbers from file '" << filename << "'!"
                << std::endl;
      return false;
    }
  }
  for (int k = 0; k < kMatrixValues; ++k) F[k] = values[k];
  return true;
}

namespace {

// F as the library takes it.
struct Matrix {
  // F must point to at least kMatrixValues doubles; they are copied, so later changes to the
  // caller's array do not reach a search.
  explicit Matrix(const double* F) { std::copy_n(F, kMatrixValues, values); }
  double values[kMatrixValues];
};

}  // namespace

// The caller computes line from p beforehand. With a single admitted candidate the second-nearest
// slot still holds 1e100, so the ratio test compares against 0.7e100 and that candidate is
// accepted.
int findMatch(const Ipoint& p, const std::vector<Ipoint>& others, double* line) {
  Nearest nearest;
  for (std::size_t i = 0; i < others.size(); ++i) {
    // Refused candidates are never offered, so they cannot become the second nearest either: a
    // similar point far from the line does not make a match ambiguous.
    if (others[i].laplace != p.laplace || !withinEpipolarBand(line, others[i])) continue;
    nearest.offer(static_cast<int>(i), descriptorDistance(others[i], p));
  }
  return acceptedMatch(nearest);   // 0.7 x second > best, the one-sided test
}

// The matrix flag is not consulted: without a matrix the coefficients are 0
// and every candidate lies in the band.
std::vector<int> findMatches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, bool /*haveMatrix*/,
                             double* F, std::ostream& report) {
  return reportOneSidedSearch(featuresOfPoints(pts1), featuresOfPoints(pts2), F, report);
}

std::vector<int> reportOneSidedSearch(const kestrel::Features& f1, const kestrel::Features& f2, const double* F,
                                      std::ostream& report) {
  const Matrix matrix(F);
  kestrel::MatchResult result;
  // A failed search writes no report but still yields one -1 per image-1 point, which keeps the
  // list indexable by image-1 position.
  if (!searchRan(kestrel::matchEpipolarOneSided(f1, f2, matrix.values, result, searchOptions())))
    return std::vector<int>(f1.size(), -1);
  reportOneSided(result, report);
  return result.partner;
}

// The three phases run in one call; their lines all precede the report.
std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, bool /*haveMatrix*/,
                                double* F, std::ostream& report, std::ostream& messages) {
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2), F, report, messages);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2, const double* F,
                                    std::ostream& report, std::ostream& messages) {
  const Matrix matrix(F);
  messages << "Computing Initial Matches......" << std::endl;
  kestrel::MatchResult result;
  // The status is kept rather than tested here so that both remaining phase lines come out first,
  // even when the search failed; the error message then follows them.
  const kestrel::Status status = kestrel::matchEpipolar(f1, f2, matrix.values, result, searchOptions());
  messages << "Killing ambigouus matches......" << std::endl;
  messages << "Pruning for symmetricity......" << std::endl;
  if (!searchRan(status)) return std::vector<int>(f1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class EpipolarSearch : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override {
    // The handler returns true even when the file is unusable, so the scan and the matching go on;
    // run.failed turns the exit status into 1 at the end. It captures this, so the program object
    // must outlive the option list.
    return matcherOptions({{"-F", true, [this](MatcherRun& run, const std::string& value) {
                              _haveMatrix = readFundamentalMatrix(value, _matrix);
                              if (!_haveMatrix) run.failed = true;
                              return true;
                            }}});
  }

  std::vector<std::string> usage() const override {
    std::vector<std::string> lines = standardUsage();
    // Index 1 is the synopsis line of standardUsage, after "Usage:"; reordering that list would
    // put the -F text on another line.
    lines[1] += " [-F fundamentalMatrixFilename]";
    return lines;
  }

  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    std::cerr << "Using symmetric Dense matches, descriptor length " << vlen << std::endl;
    // Both SearchFeatures temporaries live until the end of this full statement, so the references
    // they hand out stay valid during the search. Keeping such a reference beyond the statement
    // would leave it dangling.
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(), _matrix,
                                 std::cout, std::cerr);
    return true;
  }

  std::vector<int> oneSidedSearch(const MatcherRun& run) override {
    return reportOneSidedSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(), _matrix,
                                std::cout);
  }

private:
  double _matrix[kMatrixValues] = {};   // all 0 until a matrix is read: every candidate admitted
  bool _haveMatrix = false;
};

}  // namespace

std::unique_ptr<MatcherProgram> epipolarsearchProgram() { return std::make_unique<EpipolarSearch>(); }
