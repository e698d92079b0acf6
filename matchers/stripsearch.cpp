// stripsearch: mutual matching within per-point oriented strips.
#include "stripsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                std::ostream& report) {
  const kestrel::Features table1 = regionTable(strips1, kStripValues);
  const kestrel::Features table2 = regionTable(strips2, kStripValues);
  kestrel::MatchResult result;
  if (!searchRan(kestrel::matchStrips(featuresOfPoints(pts1), featuresOfPoints(pts2), kestrel::regionRows(table1),
                                      kestrel::regionRows(table2), result, searchOptions())))
    return std::vector<int>(pts1.size(), -1);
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
    matches = mutualSearches(run.points1.points, run.points2.points, _strips1.points, _strips2.points);
    return true;
  }

private:
  PointSet _strips1, _strips2;
  PointSet _unused1, _unused2;   // -RS1, -RS2: read, never consulted
};

}  // namespace

std::unique_ptr<MatcherProgram> stripsearchProgram() { return std::make_unique<StripSearch>(); }
