// angles.h: the angles of many directions at once, bit for bit the C
// library's atan2.
//
// Conventions
//   - A direction is a pair (x, y) of doubles; its angle is
//     std::atan2(y, x), in radians, in [-pi, pi]: 0 along +x, growing
//     towards +y. Every angle written is the very double the library's
//     atan2 returns for that pair, whatever the pair (zeros of either sign,
//     infinities, NaN) and whichever code below computes it.
//   - On processors with 256-bit vectors and fused multiply-add, four
//     angles are computed at a time (eight on 512-bit units, the same
//     operations in each lane) to about 2^-60 of their value: the
//     ratio q = min(|x|, |y|) / max(|x|, |y|) in two doubles, then
//     atan(q) = atan(c) + atan((q - c) / (1 + q c)) with c the multiple of
//     1/64 nearest q (atan(c) from a table of two doubles each, made by
//     scripts/atan_table.py) and a short odd series for the second term,
//     and last the octant's multiple of pi/2, added in two doubles. The
//     double nearest that value is kept when the value lies at least 0.1
//     of a unit in the last place from both rounding midpoints around it:
//     then every double within 0.6 of a unit of the true angle is that
//     double, and the library's atan2 is within 0.6 of a unit (its stated
//     bound is about 0.524 units, from random sampling; 40 million random
//     directions here showed at most 0.523). Every other direction goes to
//     the library's atan2 itself: about one in five, and every pair with a
//     zero, a NaN or an infinity, a ratio below 2^-30, a magnitude outside
//     2^-500 .. 2^500, or an angle that is a power of two.
//   - Elsewhere every angle is the library's atan2, one call each.
#ifndef KESTREL_ANGLES_H
#define KESTREL_ANGLES_H

#include <cstddef>

namespace kestrel {

// --- processing ---
// angles[k] = std::atan2(y[k], x[k]) for k < n; returns how many of them the
// library's atan2 computed (n where vectors are not used).
std::size_t directionAngles(const double* x, const double* y, std::size_t n, double* angles);

// --- access ---
bool fastAnglesAvailable();   // whether directionAngles computes angles four (or eight) at a time here

}  // namespace kestrel

#endif
