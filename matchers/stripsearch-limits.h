// stripsearch-limits.h: the limited strip matcher.
//
// Conventions
//   - -S1 and -S2 name the strip files, -RS1 and -RS2 the box files of image
//     1 and image 2 (see regions.h); -abs sets the absolute limit (default
//     kDefaultAbsoluteLimit) and -ratio the ratio limit (default
//     kDefaultRatioLimit), each the leading number of its value, 0.0 when
//     there is none.
//   - With -s, a pair of equal laplace is compared only when it passes the box
//     test and then the strip test, by the bounded distance. A point loses its
//     nearest candidate when best > ratio x second or best > absolute; a pair
//     is kept when each point is the other's nearest.
//   - The default mode and -d use neither the regions nor the limits.
#ifndef KESTREL_STRIPSEARCH_LIMITS_H
#define KESTREL_STRIPSEARCH_LIMITS_H

#include <iostream>
#include <vector>

#include "ipoint.h"
#include <kestrel/match.h>

// --- processing ---
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                const std::vector<kestrel::Ipoint>& strips1,
                                const std::vector<kestrel::Ipoint>& strips2,
                                const std::vector<kestrel::Ipoint>& boxes1, const std::vector<kestrel::Ipoint>& boxes2,
                                double absolute, double ratio,
                                std::ostream& report = std::cout);   // report lines and "Matched n points."; the match list
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    double absolute, double ratio,
                                    std::ostream& report);   // the same on features and region tables (matchLimits)

#endif
