// kestrel/point_file.h: the interest point file, and region files.
//
// File format: plain text. Line 1: D, the values per point after the five
// region values (length + 1 with the laplace column, length without). Line 2:
// N, the number of points. Then a line per point:
//   x y a b c [laplace] d_0 ... d_(length-1)
// with a = c = 1 / (2.5 x scale)^2 and b = 0 (a circle of radius
// 2.5 x scale); values separated by single blanks; reals with six
// significant digits as C++ streams write them by default. Example:
//   3
//   1
//   10.5 20.25 0.04 0 0.04 1 0.6 0.8
// A region file holds five values per point (x y a b c, any ellipse); its
// line 1 is read and not used.
//
// Conventions
//   - Reading takes numbers separated by any white space. A point file is
//     read with the laplace column: its points get D - 1 descriptor values.
//   - Region values are read in single precision, and a region's scale is
//     computed from a, b, c in single precision: scale = sqrt(r1 r2) / 2.5
//     with r1, r2 the ellipse's radii (regionScale).
//   - Readers check before they trust and leave the output as it was on any
//     failure. Failure messages are the programs' lines, e.g.
//     "ERROR in loadIpoints(): file 'a.kestrel' ends inside point 3".
//   - The writer replaces the file only once it is complete.
#ifndef KESTREL_PUBLIC_POINT_FILE_H
#define KESTREL_PUBLIC_POINT_FILE_H

#include <ostream>
#include <string>
#include <vector>

#include "features.h"
#include "status.h"

namespace kestrel {

// --- writing ---
// threads: threads that format the text (0: one per processor the process
// may run on; negative counts are refused); the bytes are the same for any.
Status writePointFile(const std::string& path, const Features& features, bool laplace = true, int threads = 0);
Status writePoints(std::ostream& out, const Features& features, bool laplace = true, int threads = 0);

// --- reading ---
Status readPointFile(const std::string& path, Features& features);             // length = D - 1
Status readRegionFile(const std::string& path, std::vector<Keypoint>& points);  // x, y, scale of each region

// --- regions ---
double regionScale(float a, float b, float c);   // the scale of the ellipse (a b; b c), as the reader computes it
Keypoint regionKeypoint(double x, double y, double a, double b, double c);   // as the reader makes it (values through float)

}  // namespace kestrel

#endif
