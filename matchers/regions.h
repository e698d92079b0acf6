// regions.h: search regions, the admission tests that limit which pairs of
// points a constrained matcher compares, and what the constrained matchers
// share beyond matching.h.
//
// Conventions
//   - A search region file is an interest point file (see ipointfile.h) read
//     with the matchers' loadIpoints into a PointSet. Of a record only its
//     descriptor values are used; position, scale and laplace are ignored.
//   - Record k of a region file given for image 1 belongs to point k of the
//     image-1 point file, and describes where that point's partner may lie,
//     in image-2 pixel coordinates; conversely for image 2.
//   - Box record, the first kBoxValues values (a box file has header D >= 5):
//       [0] xmin  [1] xmax  [2] ymin  [3] ymax
//     (x, y) is inside when xmin <= x <= xmax and ymin <= y <= ymax.
//   - Strip record, the first kStripValues values (header D >= 9):
//       [0] dirX [1] dirY        direction along the strip
//       [2] normalX [3] normalY  direction across the strip
//       [4] originX [5] originY  start point of the strip
//       [6] length               extent along, from the start point
//       [7] halfWidth            extent to either side of the centre line
//     With (dx, dy) = (x - originX, y - originY), the point is inside when
//     across = (normalX*dx) + (normalY*dy), rounded to single precision, lies
//     in [-halfWidth, halfWidth] (compared in double), and along =
//     (dirX*dx) + (dirY*dy), rounded to single precision, satisfies
//     0 <= along (in single precision) and along <= length (in double).
//     Directions are not normalised: extents are in their units.
//   - All comparisons are inclusive; a NaN on either side makes a comparison
//     fail, so the point is outside.
//   - A pair (p of image 1, q of image 2) is admitted when q lies in the
//     region of p or, failing that, p lies in the region of q.
//   - Before a mutual search reads regions, regionsFitPoints has made sure
//     that every point has its record and every record enough values; the
//     tests themselves do not check.
//
// The limited matchers (stripsearch-limits, coversearch) compare a pair only
// when it passes the box test and then the strip test, by the bounded
// distance with bound max(second1[i], second2[j]); they drop a nearest
// candidate whose distance exceeds the ratio limit times the second-nearest
// or the absolute limit.
#ifndef KESTREL_REGIONS_H
#define KESTREL_REGIONS_H

#include <string>
#include <vector>

#include "ipoint.h"
#include "matching.h"

// Values a box record and a strip record must carry.
constexpr int kBoxValues = 4;
constexpr int kStripValues = 8;
// Defaults of the limited matchers' -abs and -ratio.
constexpr double kDefaultAbsoluteLimit = 0.3;
constexpr double kDefaultRatioLimit = kMatchRatio;
// How the constrained matchers begin the message before their mutual search.
constexpr char kConstrainedSearchMessage[] = "Using symmetricConS matches, using descriptor length ";

// --- admission tests ---
// Defined here, so that the pair loops that run them for every pair of
// equal laplace can inline them.
inline bool insideBox(double x, double y, const kestrel::Ipoint& box) {
  const double* v = box.ivec.get();
  return v[0] <= x && x <= v[1] && v[2] <= y && y <= v[3];
}

inline bool insideStrip(double x, double y, const kestrel::Ipoint& strip) {
  const double* v = strip.ivec.get();
  const double dx = x - v[4];
  const double dy = y - v[5];
  const float across = static_cast<float>((v[2] * dx) + (v[3] * dy));
  const double halfWidth = v[7];
  if (!(-halfWidth <= static_cast<double>(across) && static_cast<double>(across) <= halfWidth)) return false;
  const float along = static_cast<float>((v[0] * dx) + (v[1] * dy));
  return 0.0f <= along && static_cast<double>(along) <= v[6];
}

// q in the box of p, or p in the box of q
inline bool RoughConstrainCheck(const kestrel::Ipoint& p, const kestrel::Ipoint& q, const kestrel::Ipoint& boxP,
                                const kestrel::Ipoint& boxQ) {
  return insideBox(q.x, q.y, boxP) || insideBox(p.x, p.y, boxQ);
}

// q in the strip of p, or p in the strip of q
inline bool ConstrainCheck(const kestrel::Ipoint& p, const kestrel::Ipoint& q, const kestrel::Ipoint& stripP,
                           const kestrel::Ipoint& stripQ) {
  return insideStrip(q.x, q.y, stripP) || insideStrip(p.x, p.y, stripQ);
}

// --- checks before a mutual search ---
// True when regions (read with option) holds a record of at least `values`
// values for each point of points; otherwise writes a one-line error.
bool regionsFitPoints(const PointSet& regions, const std::string& option, const PointSet& points, int values);

// --- the limited matchers' search ---
void limitedPairs(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                  const std::vector<kestrel::Ipoint>& strips1, const std::vector<kestrel::Ipoint>& strips2,
                  const std::vector<kestrel::Ipoint>& boxes1, const std::vector<kestrel::Ipoint>& boxes2,
                  NearestTables& tables);                               // the pair loop, updating both sides
void pruneByLimits(NearestTables& tables, double absolute, double ratio);   // nearest := -1 where best > ratio x second or best > absolute

// The options, usage and region checks that stripsearch-limits and
// coversearch share: strips -S1 -S2, boxes -RS1 -RS2 (tested after -k1 -k2),
// and the limits -abs and -ratio (tested after -d).
class LimitedMatcher : public MatcherProgram {
public:
  std::vector<MatcherOption> options() override;
  std::vector<std::string> usage() const override;   // the standard text and a line on the limits

protected:
  bool regionsFit(const MatcherRun& run) const;      // regionsFitPoints for all four region sets

  PointSet _strips1, _strips2, _boxes1, _boxes2;
  double _absolute = kDefaultAbsoluteLimit;
  double _ratio = kDefaultRatioLimit;
};

#endif
