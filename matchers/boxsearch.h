// boxsearch.h: the box-constrained matcher.
//
// Conventions
//   - -S1 and -S2 name the box files of image 1 and image 2 (see regions.h);
//     they are read like point files and set vlen as they are read.
//   - With -s, a pair of equal laplace is compared only when it passes the
//     box test; the mutual search is otherwise that of mutualsearch: a point
//     keeps its nearest candidate when best <= kMatchRatio x second, and a
//     pair is kept when each point is the other's nearest.
//   - The default mode and -d use no boxes.
#ifndef KESTREL_BOXSEARCH_H
#define KESTREL_BOXSEARCH_H

#include <iostream>
#include <vector>

#include "ipoint.h"
#include <kestrel/match.h>

// --- processing ---
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                const std::vector<kestrel::Ipoint>& boxes1, const std::vector<kestrel::Ipoint>& boxes2,
                                std::ostream& report = std::cout);   // report lines and "Matched n points."; the match list
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    std::ostream& report);   // the same on features and box tables (matchBoxes)

#endif
