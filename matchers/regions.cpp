#include "regions.h"

#include <iostream>

using kestrel::Ipoint;

bool insideBox(double x, double y, const Ipoint& box) {
  const double* v = box.ivec.get();
  return v[0] <= x && x <= v[1] && v[2] <= y && y <= v[3];
}

bool insideStrip(double x, double y, const Ipoint& strip) {
  const double* v = strip.ivec.get();
  const double dx = x - v[4];
  const double dy = y - v[5];
  const float across = static_cast<float>((v[2] * dx) + (v[3] * dy));
  const double halfWidth = v[7];
  if (!(-halfWidth <= static_cast<double>(across) && static_cast<double>(across) <= halfWidth)) return false;
  const float along = static_cast<float>((v[0] * dx) + (v[1] * dy));
  return 0.0f <= along && static_cast<double>(along) <= v[6];
}

bool RoughConstrainCheck(const Ipoint& p, const Ipoint& q, const Ipoint& boxP, const Ipoint& boxQ) {
  return insideBox(q.x, q.y, boxP) || insideBox(p.x, p.y, boxQ);
}

bool ConstrainCheck(const Ipoint& p, const Ipoint& q, const Ipoint& stripP, const Ipoint& stripQ) {
  return insideStrip(q.x, q.y, stripP) || insideStrip(p.x, p.y, stripQ);
}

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
  const int length = descriptorLength();
  for (std::size_t i = 0; i < pts1.size(); ++i) {
    for (std::size_t j = 0; j < pts2.size(); ++j) {
      if (pts1[i].laplace != pts2[j].laplace) continue;
      if (!RoughConstrainCheck(pts1[i], pts2[j], boxes1[i], boxes2[j])) continue;
      if (!ConstrainCheck(pts1[i], pts2[j], strips1[i], strips2[j])) continue;
      // A distance cut short by the bound exceeds both second-nearest
      // distances, so it changes no table.
      const double bound = tables.second1[i] > tables.second2[j] ? tables.second1[i] : tables.second2[j];
      const double d = distSquare(pts1[i].ivec.get(), pts2[j].ivec.get(), length, &bound);
      tables.update(static_cast<int>(i), static_cast<int>(j), d);
    }
  }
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
