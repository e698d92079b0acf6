// The library's threads: the thread count a call runs with, the chunks work
// is split into, and the matching searches giving with every thread count
// what one thread gives, on point sets full of ties.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <kestrel/match.h>

#include "threads.h"

namespace {

TEST(Threads, CountsAndChunks) {
  EXPECT_GE(kestrel::availableProcessors(), 1);
  EXPECT_EQ(kestrel::threadsFor(0), kestrel::availableProcessors());
  EXPECT_EQ(kestrel::threadsFor(3), 3);
  EXPECT_EQ(kestrel::threadsFor(1 << 30), kestrel::kThreadLimit);
  // Chunks cover the items once, in order, none empty.
  for (std::size_t items : {0u, 1u, 31u, 32u, 1000u, 1001u})
    for (int threads : {1, 2, 7}) {
      const kestrel::Chunks chunks = kestrel::chunksFor(items, threads, 4, 32);
      std::size_t next = 0;
      for (std::size_t c = 0; c < chunks.count(); ++c) {
        EXPECT_EQ(chunks.begin(c), next);
        EXPECT_GT(chunks.end(c), chunks.begin(c));
        next = chunks.end(c);
      }
      EXPECT_EQ(next, items) << items << " items, " << threads << " threads";
    }
}

// Points on a coarse grid with descriptors of few distinct values, so that
// distances tie often (equal nearest and second-nearest distances, equal
// distances of several candidates) and some descriptors repeat; some
// image-1 values are infinite or so large that their distances overflow to
// inf. Laplace +-1.
kestrel::Features pointSet(int count, unsigned seed, bool extremes) {
  kestrel::Features f;
  f.length = 4;
  unsigned state = seed;
  const auto next = [&state](unsigned range) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % range;
  };
  for (int k = 0; k < count; ++k) {
    kestrel::Keypoint p;
    p.x = next(60);
    p.y = next(12);
    p.scale = 2;
    p.laplace = next(2) ? 1 : -1;
    f.keypoints.push_back(p);
    for (int v = 0; v < f.length; ++v) f.descriptors.push_back(0.125 * next(6));
  }
  if (extremes) {
    f.descriptors[5] = std::numeric_limits<double>::infinity();
    f.descriptors[9] = 1e200;
    f.descriptors[4 * 17] = -std::numeric_limits<double>::infinity();
  }
  return f;
}

// Rows of region values for each point: a box of +-20 px around it, and a
// strip along the x axis from 15 px before it, 30 long, 3 wide either side.
std::vector<double> boxesOf(const kestrel::Features& f) {
  std::vector<double> rows;
  for (const kestrel::Keypoint& p : f.keypoints) rows.insert(rows.end(), {p.x - 20, p.x + 20, p.y - 20, p.y + 20});
  return rows;
}
std::vector<double> stripsOf(const kestrel::Features& f) {
  std::vector<double> rows;
  for (const kestrel::Keypoint& p : f.keypoints) rows.insert(rows.end(), {1, 0, 0, 1, p.x - 15, p.y, 30, 3});
  return rows;
}

std::string text(const kestrel::MatchResult& r) {
  std::string out;
  for (int m : r.partner) out += std::to_string(m) + " ";
  out += "|";
  for (const kestrel::Match& m : r.pairs)
    out += " " + std::to_string(m.index1) + "," + std::to_string(m.index2) + "," + std::to_string(m.ratio);
  return out;
}

TEST(Threads, EverySearchGivesWithEveryThreadCountWhatOneThreadGives) {
  const kestrel::Features f1 = pointSet(600, 7, true);
  const kestrel::Features f2 = pointSet(500, 11, false);
  const double F[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};   // same row
  const kestrel::MatchLimits limits{0.5, 0.9};
  struct Search {
    const char* name;
    kestrel::Status (*run)(const kestrel::Features&, const kestrel::Features&, const kestrel::RegionRows*,
                           const double*, const kestrel::MatchLimits&, kestrel::MatchResult&,
                           const kestrel::MatchOptions&);
  };
  using kestrel::RegionRows;
  const std::vector<Search> searches = {
      {"one-sided", [](auto& a, auto& b, const RegionRows*, const double*, auto&, auto& r, auto& o) {
         return kestrel::matchOneSided(a, b, r, o);
       }},
      {"mutual", [](auto& a, auto& b, const RegionRows*, const double*, auto&, auto& r, auto& o) {
         return kestrel::matchMutual(a, b, r, o);
       }},
      {"boxes", [](auto& a, auto& b, const RegionRows* g, const double*, auto&, auto& r, auto& o) {
         return kestrel::matchBoxes(a, b, g[0], g[1], r, o);
       }},
      {"strips", [](auto& a, auto& b, const RegionRows* g, const double*, auto&, auto& r, auto& o) {
         return kestrel::matchStrips(a, b, g[2], g[3], r, o);
       }},
      {"limits", [](auto& a, auto& b, const RegionRows* g, const double*, auto& l, auto& r, auto& o) {
         return kestrel::matchLimits(a, b, g[2], g[3], g[0], g[1], l, r, o);
       }},
      {"claims", [](auto& a, auto& b, const RegionRows* g, const double*, auto& l, auto& r, auto& o) {
         return kestrel::matchClaims(a, b, g[2], g[3], g[0], g[1], l, r, o);
       }},
      {"epipolar one-sided", [](auto& a, auto& b, const RegionRows*, const double* m, auto&, auto& r, auto& o) {
         return kestrel::matchEpipolarOneSided(a, b, *reinterpret_cast<const double(*)[9]>(m), r, o);
       }},
      {"epipolar", [](auto& a, auto& b, const RegionRows*, const double* m, auto&, auto& r, auto& o) {
         return kestrel::matchEpipolar(a, b, *reinterpret_cast<const double(*)[9]>(m), r, o);
       }},
  };
  for (const Search& search : searches) {
    SCOPED_TRACE(search.name);
    // Both ways round: the extreme values on the image-1 side, then on the image-2 side.
    for (const auto& [a, b] : {std::pair(&f1, &f2), std::pair(&f2, &f1)}) {
      const std::vector<double> boxes1 = boxesOf(*a), boxes2 = boxesOf(*b);
      const std::vector<double> strips1 = stripsOf(*a), strips2 = stripsOf(*b);
      const RegionRows regions[4] = {{boxes1.data(), a->size(), 4}, {boxes2.data(), b->size(), 4},
                                     {strips1.data(), a->size(), 8}, {strips2.data(), b->size(), 8}};
      std::string single;
      for (int threads = 1; threads <= 7; ++threads) {
        SCOPED_TRACE(threads);
        kestrel::MatchOptions options;
        options.threads = threads;
        kestrel::MatchResult result;
        ASSERT_TRUE(search.run(*a, *b, regions, F, limits, result, options).ok());
        if (threads == 1) {
          single = text(result);
          EXPECT_FALSE(result.pairs.empty());
        } else {
          EXPECT_EQ(text(result), single);
        }
      }
    }
  }
  kestrel::MatchOptions negative;
  negative.threads = -1;
  kestrel::MatchResult result;
  EXPECT_EQ(kestrel::matchMutual(f1, f2, result, negative).message(),
            "thread count -1 is unusable: it must be 0 (all processors) or more");
}

}  // namespace
