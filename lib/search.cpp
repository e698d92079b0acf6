// search.cpp: distances, the nearest tables and the searches of search.h.
#include "search.h"

#include <array>

#include "admission.h"

namespace kestrel {

// ---------------------------------------------------------------------------
// Distances and the nearest candidates
// ---------------------------------------------------------------------------

double distSquare(const double* a, const double* b, int n) {
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double difference = a[k] - b[k];
    sum = sum + (difference * difference);
  }
  return sum;
}

double distSquare(const double* a, const double* b, int n, const double* bound) {
  double sum = 0.0;
  // A NaN bound fails the comparison and stops at once.
  for (int k = 0; k < n && *bound >= sum; ++k) {
    const double difference = a[k] - b[k];
    sum = sum + (difference * difference);
  }
  return sum;
}

void Nearest::offer(int candidate, double distance) { offerCandidate(index, best, second, candidate, distance); }

int acceptedMatch(const Nearest& nearest) { return nearest.best < kMatchRatio * nearest.second ? nearest.index : -1; }

MatchResult oneSidedResult(const std::vector<Nearest>& nearest) {
  MatchResult result;
  result.partner.assign(nearest.size(), -1);
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    const int m = acceptedMatch(nearest[i]);
    result.partner[i] = m;
    if (m != -1) result.pairs.push_back({static_cast<int>(i), m, 0.0});
  }
  return result;
}

NearestTables::NearestTables(std::size_t count1, std::size_t count2)
    : nearest1(count1, -1),
      best1(count1, kNoCandidate),
      second1(count1, kNoCandidate),
      nearest2(count2, -1),
      best2(count2, kNoCandidate),
      second2(count2, kNoCandidate) {}

void NearestTables::updateAllPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length) {
  const CandidateGroups groups(pts2, length);
  // The image-2 entries in candidate order for the search, and back after it.
  std::vector<GroupEntries> entries(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const DescriptorBlocks& candidates = groups.group(g);
    GroupEntries& e = entries[g];
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::size_t j = static_cast<std::size_t>(candidates.member(c));
      e.nearest.push_back(nearest2[j]);
      e.best.push_back(best2[j]);
      e.second.push_back(second2[j]);
    }
  }
  const DistanceKernel kernel = chosenKernel();
  compareRows(pts1, groups, [&](std::size_t i, std::size_t g, const double* row) {
    offerRow(kernel, static_cast<int>(i), row, groups.group(g), entries[g], nearest1[i], best1[i], second1[i]);
  });
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const DescriptorBlocks& candidates = groups.group(g);
    const GroupEntries& e = entries[g];
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::size_t j = static_cast<std::size_t>(candidates.member(c));
      nearest2[j] = static_cast<int>(e.nearest[c]);
      best2[j] = e.best[c];
      second2[j] = e.second[c];
    }
  }
}

MatchResult NearestTables::keepMutual() {
  MatchResult result;
  for (std::size_t i = 0; i < nearest1.size(); ++i) {
    const int m = nearest1[i];
    if (m == -1) continue;
    if (nearest2[m] != static_cast<int>(i)) {
      nearest1[i] = -1;
      continue;
    }
    result.pairs.push_back({static_cast<int>(i), m, 0.0});
  }
  result.partner = nearest1;
  return result;
}

// ---------------------------------------------------------------------------
// The searches
// ---------------------------------------------------------------------------

namespace {

// The pair loop with the update of both tables.
template <class Admit>
NearestTables mutualTables(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, Admit admit) {
  NearestTables tables(pts1.size(), pts2.size());
  comparePairs(pts1, pts2, length, admit,
               [&tables](std::size_t i, std::size_t j, double d) { tables.update(static_cast<int>(i), static_cast<int>(j), d); });
  return tables;
}

// The mutual searches' ambiguity test: a nearest distance of exactly
// kMatchRatio times the second-nearest passes, unlike the one-sided test.
bool ambiguous(double best, double second) { return best > kMatchRatio * second; }

// The epipolar admission: each image-1 point's line is computed once,
// before its candidates are examined.
class EpipolarAdmit {
public:
  EpipolarAdmit(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F)
      : _pts2(pts2), _lines(pts1.size()) {
    for (std::size_t i = 0; i < pts1.size(); ++i) epipolarLine(F, pts1[i], _lines[i].data());
  }
  bool operator()(std::size_t i, std::size_t j) const { return withinEpipolarBand(_lines[i].data(), _pts2[j]); }

private:
  const std::vector<Ipoint>& _pts2;
  std::vector<std::array<double, 3>> _lines;
};

}  // namespace

MatchResult searchOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length) {
  std::vector<Nearest> nearest(pts1.size());
  comparePairs(pts1, pts2, length, AdmitAll(),
               [&nearest](std::size_t i, std::size_t j, double d) { nearest[i].offer(static_cast<int>(j), d); });
  return oneSidedResult(nearest);
}

MatchResult searchMutual(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length) {
  NearestTables tables(pts1.size(), pts2.size());
  tables.updateAllPairs(pts1, pts2, length);
  tables.prune(ambiguous);
  return tables.keepMutual();
}

MatchResult searchBoxes(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& boxes1,
                        const RegionRows& boxes2, int length) {
  NearestTables tables = mutualTables(pts1, pts2, length, [&](std::size_t i, std::size_t j) {
    return RoughConstrainCheck(pts1[i], pts2[j], regionRow(boxes1, i), regionRow(boxes2, j));
  });
  tables.prune(ambiguous);
  return tables.keepMutual();
}

MatchResult searchStrips(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, int length) {
  NearestTables tables = mutualTables(pts1, pts2, length, [&](std::size_t i, std::size_t j) {
    return ConstrainCheck(pts1[i], pts2[j], regionRow(strips1, i), regionRow(strips2, j));
  });
  tables.prune([](double best, double second) { return best > kMatchRatio * second && best < kStripDistanceLimit; });
  return tables.keepMutual();
}

void limitedPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                  const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2, int length,
                  NearestTables& tables) {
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
      pts1, pts2, length,
      [&](std::size_t i, std::size_t j) {
        return RoughConstrainCheck(pts1[i], pts2[j], regionRow(boxes1, i), regionRow(boxes2, j)) &&
               ConstrainCheck(pts1[i], pts2[j], regionRow(strips1, i), regionRow(strips2, j));
      },
      [&tables](std::size_t i, std::size_t j, double d) { tables.update(static_cast<int>(i), static_cast<int>(j), d); });
}

void pruneByLimits(NearestTables& tables, double absolute, double ratio) {
  tables.prune([absolute, ratio](double best, double second) { return best > ratio * second || best > absolute; });
}

MatchResult searchLimits(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2,
                         const MatchLimits& limits, int length) {
  NearestTables tables(pts1.size(), pts2.size());
  limitedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, length, tables);
  pruneByLimits(tables, limits.absolute, limits.ratio);
  return tables.keepMutual();
}

MatchResult settleClaims(const NearestTables& tables) {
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

  MatchResult result;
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
    result.pairs.push_back({i, m, tables.second2[m] / tables.best2[m]});
  }
  // Claims of image-1 points that still stand.
  for (int j = 0; j < count2; ++j) {
    const int c = claimant2[j];
    if (c == -1) continue;
    claimant1[c] = j;
    result.pairs.push_back({c, j, tables.second1[c] / tables.best1[c]});
  }
  result.partner = std::move(claimant1);
  return result;
}

MatchResult searchClaims(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2,
                         const MatchLimits& limits, int length) {
  NearestTables tables(pts1.size(), pts2.size());
  limitedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, length, tables);
  pruneByLimits(tables, limits.absolute, limits.ratio);
  return settleClaims(tables);
}

MatchResult searchEpipolarOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                                   int length) {
  std::vector<Nearest> nearest(pts1.size());
  comparePairs(pts1, pts2, length, EpipolarAdmit(pts1, pts2, F),
               [&nearest](std::size_t i, std::size_t j, double d) { nearest[i].offer(static_cast<int>(j), d); });
  return oneSidedResult(nearest);   // 0.7 x second > best, the one-sided test
}

MatchResult searchEpipolar(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                           int length) {
  NearestTables tables = mutualTables(pts1, pts2, length, EpipolarAdmit(pts1, pts2, F));
  tables.prune([](double best, double second) { return best > kEpipolarRatio * second; });
  return tables.keepMutual();
}

}  // namespace kestrel
