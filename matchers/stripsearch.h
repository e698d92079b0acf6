// stripsearch.h: the strip-constrained matcher.
//
// Conventions
//   - -S1 and -S2 name the strip files of image 1 and image 2 (see
//     regions.h). -RS1 and -RS2 name two more files that are read (setting
//     vlen) and not otherwise used.
//   - With -s, a pair of equal laplace is compared only when it passes the
//     strip test. A point loses its nearest candidate only when both hold:
//     best > kMatchRatio x second and best < kStripDistanceLimit; a pair is
//     kept when each point is the other's nearest.
//   - The default mode and -d use no strips.
#ifndef KESTREL_STRIPSEARCH_H
#define KESTREL_STRIPSEARCH_H

#include <iostream>
#include <vector>

#include "ipoint.h"
#include "search.h"

// Nearest distances at or above this are never dropped as ambiguous.
using kestrel::kStripDistanceLimit;

// --- processing ---
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                const std::vector<kestrel::Ipoint>& strips1,
                                const std::vector<kestrel::Ipoint>& strips2,
                                std::ostream& report = std::cout);   // report lines and "Matched n points."; the match list
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    std::ostream& report);   // the same on features and strip tables (matchStrips)

#endif
