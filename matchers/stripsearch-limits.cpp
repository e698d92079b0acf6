// stripsearch-limits: mutual matching within per-point boxes and strips, with
// user-set ratio and absolute limits.
#include "stripsearch-limits.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2, double absolute,
                                double ratio, std::ostream& report) {
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2),
                            kestrel::regionRows(regionTable(strips1, kStripValues)),
                            kestrel::regionRows(regionTable(strips2, kStripValues)),
                            kestrel::regionRows(regionTable(boxes1, kBoxValues)),
                            kestrel::regionRows(regionTable(boxes2, kBoxValues)), absolute, ratio, report);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    double absolute, double ratio, std::ostream& report) {
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchLimits(f1, f2, strips1, strips2, boxes1, boxes2, limitsOf(absolute, ratio), result,
                                      searchOptions())))
    return std::vector<int>(f1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class StripSearchLimits : public LimitedMatcher {
public:
  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    if (!regionsFit(run)) return false;
    std::cerr << kConstrainedSearchMessage << vlen << _boxes1.points[0].ivec[3] << _absolute << _ratio << std::endl;
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(),
                                 SearchFeatures(_strips1, kStripValues).rows(),
                                 SearchFeatures(_strips2, kStripValues).rows(), SearchFeatures(_boxes1, kBoxValues).rows(),
                                 SearchFeatures(_boxes2, kBoxValues).rows(), _absolute, _ratio, std::cout);
    return true;
  }
};

}  // namespace

std::unique_ptr<MatcherProgram> stripsearchLimitsProgram() { return std::make_unique<StripSearchLimits>(); }
