// coversearch: the limited strip matcher with matches resolved by claims
// from both sides.
#include "coversearch.h"

#include "regions.h"

using kestrel::Ipoint;

namespace {

// Matches points under strips, boxes and distance limits, and prints one line per accepted claim.
// CoverSearch passes its region sets and limits to reportMutualSearch, which runs matchClaims;
// resolveClaims starts instead from nearest tables that are already filled and only settles them.
// Both end in reportClaims, so their report lines have the same form, and both return the partner
// list. The count printed last is the number of pairs, not of distinct points.
void reportClaims(const kestrel::MatchResult& result, std::ostream& report) {
  for (const kestrel::Match& pair : result.pairs)
    report << " Matched feature " << pair.index1 << " in image 1 with feature " << pair.index2 << " in image 2 "
           << pair.ratio << " Ratio" << std::endl;
  report << "Matched " << result.pairs.size() << " points." << std::endl;
}

}  // namespace

// Needs no descriptors or regions: whatever limits apply must already be reflected in the tables.
std::vector<int> resolveClaims(const NearestTables& tables, std::ostream& report) {
  const kestrel::MatchResult result = kestrel::settleClaims(tables);
  reportClaims(result, report);
  return result.partner;
}

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2, double absolute,
                                double ratio, std::ostream& report, std::ostream& messages) {
  // The strip and box vectors differ in how many values are taken per region, kStripValues against
  // kBoxValues, so swapping a strip argument with a box argument would build tables of the wrong
  // width.
  return reportMutualSearch(featuresOfPoints(pts1), featuresOfPoints(pts2),
                            kestrel::regionRows(regionTable(strips1, kStripValues)),
                            kestrel::regionRows(regionTable(strips2, kStripValues)),
                            kestrel::regionRows(regionTable(boxes1, kBoxValues)),
                            kestrel::regionRows(regionTable(boxes2, kBoxValues)), absolute, ratio, report, messages);
}

std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    double absolute, double ratio, std::ostream& report, std::ostream& messages) {
  // Written before the search starts, so the sizes appear even when the search then fails.
  messages << "size ipts1 = " << f1.size() << std::endl;
  messages << "size ipts2 = " << f2.size() << std::endl;
  kestrel::MatchResult result;
  // On failure the report stays empty, without even the count line, and the list holds -1 for each
  // point of image 1.
  if (!searchRan(kestrel::matchClaims(f1, f2, strips1, strips2, boxes1, boxes2, limitsOf(absolute, ratio), result,
                                      searchOptions())))
    return std::vector<int>(f1.size(), -1);
  reportClaims(result, report);
  return result.partner;
}

namespace {

class CoverSearch : public LimitedMatcher {
public:
  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    // Tested before any message or search; false leaves matches as it was.
    if (!regionsFit(run)) return false;
    std::cerr << kConstrainedSearchMessage << run.points1.points.size() << run.points2.points.size() << _absolute
              << _ratio << std::endl;
    // The report goes to standard output and the size messages to standard error, so the two can
    // be redirected apart. The temporaries live until the call returns.
    matches = reportMutualSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(),
                                 SearchFeatures(_strips1, kStripValues).rows(),
                                 SearchFeatures(_strips2, kStripValues).rows(), SearchFeatures(_boxes1, kBoxValues).rows(),
                                 SearchFeatures(_boxes2, kBoxValues).rows(), _absolute, _ratio, std::cout, std::cerr);
    return true;
  }

  // These two hooks only announce the mode, on standard error, which keeps the text out of the
  // results on standard output.
  void beforeDistances(const MatcherRun&) override { std::cerr << "Use printAllDistances" << std::endl; }
  void beforeOneSided(const MatcherRun&) override { std::cerr << "Use findMatches" << std::endl; }
};

}  // namespace

std::unique_ptr<MatcherProgram> coversearchProgram() { return std::make_unique<CoverSearch>(); }
