// ipointfile.h: the interest point file, written by the detector and read by
// the detector (region files, "-p1") and by every matcher.
//
// File format: plain text. Line 1: D, the number of values per point after
// the five region values (VLength + 1 with the laplacian column, VLength
// without). Line 2: N, the number of points. Then one line per point:
//   x y a b c [laplace] d_0 ... d_(VLength-1)
// where a = c = 1 / (2.5 x scale)^2 and b = 0 (a circle of radius
// 2.5 x scale). Values are separated by single blanks, each line ends in a
// newline; reals in the default stream format (six significant digits).
// Example (one point at scale 2 with a 2-value descriptor):
//   3
//   1
//   10.5 20.25 0.04 0 0.04 1 0.6 0.8
//
// A region file (for "-p1") holds exactly five values per point (x y a b c);
// its line 1 is read as a real and not used.
//
// Conventions
//   - x is the column, y the row, in input-image pixels, origin top-left.
//   - Readers take numbers separated by any white space (line breaks carry no
//     meaning): reals as operator>> reads them, header values as unsigned,
//     laplace as int. The region values x y a b c are read in single
//     precision, and the scale is recovered from them in single precision:
//       t = sqrt((a - c)^2 + 4 b^2)   (sum in float, root in double, kept float)
//       l1 = (a + c + t) / 2, l2 = (a + c - t) / 2, r1 = 1/sqrt(l1),
//       r2 = 1/sqrt(l2), s = sqrt(r1 r2)   (all float);  scale = s / 2.5
//     A scale written by the writer comes back to within single precision.
//   - The descriptor length travels with the call: the writer takes it, the
//     point file reader hands back D (one more than the length read).
//   - Fields a reader does not fill keep the record's defaults (ipoint.h):
//     laplace and strength 0 for region files.
//   - Readers check before they trust: records are parsed into a vector that
//     grows with what the file really holds and replace the caller's vector
//     only when the whole file was read. The descriptor values of all
//     records go into one block (ipoint.h), which starts with room for what
//     the header announces but never more than the file's size can hold, and
//     grows with what the file really holds; the records get their slices
//     once every value was read. On any failure the caller's vector (and
//     vlen) stay as they were.
//   - Every form reads what operator>> reads: the text forms (string_view)
//     read as the stream forms would from a stream with the classic locale,
//     character for character, value for value (numtext.h). The path forms
//     scan the file's text in large chunks the same way; should the global
//     locale not be the classic one, they read through the stream instead.
//     The writer formats the file into a buffer that goes to the stream 64
//     KiB at a time when the stream has the classic locale and the default
//     format; into any other stream it writes number by number.
//   - Nothing is printed. On failure the stream and text forms hand back
//     the reason, which the path forms put after
//     "ERROR in loadIpoints(): file '<name>' " (points are counted from 1)
//     to make their one-line message:
//       "ends before its header is complete"
//       "has no readable number at header value <k>"
//       "gives 0 values per point; it needs at least 1"          (matchers)
//       "announces <n> points but holds <k>"
//       "ends inside point <k>"
//       "has no readable number at value <j> of point <k>"
//       "has a region that is no ellipse at point <k>"           (regions)
//       "has a region beyond 1e+06 pixels at point <k>"          (regions)
//     A file that cannot be opened gives
//       "ERROR in loadIpoints(): Couldn't open file '<name>'!"
//     (the writer too). A write that fails later gives
//       "ERROR in saveIpoints(): Couldn't write file '<name>'!"
//     and a point without a descriptor (when VLength > 0)
//       "ERROR in saveIpoints(): point <k> has no descriptor"
#ifndef KESTREL_IPOINTFILE_H
#define KESTREL_IPOINTFILE_H

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ipoint.h"

// Largest distance from the origin, and largest scale, of a region the
// detector accepts (in input-image pixels): beyond it the descriptor's pixel
// arithmetic would leave the int range.
constexpr double kRegionLimit = 1e6;

// --- writing ---
// threads: threads that format the text (1 or more); the bytes are the same
// for any count.
bool storeIpoints(const std::string& filename, const std::vector<kestrel::Ipoint>& ipts, int vectorLength, bool laplace,
                  std::string& error, int threads = 1);   // the file replaced only once complete
bool writeIpoints(std::ostream& out, const std::vector<kestrel::Ipoint>& ipts, int vectorLength, bool laplace,
                  std::string& error, int threads = 1);

// --- reading ---
bool loadRegionFile(const std::string& filename, std::vector<kestrel::Ipoint>& ipts, std::string& error);
bool loadPointFile(const std::string& filename, std::vector<kestrel::Ipoint>& ipts, unsigned int& length,
                   std::string& error);   // length = D
bool readRegions(std::istream& in, std::vector<kestrel::Ipoint>& ipts, std::string& error);
bool readRegions(std::string_view text, std::vector<kestrel::Ipoint>& ipts, std::string& error);
bool readIpoints(std::istream& in, std::vector<kestrel::Ipoint>& ipts, unsigned int& length, std::string& error);
bool readIpoints(std::string_view text, std::vector<kestrel::Ipoint>& ipts, unsigned int& length,
                 std::string& error);

// --- access ---
double regionScale(float a, float b, float c);   // scale of the region (a b; b c), as the readers compute it

#endif
