// boxsearch: mutual matching within per-point search boxes.
#include "boxsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

// Matches the points of two images under one search box per point and reports the pairs. BoxSearch
// fills its two box sets from the options, checks them against the points in mutualStep and hands
// tables of both to reportMutualSearch, which runs matchBoxes and prints the result. This overload
// reaches the same function from plain point vectors.
std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2,
                                std::ostream& report) {
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2),
                            kestrel::regionRows(regionTable(boxes1, kBoxValues)),
                            kestrel::regionRows(regionTable(boxes2, kBoxValues)), report);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    std::ostream& report) {
  kestrel::MatchResult result;
  // A search that did not run prints no report and leaves each point of image 1 unmatched, at -1.
  if (!searchRan(kestrel::matchBoxes(f1, f2, boxes1, boxes2, result, searchOptions())))
    return std::vector<int>(f1.size(), -1);
  reportMutual(result, report);
  return result.partner;
}

namespace {

class BoxSearch : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override {
    return matcherOptions({pointSetOption("-S1", _boxes1), pointSetOption("-S2", _boxes2)});
  }

  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    // The first misfit ends the step with matches untouched.
    if (!regionsFitPoints(_boxes1, "-S1", run.points1, kBoxValues) ||
        !regionsFitPoints(_boxes2, "-S2", run.points2, kBoxValues))
      return false;
    std::cerr << kConstrainedSearchMessage << vlen << _boxes1.points[0].ivec[3] << std::endl;
    // The SearchFeatures temporaries last until the end of this statement, so what features() and
    // rows() refer to inside them stays valid during the search.
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(),
                                 SearchFeatures(_boxes1, kBoxValues).rows(), SearchFeatures(_boxes2, kBoxValues).rows(),
                                 std::cout);
    return true;
  }

private:
  PointSet _boxes1, _boxes2;
};

}  // namespace

std::unique_ptr<MatcherProgram> boxsearchProgram() { return std::make_unique<BoxSearch>(); }
