// stripsearch: mutual matching within per-point oriented strips.
#include "stripsearch.h"

#include "matching.h"
#include "regions.h"

using kestrel::Ipoint;

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                std::ostream& report) {
  NearestTables tables(pts1.size(), pts2.size());
  comparePairs(
      pts1, pts2,
      [&](std::size_t i, std::size_t j) { return ConstrainCheck(pts1[i], pts2[j], strips1[i], strips2[j]); },
      [&tables](std::size_t i, std::size_t j, double d) { tables.update(static_cast<int>(i), static_cast<int>(j), d); });
  tables.prune([](double best, double second) { return best > kMatchRatio * second && best < kStripDistanceLimit; });
  return tables.keepMutual(report);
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
