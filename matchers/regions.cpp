#include "regions.h"

#include <cmath>
#include <iostream>
#include <limits>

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

kestrel::MatchLimits limitsOf(double absolute, double ratio) {
  kestrel::MatchLimits limits;
  limits.absolute = std::isnan(absolute) ? std::numeric_limits<double>::infinity() : absolute;
  limits.ratio = std::isnan(ratio) ? std::numeric_limits<double>::infinity() : ratio;
  return limits;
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
