// coversearch.h: the occlusion-aware matcher.
//
// Conventions
//   - Options, defaults, usage, region tests, bounded distance and pruning are
//     those of stripsearch-limits (see stripsearch-limits.h and regions.h).
//   - After pruning, each point claims its nearest candidate. Of several
//     claimants of one point the one with the smallest nearest distance holds
//     the claim (the lower index on equal distances). Claims are then accepted
//     from either side (resolveClaims), so a point whose own candidate was
//     dropped can still be matched by the other side's claim; a point may be
//     reported twice, and the match list holds its last partner.
//   - Report line: " Matched feature " i " in image 1 with feature " j
//     " in image 2 " ratio " Ratio", the ratio being second / best of the
//     claiming point; the last line is "Matched " count " points.", count
//     counting lines.
//   - Messages on standard error: "size ipts1 = " n1 and "size ipts2 = " n2 at
//     the start of the mutual search; "Use printAllDistances" before -d and
//     "Use findMatches" before the default mode.
#ifndef KESTREL_COVERSEARCH_H
#define KESTREL_COVERSEARCH_H

#include <iostream>
#include <vector>

#include "ipoint.h"
#include "matching.h"

// --- processing ---
std::vector<int> resolveClaims(const NearestTables& tables,
                               std::ostream& report = std::cout);   // settleClaims (search.h) and its report lines; the match list
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                const std::vector<kestrel::Ipoint>& strips1,
                                const std::vector<kestrel::Ipoint>& strips2,
                                const std::vector<kestrel::Ipoint>& boxes1, const std::vector<kestrel::Ipoint>& boxes2,
                                double absolute, double ratio, std::ostream& report = std::cout,
                                std::ostream& messages = std::cerr);   // the size messages, matchClaims, its report lines
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2,
                                    const kestrel::RegionRows& strips1, const kestrel::RegionRows& strips2,
                                    const kestrel::RegionRows& boxes1, const kestrel::RegionRows& boxes2,
                                    double absolute, double ratio, std::ostream& report,
                                    std::ostream& messages);   // the same on features and region tables

#endif
