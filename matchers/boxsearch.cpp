// boxsearch: mutual matching within per-point search boxes.
#include "boxsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2,
                                std::ostream& report) {
  const kestrel::Features table1 = regionTable(boxes1, kBoxValues);
  const kestrel::Features table2 = regionTable(boxes2, kBoxValues);
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchBoxes(featuresOfPoints(pts1), featuresOfPoints(pts2), kestrel::regionRows(table1),
                                     kestrel::regionRows(table2), result, searchOptions())))
    return std::vector<int>(pts1.size(), -1);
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
    if (!regionsFitPoints(_boxes1, "-S1", run.points1, kBoxValues) ||
        !regionsFitPoints(_boxes2, "-S2", run.points2, kBoxValues))
      return false;
    std::cerr << kConstrainedSearchMessage << vlen << _boxes1.points[0].ivec[3] << std::endl;
    matches = mutualSearches(run.points1.points, run.points2.points, _boxes1.points, _boxes2.points);
    return true;
  }

private:
  PointSet _boxes1, _boxes2;
};

}  // namespace

std::unique_ptr<MatcherProgram> boxsearchProgram() { return std::make_unique<BoxSearch>(); }
