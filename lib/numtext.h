// numtext.h: numbers as text, exactly as the standard streams write and read
// them in the classic locale, without going through a stream.
//
// Writing
//   - formatReal gives the text of operator<< for a double with the default
//     format and precision (six significant digits, the shorter of fixed and
//     exponent form as C's %g chooses, no trailing zeros; "-0", "inf",
//     "-inf", "nan", "-nan" as the stream writes them).
//   - formatInteger gives the decimal text of operator<< for an integer.
//   Each needs room for kNumberChars characters at out, adds no terminator
//   and returns the end of its text.
//
// Reading
//   - The scanners take the characters that formatted extraction
//     (operator>>) would take for their type, starting at first (no white
//     space is skipped: use skipSpace first), and convert them as it does:
//       reals:    an optional sign, digits with at most one decimal point, and
//                 an exponent ("e" or "E", an optional sign, digits) once a
//                 digit was seen; the value is that of strtod (strtof for
//                 float) in the C locale, which must take all of those
//                 characters ("1e" or "." is no number). A value beyond the
//                 type's range is no number (the value becomes the largest
//                 finite one of its sign); an underflow gives the rounded
//                 tiny value or zero. "inf", "nan" and hexadecimal forms are
//                 no numbers.
//       integers: an optional sign and decimal digits. int is read as long,
//                 then must lie in int's range (otherwise the nearest bound);
//                 unsigned takes a minus sign by wrapping; a value beyond the
//                 type's range is no number (the value becomes the bound).
//                 Without a digit the value is 0 and it is no number.
//   - Scanned::next is where extraction stops (the first character it did
//     not take), also when it found no number.
//   - skipSpace passes over what the classic locale counts as white space:
//     blank, tab, newline, vertical tab, form feed, carriage return.
//
// Short paths
//   Writing and reading each first try a short path for the forms most
//   numbers of a point file have, and leave everything else to the standard
//   conversions (std::to_chars, std::from_chars). They are declared here for
//   their tests, which hold them against the standard conversions; each
//   gives exactly the text or value formatReal or scanNumber gives, or null
//   where it does not take the value or text.
//   - formatShortReal: the fixed form, 1e-4 <= |value| < 1e6 (exponents -4
//     to 5), where one correctly rounded product tells the six digits.
//   - scanShortReal: an optional sign, decimal digits with at most one point
//     among them and no exponent after them, whose digits (at most 19) form
//     an integer the type holds exactly (up to 2^53 for double, 2^24 for
//     float) with at most as many after the point as the type holds 10^n
//     exactly (22, 10): one correctly rounded division gives the value.
#ifndef KESTREL_NUMTEXT_H
#define KESTREL_NUMTEXT_H

#include <cstddef>

namespace kestrel {

// Longest text formatReal or formatInteger writes ("-2.22507e-308" is 13).
constexpr int kNumberChars = 32;

// --- writing ---
char* formatReal(char* out, double value);
// Each value after one space, as formatReal writes it (the columns of a row
// of a point file); needs room for count (kNumberChars + 1) characters.
char* formatSpacedReals(char* out, const double* values, std::size_t count);
char* formatInteger(char* out, long long value);
char* formatInteger(char* out, unsigned long long value);
char* formatShortReal(char* out, double value);

// --- reading ---
struct Scanned {
  const char* next;   // first character not taken
  bool number;        // false: the stream would have failed here
};

inline bool isStreamSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline const char* skipSpace(const char* first, const char* last) {
  while (first != last && isStreamSpace(*first)) ++first;
  return first;
}
Scanned scanNumber(const char* first, const char* last, double& value);
Scanned scanNumber(const char* first, const char* last, float& value);
Scanned scanNumber(const char* first, const char* last, int& value);
Scanned scanNumber(const char* first, const char* last, unsigned int& value);
Scanned scanNumber(const char* first, const char* last, long& value);
const char* scanShortReal(const char* first, const char* last, double& value);
const char* scanShortReal(const char* first, const char* last, float& value);
// Up to count reals (doubles or floats), each after white space, as
// skipSpace and scanNumber take them, into out; stops before one that is no
// number or that reaches last (the text may go on beyond it). next moves to
// the end of the last one taken; the number taken is returned. Nothing is
// written past what was taken.
std::size_t scanNumbers(const char*& next, const char* last, double* out, std::size_t count);
std::size_t scanNumbers(const char*& next, const char* last, float* out, std::size_t count);

}  // namespace kestrel

#endif
