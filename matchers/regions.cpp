#include "regions.h"

#include <iostream>

using kestrel::Ipoint;

bool regionsFitPoints(const PointSet& regions, const std::string& option, const PointSet& points, int values) {
  if (regions.filename.empty()) {
    std::cerr << "ERROR: the mutual search needs a search region file (" << option << ") for the points of '"
              << points.filename << "'" << std::endl;
    return false;
  }
  if (regions.points.size() < points.points.size()) {
    std::cerr << "ERROR: search region file '" << regions.filename << "' has " << regions.points.size()
              << " records, fewer than the " << points.points.size() << " points of '" << points.filename << "'"
              << std::endl;
    return false;
  }
  const long long recordValues = static_cast<long long>(regions.header) - 1;
  if (recordValues < values) {
    std::cerr << "ERROR: search region file '" << regions.filename << "' has " << recordValues
              << " values per record, fewer than the " << values << " of a "
              << (values == kStripValues ? "strip" : "box") << std::endl;
    return false;
  }
  return true;
}

void limitedPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const std::vector<Ipoint>& strips1,
                  const std::vector<Ipoint>& strips2, const std::vector<Ipoint>& boxes1,
                  const std::vector<Ipoint>& boxes2, NearestTables& tables) {
  // The pairs are those of the nested loop, box test first, then strip test.
  // Each takes the full distance where the bounded one (bound the larger of
  // second1[i] and second2[j]) is specified, with the same table updates:
  //   - when the bounded distance adds every term, the two are the same
  //     double (the same operations in the same order);
  //   - when it stops early, its partial sum exceeds the bound (or is NaN),
  //     and the terms are squares, never negative, so the running sum never
  //     decreases: the full distance is at least that partial sum (or NaN).
  //     Both then exceed second1[i] >= best1[i] and second2[j] >= best2[j]
  //     (or are NaN), and neither changes any table.
  comparePairs(
      pts1, pts2,
      [&](std::size_t i, std::size_t j) {
        return RoughConstrainCheck(pts1[i], pts2[j], boxes1[i], boxes2[j]) &&
               ConstrainCheck(pts1[i], pts2[j], strips1[i], strips2[j]);
      },
      [&tables](std::size_t i, std::size_t j, double d) { tables.update(static_cast<int>(i), static_cast<int>(j), d); });
}

void pruneByLimits(NearestTables& tables, double absolute, double ratio) {
  tables.prune([absolute, ratio](double best, double second) { return best > ratio * second || best > absolute; });
}

std::vector<MatcherOption> LimitedMatcher::options() {
  return matcherOptions({pointSetOption("-S1", _strips1), pointSetOption("-S2", _strips2),
                         pointSetOption("-RS1", _boxes1), pointSetOption("-RS2", _boxes2)},
                        {numberOption("-abs", _absolute), numberOption("-ratio", _ratio)});
}

std::vector<std::string> LimitedMatcher::usage() const {
  std::vector<std::string> lines = standardUsage();
  lines.push_back("use -abs to set absolute threshould and -ratio to set rative threshould.");
  return lines;
}

bool LimitedMatcher::regionsFit(const MatcherRun& run) const {
  return regionsFitPoints(_boxes1, "-RS1", run.points1, kBoxValues) &&
         regionsFitPoints(_boxes2, "-RS2", run.points2, kBoxValues) &&
         regionsFitPoints(_strips1, "-S1", run.points1, kStripValues) &&
         regionsFitPoints(_strips2, "-S2", run.points2, kStripValues);
}
