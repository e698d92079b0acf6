// boxsearch: mutual matching within per-point search boxes.
#include "boxsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2,
                                std::ostream& report) {
  NearestTables tables(pts1.size(), pts2.size());
  comparePairs(
      pts1, pts2,
      [&](std::size_t i, std::size_t j) { return RoughConstrainCheck(pts1[i], pts2[j], boxes1[i], boxes2[j]); },
      [&tables](std::size_t i, std::size_t j, double d) { tables.update(static_cast<int>(i), static_cast<int>(j), d); });
  tables.prune([](double best, double second) { return best > kMatchRatio * second; });
  return tables.keepMutual(report);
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
