// point_io.h: the programs' own point file calls: the process-wide
// descriptor lengths and the forms that print.
//
// Conventions
//   - VLength: the descriptor length of the detector program's run.
//   - vlen: the header value D of the interest point file a matcher read
//     last; every descriptor distance of the run covers vlen - 1 values.
//   - saveIpoints writes VLength descriptor values per point; loadIpoints
//     (points) sets vlen. Failures print their one line (ipointfile.h) on
//     standard error; "verbose" reports go to standard output:
//       "<n> interest points found"      after saveIpoints
//       "read in <n> interest points."   after loadIpoints of a region file
#ifndef KESTREL_POINT_IO_H
#define KESTREL_POINT_IO_H

#include <string>
#include <vector>

#include "ipoint.h"

extern int VLength;
extern unsigned int vlen;

bool saveIpoints(std::string filename, const std::vector<kestrel::Ipoint>& ipts, bool verbose, bool laplace);
bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts, bool verbose);  // region file
bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts);                // sets vlen

#endif
