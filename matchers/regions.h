// regions.h: search region files and what the constrained matchers share
// beyond matching.h.
//
// Conventions
//   - A search region file is an interest point file (see ipointfile.h) read
//     with the matchers' loadIpoints into a PointSet. Of a record only its
//     descriptor values are used; position, scale and laplace are ignored.
//   - Record k of a region file given for image 1 belongs to point k of the
//     image-1 point file, and describes where that point's partner may lie,
//     in image-2 pixel coordinates; conversely for image 2. A box record
//     carries kBoxValues values (header D >= 5), a strip record
//     kStripValues (D >= 9); the tests are those of admission.h.
//   - Before a mutual search reads regions, regionsFitPoints has made sure
//     that every point has its record and every record enough values; the
//     searches take the regions as tables of those values (regionTable).
//
// The limited matchers (stripsearch-limits, coversearch) compare a pair only
// when it passes the box test and then the strip test, by the bounded
// distance with bound max(second1[i], second2[j]); they drop a nearest
// candidate whose distance exceeds the ratio limit times the second-nearest
// or the absolute limit (matchLimits, matchClaims).
#ifndef KESTREL_REGIONS_H
#define KESTREL_REGIONS_H

#include <string>
#include <vector>

#include "admission.h"
#include "ipoint.h"
#include "matching.h"

// Values a box record and a strip record must carry.
using kestrel::kBoxValues;
using kestrel::kStripValues;
// Defaults of the limited matchers' -abs and -ratio.
constexpr double kDefaultAbsoluteLimit = 0.3;
constexpr double kDefaultRatioLimit = kMatchRatio;
// How the constrained matchers begin the message before their mutual search.
constexpr char kConstrainedSearchMessage[] = "Using symmetricConS matches, using descriptor length ";

// --- admission tests (admission.h) ---
using kestrel::ConstrainCheck;
using kestrel::RoughConstrainCheck;
using kestrel::insideBox;
using kestrel::insideStrip;

// --- checks before a mutual search ---
// True when regions (read with option) holds a record of at least `values`
// values for each point of points; otherwise writes a one-line error.
bool regionsFitPoints(const PointSet& regions, const std::string& option, const PointSet& points, int values);

// --- the limited matchers' search ---
using kestrel::limitedPairs;    // the pair loop, updating both sides
using kestrel::pruneByLimits;   // nearest := -1 where best > ratio x second or best > absolute

// The limits -abs and -ratio as the library takes them. A NaN limit never
// drops a candidate (no comparison with it holds); +infinity does the same
// and is what the library is given for it.
kestrel::MatchLimits limitsOf(double absolute, double ratio);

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
