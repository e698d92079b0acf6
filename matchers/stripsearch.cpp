// stripsearch: mutual matching within per-point oriented strips.
#include "stripsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                std::ostream& report) {
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2),
                            kestrel::regionRows(regionTable(strips1, kStripValues)),
                            kestrel::regionRows(regionTable(strips2, kStripValues)), report);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    std::ostream& report) {
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchStrips(f1, f2, strips1, strips2, result, searchOptions())))
    return std::vector<int>(f1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class StripSearch : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override {
    return matcherOptions({pointSetOption("-S1", _strips1), pointSetOption("-S2", _strips2),
                           pointSetOption("-RS1", _unused1), pointSetOption("-RS2", _unused2)});
  }

  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    if (!regionsFitPoints(_strips1, "-S1", run.points1, kStripValues) ||
        !regionsFitPoints(_strips2, "-S2", run.points2, kStripValues))
      return false;
    std::cerr << kConstrainedSearchMessage << vlen << _strips1.points[0].ivec[3] << std::endl;
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(),
                                 SearchFeatures(_strips1, kStripValues).rows(),
                                 SearchFeatures(_strips2, kStripValues).rows(), std::cout);
    return true;
  }

private:
  PointSet _strips1, _strips2;
  PointSet _unused1, _unused2;   // -RS1, -RS2: read, never consulted
};

}  // namespace

std::unique_ptr<MatcherProgram> stripsearchProgram() { return std::make_unique<StripSearch>(); }
