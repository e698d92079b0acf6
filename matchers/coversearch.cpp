// coversearch: the limited strip matcher with matches resolved by claims
// from both sides.
#include "coversearch.h"

#include "regions.h"

using kestrel::Ipoint;

namespace {

void reportClaims(const kestrel::MatchResult& result, std::ostream& report) {
  for (const kestrel::Match& pair : result.pairs)
    report << " Matched feature " << pair.index1 << " in image 1 with feature " << pair.index2 << " in image 2 "
           << pair.ratio << " Ratio" << std::endl;
  report << "Matched " << result.pairs.size() << " points." << std::endl;
}

}  // namespace

std::vector<int> resolveClaims(const NearestTables& tables, std::ostream& report) {
  const kestrel::MatchResult result = kestrel::settleClaims(tables);
  reportClaims(result, report);
  return result.partner;
}

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2, double absolute,
                                double ratio, std::ostream& report, std::ostream& messages) {
  messages << "size ipts1 = " << pts1.size() << std::endl;
  messages << "size ipts2 = " << pts2.size() << std::endl;
  const LimitedRegions regions(strips1, strips2, boxes1, boxes2);
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchClaims(featuresOfPoints(pts1), featuresOfPoints(pts2), regions.strips1(),
                                      regions.strips2(), regions.boxes1(), regions.boxes2(), limitsOf(absolute, ratio),
                                      result, searchOptions())))
    return std::vector<int>(pts1.size(), -1);
  reportClaims(result, report);
  return result.partner;
}

namespace {

class CoverSearch : public LimitedMatcher {
public:
  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    if (!regionsFit(run)) return false;
    std::cerr << kConstrainedSearchMessage << run.points1.points.size() << run.points2.points.size() << _absolute
              << _ratio << std::endl;
    matches = mutualSearches(run.points1.points, run.points2.points, _strips1.points, _strips2.points,
                             _boxes1.points, _boxes2.points, _absolute, _ratio);
    return true;
  }

  void beforeDistances(const MatcherRun&) override { std::cerr << "Use printAllDistances" << std::endl; }
  void beforeOneSided(const MatcherRun&) override { std::cerr << "Use findMatches" << std::endl; }
};

}  // namespace

std::unique_ptr<MatcherProgram> coversearchProgram() { return std::make_unique<CoverSearch>(); }
