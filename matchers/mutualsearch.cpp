// mutualsearch: the plain matcher. Its mutual step keeps the pairs whose
// points pass the ratio test on both sides and choose each other.
#include <iostream>

#include "matching.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, std::ostream& report) {
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2), report);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2, std::ostream& report) {
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchMutual(f1, f2, result, searchOptions()))) return std::vector<int>(f1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class MutualSearch : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override { return matcherOptions({}); }

  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    std::cerr << "Using symmetric matches, using descriptor length " << vlen << std::endl;
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(),
                                 std::cout);
    return true;
  }
};

}  // namespace

std::unique_ptr<MatcherProgram> mutualsearchProgram() { return std::make_unique<MutualSearch>(); }
