// ipointfile.h: the interest point file, written by the detector and read by
// the detector (region files, "-p1") and by every matcher.
//
// File format: plain text. Line 1: D, the number of values per point after
// the five region values (VLength + 1 with the laplacian column, VLength
// without). Line 2: N, the number of points. Then one line per point:
//   x y a b c [laplace] d_0 ... d_(VLength-1)
// where a = c = 1 / (2.5 x scale)^2 and b = 0 (a circle of radius
// 2.5 x scale). Reals in the default stream format (six significant digits).
// Example (one point at scale 2 with a 2-value descriptor):
//   3
//   1
//   10.5 20.25 0.04 0 0.04 1 0.6 0.8
//
// A region file (for "-p1") holds exactly five values per point (x y a b c);
// its line 1 is read and not used.
//
// Conventions
//   - VLength: descriptor length of the detector program, set once by it.
//   - vlen: the D of the interest point file read last by a matcher; every
//     descriptor distance runs over vlen - 1 values.
//   - The path forms write a one-line message to standard error on failure
//     and return false, leaving the vector (and vlen) as they were.
#ifndef KESTREL_IPOINTFILE_H
#define KESTREL_IPOINTFILE_H

#include <string>
#include <vector>

#include "ipoint.h"

extern int VLength;
extern unsigned int vlen;

// --- writing ---
bool saveIpoints(std::string filename, const std::vector<kestrel::Ipoint>& ipts, bool verbose, bool laplace);

// --- reading ---
bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts, bool verbose);  // region file
bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts);                // sets vlen

#endif
