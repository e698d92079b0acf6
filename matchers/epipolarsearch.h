// epipolarsearch.h: the epipolar-guided matcher.
//
// Conventions
//   - F is a fundamental matrix of nine doubles, row-major (F[3k + j] is row
//     k, column j), relating image-1 points p~ = (x, y, 1) on its right to
//     image-2 points q~ = (x', y', 1) on its left: q~' F p~ = 0.
//   - The epipolar line of an image-1 point is l[k] = ((F[3k] x) + (F[3k+1] y))
//     + F[3k+2], computed once per point; the residual of an image-2 point
//     against it is ((l[0] x') + (l[1] y')) + l[2]. A candidate is admitted
//     when -kEpipolarBound <= residual <= kEpipolarBound (a NaN residual is
//     refused). The residual is not normalised.
//   - Without a matrix (no -F, or a file that could not be read) every
//     coefficient is 0, so every candidate is admitted.
//   - Fundamental matrix file: nine numbers separated by white space, read in
//     order as F[0] .. F[8]; anything after them is ignored. Example:
//       0 0 0
//       0 0 -1
//       0 1 0
//     (a pure horizontal translation: the residual is y - y').
//   - Default mode: the one-sided search among admitted candidates, best <
//     kMatchRatio x second. With -s: the mutual search among admitted
//     candidates, a point keeping its nearest when best <= kEpipolarRatio x
//     second, with the phase lines "Computing Initial Matches......",
//     "Killing ambigouus matches......" and "Pruning for symmetricity......"
//     on standard error. -d lists all distances, unconstrained.
#ifndef KESTREL_EPIPOLARSEARCH_H
#define KESTREL_EPIPOLARSEARCH_H

#include <iostream>
#include <string>
#include <vector>

#include "admission.h"
#include "ipoint.h"
#include <kestrel/match.h>

// The band, the mutual search's ratio and the matrix size (admission.h).
using kestrel::kEpipolarBound;
using kestrel::kEpipolarRatio;
using kestrel::kMatrixValues;

// --- construction ---
// Reads nine numbers into F. False, with a one-line message and F unchanged,
// when the file cannot be opened or holds fewer than nine numbers.
bool readFundamentalMatrix(std::string filename, double* F);

// --- processing ---
using kestrel::epipolarLine;         // line[0..2] of image-1 point p
using kestrel::withinEpipolarBand;   // residual of image-2 point q in the band
int findMatch(const kestrel::Ipoint& p, const std::vector<kestrel::Ipoint>& others,
              double* line);   // nearest admitted candidate with best < kMatchRatio x second, or -1
std::vector<int> findMatches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                             bool haveMatrix, double* F,
                             std::ostream& report = std::cout);   // matchEpipolarOneSided; lines and summary
std::vector<int> mutualSearches(const std::vector<kestrel::Ipoint>& pts1, const std::vector<kestrel::Ipoint>& pts2,
                                bool haveMatrix, double* F, std::ostream& report = std::cout,
                                std::ostream& messages = std::cerr);   // phase lines, matchEpipolar, report lines, "Matched n points."
// The same two on features.
std::vector<int> reportOneSidedSearch(const kestrel::Features& f1, const kestrel::Features& f2, const double* F,
                                      std::ostream& report);
std::vector<int> reportMutualSearch(const kestrel::Features& f1, const kestrel::Features& f2, const double* F,
                                    std::ostream& report, std::ostream& messages);

#endif
