// numtext.cpp: the stream's number texts, written and read without a stream.
//
// Writing rests on std::to_chars in general form with precision 6, which is
// specified as printf's %.6g, the conversion behind operator<<. Reading
// rests on std::from_chars, whose value is the correctly rounded one, as
// that of strtod (strtof), the conversion behind operator>>; a front end
// decides which characters the stream takes and what it does where the
// value is out of the type's range.
//
// Each direction first tries one short path for the forms the interest
// point files are made of, and leaves every other value or text to the
// standard function (see numtext.h for what each short path takes).
#include "numtext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace kestrel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Powers of ten, each exactly a double (up to 10^22).
constexpr int kExactDoublePower = 22;
constexpr double kDoublePowers[kExactDoublePower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// --- writing ---

constexpr int kSignificantDigits = 6;   // the stream's default precision
constexpr std::uint64_t kDigitsFloor = 100000;     // 10^(kSignificantDigits - 1)
constexpr std::uint64_t kDigitsCeiling = 1000000;  // 10^kSignificantDigits
// %g writes the fixed form for decimal exponents from -4 to precision - 1.
constexpr int kLowestFixedExponent = -4;
constexpr int kHighestFixedExponent = kSignificantDigits - 1;
// 10^e (the nearest double) for e from kLowestFixedExponent to kHighestFixedExponent.
constexpr double kDecades[kHighestFixedExponent - kLowestFixedExponent + 1] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0,
                                                                               1e1,  1e2,  1e3,  1e4,  1e5};
// The scaled magnitude lies below 2^20, where a product's rounding error is
// at most 2^-34; a fraction this close to a half is left to to_chars.
constexpr double kHalfMargin = 1.0 / (1 << 28);

// The nearest integer to magnitude x 10^k (0 <= k <= 9, a product below
// 2^20), or 0 where the correctly rounded product lies too close to a half
// to tell on which side the exact one lies.
std::uint64_t nearestScaled(double magnitude, int k) {
  const double y = magnitude * kDoublePowers[k];
  const std::uint64_t whole = static_cast<std::uint64_t>(y);   // floor: y is positive
  const double fraction = y - static_cast<double>(whole);     // exact
  if (std::fabs(fraction - 0.5) <= kHalfMargin) return 0;
  return whole + (fraction > 0.5 ? 1 : 0);
}

// --- reading ---

// The most decimal digits a 64-bit integer always holds.
constexpr int kMantissaDigits = 19;
// An exponent's digits stop counting here, far beyond every type's range.
constexpr long kExponentCap = 100000000;

// Integers and powers of ten each type holds exactly.
template <class Real>
struct ExactRange;
template <>
struct ExactRange<double> {
  static constexpr std::uint64_t kMantissa = std::uint64_t(1) << 53;
  static constexpr int kPower = kExactDoublePower;
  static double power(int k) { return kDoublePowers[k]; }
};
template <>
struct ExactRange<float> {
  static constexpr std::uint64_t kMantissa = std::uint64_t(1) << 24;
  static constexpr int kPower = 10;
  static constexpr float kPowers[kPower + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  static float power(int k) { return kPowers[k]; }
};

// What the stream takes of a real, and what those characters say. It takes
// an optional sign; digits with at most one decimal point among them; once
// a digit was seen, 'e' or 'E' directly followed by an optional sign; then
// digits only. It stops at the first character that does not fit.
struct RealText {
  const char* end = nullptr;
  bool complete = false;   // strtod takes all: a mantissa digit, and exponent digits after an 'e'
  bool negative = false;
  bool large = false;      // the magnitude is 1 or more (where it is not 0)
};

RealText takeReal(const char* p, const char* last) {
  RealText t;
  if (p != last && (*p == '+' || *p == '-')) {
    t.negative = *p == '-';
    ++p;
  }
  // lead: the decimal exponent of the first digit other than 0, as far as
  // the mantissa says.
  long lead = 0;
  bool nonzero = false;
  bool digit = false;
  for (; p != last && isDigit(*p); ++p) {
    digit = true;
    if (nonzero) {
      ++lead;
    } else if (*p != '0') {
      nonzero = true;
    }
  }
  if (p != last && *p == '.') {
    for (++p; p != last && isDigit(*p); ++p) {
      digit = true;
      if (!nonzero) {
        --lead;
        nonzero = *p != '0';
      }
    }
  }
  t.complete = digit;
  long exponent = 0;
  if (digit && p != last && (*p == 'e' || *p == 'E')) {
    t.complete = false;   // until an exponent digit comes
    if (++p != last) {
      const bool negativeExponent = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p != last && isDigit(*p); ++p) {
        t.complete = true;
        if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
      }
      if (negativeExponent) exponent = -exponent;
    }
  }
  t.end = p;
  t.large = lead + exponent >= 0;
  return t;
}

// Digits are read eight at a time where eight characters remain: as one
// little-endian word, the first character in the lowest byte.
constexpr int kWordChars = 8;
constexpr std::uint64_t kWordPowers[kWordChars + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of eight bytes 0..9 as an eight-digit decimal number, the lowest
// byte its first digit: pairs, then fours, then the eight combined.
std::uint64_t eightDigitsValue(std::uint64_t bytes) {
  bytes = bytes * 10 + (bytes >> 8);   // 10 a + b in the lower byte of each pair
  const std::uint64_t high = (bytes & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32));
  const std::uint64_t low = ((bytes >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32));
  return (high + low) >> 32;
}

// The digits from p on, appended to value (which wraps beyond 19 digits);
// returns their end.
const char* takeDigits(const char* p, const char* last, std::uint64_t& value) {
  while (last - p >= kWordChars) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    // Byte by byte, character - '0'; a byte is a digit where that is 0..9.
    // Borrows and carries pass only from a byte to the next one, so the
    // bytes up to the first that is no digit come out right.
    const std::uint64_t bytes = word - 0x3030303030303030ULL;
    const std::uint64_t noDigit = (bytes | (bytes + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
    const int run = noDigit == 0 ? kWordChars : __builtin_ctzll(noDigit) / 8;
    if (run > 0) {
      // The run's bytes moved to the top, zeros (leading zeros) below them.
      const std::uint64_t digits = run == kWordChars ? bytes : bytes << (8 * (kWordChars - run));
      value = value * kWordPowers[run] + eightDigitsValue(digits);
    }
    p += run;
    if (run < kWordChars) return p;
  }
  for (; p != last && isDigit(*p); ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

// The short path of reading; see scanShortReal.
template <class Real>
const char* scanShort(const char* first, const char* last, Real& value) {
  using Range = ExactRange<Real>;
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '+' || *p == '-')) ++p;
  // The digits accumulate into mantissa (which wraps beyond
  // kMantissaDigits of them: such a text goes the general way).
  std::uint64_t mantissa = 0;
  const char* digits = p;
  p = takeDigits(p, last, mantissa);
  long count = p - digits;
  long fraction = 0;
  if (p != last && *p == '.') {
    digits = ++p;
    p = takeDigits(p, last, mantissa);
    fraction = p - digits;
    count += fraction;
  }
  if (count == 0 || count > kMantissaDigits || mantissa > Range::kMantissa || fraction > Range::kPower ||
      (p != last && (*p == 'e' || *p == 'E')))
    return nullptr;
  const Real r = static_cast<Real>(mantissa) / Range::power(static_cast<int>(fraction));
  value = negative ? -r : r;
  return p;
}

template <class Real>
Scanned scanRealInGeneral(const char* first, const char* last, Real& value) {
  const RealText t = takeReal(first, last);
  if (!t.complete) {
    value = 0;
    return {t.end, false};
  }
  // from_chars takes no plus sign; it takes all the characters the stream
  // took, and tells a value beyond the type's range (where strtod gives
  // infinity or zero) by result_out_of_range.
  const char* from = *first == '+' ? first + 1 : first;
  Real r = 0;
  if (std::from_chars(from, t.end, r).ec == std::errc()) {
    value = r;
    return {t.end, true};
  }
  if (t.large) {
    value = t.negative ? -std::numeric_limits<Real>::max() : std::numeric_limits<Real>::max();
    return {t.end, false};
  }
  value = t.negative ? -Real(0) : Real(0);
  return {t.end, true};
}

template <class Real>
Scanned scanReal(const char* first, const char* last, Real& value) {
  const char* end = scanShort(first, last, value);
  if (end) return {end, true};
  return scanRealInGeneral(first, last, value);
}

// Up to count reals after white space; see scanNumbers.
template <class Real>
std::size_t scanReals(const char*& next, const char* last, Real* out, std::size_t count) {
  std::size_t taken = 0;
  const char* p = next;
  while (taken < count) {
    p = skipSpace(p, last);
    if (p == last) break;
    Real value = 0;
    const Scanned scanned = scanReal(p, last, value);
    if (!scanned.number || scanned.next == last) break;
    out[taken++] = value;
    p = next = scanned.next;
  }
  return taken;
}

// The optional sign of an integer: whether it is a minus; p moves past it.
bool takeSign(const char*& p, const char* last) {
  if (p == last || (*p != '+' && *p != '-')) return false;
  return *p++ == '-';
}

// What the decimal digits of an integer say.
enum class Digits { None, Fit, Beyond };

// The decimal digits from p on, into magnitude; p moves past them all, also
// when their value exceeds max.
template <class Unsigned>
Digits takeMagnitude(const char*& p, const char* last, Unsigned max, Unsigned& magnitude) {
  magnitude = 0;
  if (p == last || !isDigit(*p)) return Digits::None;
  const std::from_chars_result result = std::from_chars(p, last, magnitude);
  p = result.ptr;
  return result.ec == std::errc() && magnitude <= max ? Digits::Fit : Digits::Beyond;
}

}  // namespace

// --- writing ---

char* formatShortReal(char* out, double value) {
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  // exponent: the decimal exponent of magnitude, but the decades' bounds
  // are not exact: at the edge of a decade, the digits tell.
  if (!(magnitude >= kDecades[0] && magnitude < kDoublePowers[kHighestFixedExponent + 1])) return nullptr;
  int exponent = kHighestFixedExponent;
  while (magnitude < kDecades[exponent - kLowestFixedExponent]) --exponent;
  std::uint64_t digits = nearestScaled(magnitude, kHighestFixedExponent - exponent);
  if (digits >= kDigitsCeiling) {
    // Rounds up to the next decade.
    if (++exponent > kHighestFixedExponent) return nullptr;
    digits = nearestScaled(magnitude, kHighestFixedExponent - exponent);
  }
  if (digits < kDigitsFloor || digits >= kDigitsCeiling) return nullptr;   // also 0: too close to a half

  char text[kSignificantDigits];
  for (int k = kSignificantDigits - 1; k >= 0; --k) {
    text[k] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int used = kSignificantDigits;   // up to the last digit other than 0
  while (text[used - 1] == '0') --used;

  if (negative) *out++ = '-';
  if (exponent >= 0) {
    const int whole = exponent + 1;
    for (int k = 0; k < whole; ++k) *out++ = text[k];
    if (used > whole) {
      *out++ = '.';
      for (int k = whole; k < used; ++k) *out++ = text[k];
    }
    return out;
  }
  *out++ = '0';
  *out++ = '.';
  for (int k = exponent + 1; k < 0; ++k) *out++ = '0';
  for (int k = 0; k < used; ++k) *out++ = text[k];
  return out;
}

char* formatReal(char* out, double value) {
  char* end = formatShortReal(out, value);
  if (end) return end;
  return std::to_chars(out, out + kNumberChars, value, std::chars_format::general, kSignificantDigits).ptr;
}

char* formatSpacedReals(char* out, const double* values, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    *out++ = ' ';
    out = formatReal(out, values[k]);
  }
  return out;
}

char* formatInteger(char* out, long long value) { return std::to_chars(out, out + kNumberChars, value).ptr; }

char* formatInteger(char* out, unsigned long long value) {
  return std::to_chars(out, out + kNumberChars, value).ptr;
}

// --- reading ---

const char* scanShortReal(const char* first, const char* last, double& value) { return scanShort(first, last, value); }
const char* scanShortReal(const char* first, const char* last, float& value) { return scanShort(first, last, value); }

Scanned scanNumber(const char* first, const char* last, double& value) { return scanReal(first, last, value); }

Scanned scanNumber(const char* first, const char* last, float& value) { return scanReal(first, last, value); }

Scanned scanNumber(const char* first, const char* last, long& value) {
  using Unsigned = unsigned long;
  const char* p = first;
  const bool negative = takeSign(p, last);
  const Unsigned max = Unsigned(std::numeric_limits<long>::max()) + (negative ? 1 : 0);
  Unsigned magnitude = 0;
  switch (takeMagnitude(p, last, max, magnitude)) {
    case Digits::None:
      value = 0;
      return {p, false};
    case Digits::Beyond:
      value = negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
      return {p, false};
    case Digits::Fit:
      break;
  }
  value = static_cast<long>(negative ? -magnitude : magnitude);
  return {p, true};
}

Scanned scanNumber(const char* first, const char* last, int& value) {
  long wide = 0;
  Scanned s = scanNumber(first, last, wide);
  if (wide < std::numeric_limits<int>::min()) {
    value = std::numeric_limits<int>::min();
    s.number = false;
  } else if (wide > std::numeric_limits<int>::max()) {
    value = std::numeric_limits<int>::max();
    s.number = false;
  } else {
    value = static_cast<int>(wide);
  }
  return s;
}

Scanned scanNumber(const char* first, const char* last, unsigned int& value) {
  const char* p = first;
  const bool negative = takeSign(p, last);
  unsigned int magnitude = 0;
  switch (takeMagnitude(p, last, std::numeric_limits<unsigned int>::max(), magnitude)) {
    case Digits::None:
      value = 0;
      return {p, false};
    case Digits::Beyond:
      value = std::numeric_limits<unsigned int>::max();
      return {p, false};
    case Digits::Fit:
      break;
  }
  value = negative ? -magnitude : magnitude;   // a minus sign wraps, as in the stream
  return {p, true};
}

std::size_t scanNumbers(const char*& next, const char* last, double* out, std::size_t count) {
  return scanReals(next, last, out, count);
}

std::size_t scanNumbers(const char*& next, const char* last, float* out, std::size_t count) {
  return scanReals(next, last, out, count);
}

}  // namespace kestrel
