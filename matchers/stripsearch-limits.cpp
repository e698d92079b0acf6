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
  const LimitedRegions regions(strips1, strips2, boxes1, boxes2);
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchLimits(featuresOfPoints(pts1), featuresOfPoints(pts2), regions.strips1(),
                                      regions.strips2(), regions.boxes1(), regions.boxes2(),
                                      limitsOf(absolute, ratio), result, searchOptions())))
    return std::vector<int>(pts1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class StripSearchLimits : public LimitedMatcher {
public:
  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    if (!regionsFit(run)) return false;
    std::cerr << kConstrainedSearchMessage << vlen << _boxes1.points[0].ivec[3] << _absolute << _ratio << std::endl;
    matches = mutualSearches(run.points1.points, run.points2.points, _strips1.points, _strips2.points,
                             _boxes1.points, _boxes2.points, _absolute, _ratio);
    return true;
  }
};

}  // namespace

std::unique_ptr<MatcherProgram> stripsearchLimitsProgram() { return std::make_unique<StripSearchLimits>(); }
