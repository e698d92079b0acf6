// coversearch: the limited strip matcher with matches resolved by claims
// from both sides.
#include "coversearch.h"

#include "regions.h"

using kestrel::Ipoint;

namespace {

void reportClaim(std::ostream& report, int i, int j, double ratio) {
  report << " Matched feature " << i << " in image 1 with feature " << j << " in image 2 " << ratio << " Ratio"
         << std::endl;
}

}  // namespace

std::vector<int> resolveClaims(const NearestTables& tables, std::ostream& report) {
  const int count1 = static_cast<int>(tables.nearest1.size());
  const int count2 = static_cast<int>(tables.nearest2.size());
  std::vector<int> claimant1(count1, -1);   // the image-2 point holding the claim on each image-1 point
  std::vector<int> claimant2(count2, -1);   // the image-1 point holding the claim on each image-2 point

  for (int i = 0; i < count1; ++i) {
    const int j = tables.nearest1[i];
    if (j == -1) continue;
    if (claimant2[j] == -1 || tables.best1[claimant2[j]] > tables.best1[i]) claimant2[j] = i;
  }
  for (int j = 0; j < count2; ++j) {
    const int i = tables.nearest2[j];
    if (i == -1) continue;
    if (claimant1[i] == -1 || tables.best2[claimant1[i]] > tables.best2[j]) claimant1[i] = j;
  }

  int count = 0;
  // Claims of image-2 points, against the claim each of them is under.
  for (int i = 0; i < count1; ++i) {
    const int m = claimant1[i];
    if (m == -1) continue;
    const int c = claimant2[m];
    if (c != -1 && c != i) {
      // Another image-1 point claims m: the weaker or equal claim of m falls,
      // and takes that point's claim with it.
      if (tables.best2[m] >= tables.best1[c]) {
        claimant1[i] = -1;
        claimant2[m] = -1;
      }
      continue;
    }
    if (c == i) claimant2[m] = -1;   // mutual: reported once, here
    reportClaim(report, i, m, tables.second2[m] / tables.best2[m]);
    ++count;
  }
  // Claims of image-1 points that still stand.
  for (int j = 0; j < count2; ++j) {
    const int c = claimant2[j];
    if (c == -1) continue;
    claimant1[c] = j;
    reportClaim(report, c, j, tables.second1[c] / tables.best1[c]);
    ++count;
  }
  report << "Matched " << count << " points." << std::endl;
  return claimant1;
}

std::vector<int> mutualSearches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                                const std::vector<Ipoint>& strips1, const std::vector<Ipoint>& strips2,
                                const std::vector<Ipoint>& boxes1, const std::vector<Ipoint>& boxes2, double absolute,
                                double ratio, std::ostream& report, std::ostream& messages) {
  NearestTables tables(pts1.size(), pts2.size());
  messages << "size ipts1 = " << pts1.size() << std::endl;
  messages << "size ipts2 = " << pts2.size() << std::endl;
  limitedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, tables);
  pruneByLimits(tables, absolute, ratio);
  return resolveClaims(tables, report);
}

namespace {

class CoverSearch : public LimitedMatcher {
public:
  bool mutualStep(const MatcherRun& run, std::vector<int>& matches) override {
    if (!regionsFit(run)) return false;
    std::cerr << kConstrainedSearchMessage << run.points1.points.size() << run.points2.points.size() << _absolute
              << _ratio << std::endl;
    matches = mutualSearches(run.points1.points, run.points2.points, _strips1.points, _strips2.points,
                             _boxes1.points, _boxes2.points, _absolute, _ratio);
    return true;
  }

  void beforeDistances(const MatcherRun&) override { std::cerr << "Use printAllDistances" << std::endl; }
  void beforeOneSided(const MatcherRun&) override { std::cerr << "Use findMatches" << std::endl; }
};

}  // namespace

std::unique_ptr<MatcherProgram> coversearchProgram() { return std::make_unique<CoverSearch>(); }
