// search.cpp: distances, the nearest tables and the searches of search.h.
#include "search.h"

#include <array>

#include "admission.h"
#include "threads.h"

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

namespace {

// Image-1 points per chunk of a search at least, and chunks per thread.
constexpr std::size_t kSmallestPointChunk = 32;
constexpr std::size_t kPointChunksPerThread = 4;

Chunks searchChunks(std::size_t points, int threads) {
  return chunksFor(points, threads, kPointChunksPerThread, kSmallestPointChunk);
}

// work(chunk, first, last) for every chunk, on `threads` threads.
template <class Work>
void forChunks(const Chunks& chunks, int threads, Work work) {
  const auto count = static_cast<std::ptrdiff_t>(chunks.count());
  RegionFailure failure;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1 && count > 1)
  for (std::ptrdiff_t c = 0; c < count; ++c) {
    failure.guard([&] {
      const auto chunk = static_cast<std::size_t>(c);
      work(chunk, chunks.begin(chunk), chunks.end(chunk));
    });
  }
  failure.rethrow();
}

}  // namespace

// Why a chunk's two offers per entry give the serial tables. Take one
// image-2 entry (n, b, s) and the distances offered to it, in the serial
// order, by offerCandidate. A distance that is NaN, or not below
// kNoCandidate (inf included), fails both comparisons and changes nothing;
// only the others count. Invariant: b and s are the smallest and
// second-smallest of the multiset M of the entry's starting values
// {b0, s0} (b0 <= s0) and the distances counted so far, and n is the
// candidate of the first offer, in sequence order, of the value b when one
// was below b0 (else n0):
//   - d < b: the two smallest of M + {d} are d and b, and this offer is the
//     first of value d (all earlier ones are >= b > d). The rule sets
//     s = b, b = d, n = candidate.
//   - b <= d < s: they are b and d; the first offer of value b stays the
//     first. The rule sets s = d.
//   - d >= s: nothing changes, and the rule changes nothing.
// So an entry after a sequence depends only on M and on which candidate came
// first among the offers of the least value. A chunk's own entry, started
// at (-1, kNoCandidate, kNoCandidate), ends as (n', b', s'): b', s' the two
// smallest of its offers (kNoCandidate where it has fewer), n' the first
// offer of value b' (when b' < kNoCandidate). Offering n' at b', then s',
// to the entry (n, b, s) the chunks before it left:
//   - b and s become the two smallest of {b, s, b', s'}, which are the two
//     smallest of the union of both multisets (the two smallest of a union
//     lie among the two smallest of its parts; the chunk's kNoCandidate
//     padding ranks below nothing the serial multiset holds, as that holds
//     two such values from the start);
//   - n becomes n' only when b' < b: then every earlier offer was >= b > b',
//     so the first offer of the least value is the chunk's first of value
//     b', that is n'. On b' == b the earlier offer keeps it (the first index
//     wins a tie), as in the serial order. The second offer, s' >= b', is
//     never below the best after the first offer (at most b'), so it never
//     moves n.
// Merged chunk after chunk in order, every entry thus ends as the serial
// sequence leaves it, ties and second-nearest distances included.
void NearestTables::mergeChunk(const SideTables& chunk) {
  for (std::size_t j = 0; j < nearest2.size(); ++j) {
    offerCandidate(nearest2[j], best2[j], second2[j], chunk.nearest[j], chunk.best[j]);
    offerCandidate(nearest2[j], best2[j], second2[j], chunk.nearest[j], chunk.second[j]);
  }
}

void NearestTables::updateAllPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                                   int threads) {
  const CandidateGroups groups(pts2, length);
  const Chunks chunks = searchChunks(pts1.size(), threads);
  if (threads > 1 && chunks.count() > 1) {
    // Each chunk's image-2 entries in candidate order, empty at the start;
    // then into the tables, chunk by chunk in order (mergeChunk).
    const DistanceKernel kernel = chosenKernel();
    std::vector<SideTables> sides(chunks.count(), SideTables(0));
    forChunks(chunks, threads, [&](std::size_t chunk, std::size_t first, std::size_t last) {
      std::vector<GroupEntries> entries(groups.size());
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::size_t size = groups.group(g).size();
        entries[g].nearest.assign(size, -1.0);
        entries[g].best.assign(size, kNoCandidate);
        entries[g].second.assign(size, kNoCandidate);
      }
      compareRowsIn(pts1, groups, first, last, [&](std::size_t i, std::size_t g, const double* row) {
        offerRow(kernel, static_cast<int>(i), row, groups.group(g), entries[g], nearest1[i], best1[i], second1[i]);
      });
      SideTables side(pts2.size());
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const DescriptorBlocks& candidates = groups.group(g);
        for (std::size_t c = 0; c < candidates.size(); ++c) {
          const std::size_t j = static_cast<std::size_t>(candidates.member(c));
          side.nearest[j] = static_cast<int>(entries[g].nearest[c]);
          side.best[j] = entries[g].best[c];
          side.second[j] = entries[g].second[c];
        }
      }
      sides[chunk] = std::move(side);
    });
    for (const SideTables& side : sides) mergeChunk(side);
    return;
  }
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

// The pair loop with the update of both tables, on `threads` threads: each
// chunk of image-1 points updates its points' image-1 entries and image-2
// entries of its own, merged in chunk order (mergeChunk).
template <class Admit>
void updatePairs(NearestTables& tables, const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                 Admit admit, int threads) {
  const CandidateGroups groups(pts2, length);
  const Chunks chunks = searchChunks(pts1.size(), threads);
  if (threads <= 1 || chunks.count() <= 1) {
    comparePairsIn(pts1, groups, 0, pts1.size(), admit, [&tables](std::size_t i, std::size_t j, double d) {
      tables.update(static_cast<int>(i), static_cast<int>(j), d);
    });
    return;
  }
  std::vector<SideTables> sides(chunks.count(), SideTables(0));
  forChunks(chunks, threads, [&](std::size_t chunk, std::size_t first, std::size_t last) {
    SideTables side(pts2.size());
    comparePairsIn(pts1, groups, first, last, admit, [&](std::size_t i, std::size_t j, double d) {
      offerCandidate(tables.nearest1[i], tables.best1[i], tables.second1[i], static_cast<int>(j), d);
      offerCandidate(side.nearest[j], side.best[j], side.second[j], static_cast<int>(i), d);
    });
    sides[chunk] = std::move(side);
  });
  for (const SideTables& side : sides) tables.mergeChunk(side);
}

template <class Admit>
NearestTables mutualTables(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, Admit admit,
                           int threads) {
  NearestTables tables(pts1.size(), pts2.size());
  updatePairs(tables, pts1, pts2, length, admit, threads);
  return tables;
}

// Each image-1 point's nearest entry alone (the one-sided searches): chunks
// of points on `threads` threads, each point's entry its chunk's.
template <class Admit>
std::vector<Nearest> nearestOf(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                               Admit admit, int threads) {
  std::vector<Nearest> nearest(pts1.size());
  const CandidateGroups groups(pts2, length);
  forChunks(searchChunks(pts1.size(), threads), threads, [&](std::size_t, std::size_t first, std::size_t last) {
    comparePairsIn(pts1, groups, first, last, admit,
                   [&nearest](std::size_t i, std::size_t j, double d) { nearest[i].offer(static_cast<int>(j), d); });
  });
  return nearest;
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

MatchResult searchOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length,
                           int threads) {
  return oneSidedResult(nearestOf(pts1, pts2, length, AdmitAll(), threads));
}

MatchResult searchMutual(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, int length, int threads) {
  NearestTables tables(pts1.size(), pts2.size());
  tables.updateAllPairs(pts1, pts2, length, threads);
  tables.prune(ambiguous);
  return tables.keepMutual();
}

MatchResult searchBoxes(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& boxes1,
                        const RegionRows& boxes2, int length, int threads) {
  NearestTables tables = mutualTables(
      pts1, pts2, length,
      [&](std::size_t i, std::size_t j) {
        return RoughConstrainCheck(pts1[i], pts2[j], regionRow(boxes1, i), regionRow(boxes2, j));
      },
      threads);
  tables.prune(ambiguous);
  return tables.keepMutual();
}

MatchResult searchStrips(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, int length, int threads) {
  NearestTables tables = mutualTables(
      pts1, pts2, length,
      [&](std::size_t i, std::size_t j) {
        return ConstrainCheck(pts1[i], pts2[j], regionRow(strips1, i), regionRow(strips2, j));
      },
      threads);
  tables.prune([](double best, double second) { return best > kMatchRatio * second && best < kStripDistanceLimit; });
  return tables.keepMutual();
}

void limitedPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                  const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2, int length,
                  NearestTables& tables, int threads) {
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
  updatePairs(
      tables, pts1, pts2, length,
      [&](std::size_t i, std::size_t j) {
        return RoughConstrainCheck(pts1[i], pts2[j], regionRow(boxes1, i), regionRow(boxes2, j)) &&
               ConstrainCheck(pts1[i], pts2[j], regionRow(strips1, i), regionRow(strips2, j));
      },
      threads);
}

void pruneByLimits(NearestTables& tables, double absolute, double ratio) {
  tables.prune([absolute, ratio](double best, double second) { return best > ratio * second || best > absolute; });
}

MatchResult searchLimits(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const RegionRows& strips1,
                         const RegionRows& strips2, const RegionRows& boxes1, const RegionRows& boxes2,
                         const MatchLimits& limits, int length, int threads) {
  NearestTables tables(pts1.size(), pts2.size());
  limitedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, length, tables, threads);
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
                         const MatchLimits& limits, int length, int threads) {
  NearestTables tables(pts1.size(), pts2.size());
  limitedPairs(pts1, pts2, strips1, strips2, boxes1, boxes2, length, tables, threads);
  pruneByLimits(tables, limits.absolute, limits.ratio);
  return settleClaims(tables);
}

MatchResult searchEpipolarOneSided(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                                   int length, int threads) {
  // 0.7 x second > best, the one-sided test
  return oneSidedResult(nearestOf(pts1, pts2, length, EpipolarAdmit(pts1, pts2, F), threads));
}

MatchResult searchEpipolar(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, const double* F,
                           int length, int threads) {
  NearestTables tables = mutualTables(pts1, pts2, length, EpipolarAdmit(pts1, pts2, F), threads);
  tables.prune([](double best, double second) { return best > kEpipolarRatio * second; });
  return tables.keepMutual();
}

}  // namespace kestrel
