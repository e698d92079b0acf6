// numtext.cpp: the stream's number texts, written and read without a stream.
//
// Both directions take a short exact path for the numbers that the interest
// point files are made of, and hand everything else to the standard
// conversions that the streams themselves rest on:
//   - writing: a double is rounded to six significant digits with exact
//     integer arithmetic when its magnitude lies in [1e-17, 2^53); all other
//     values go to std::to_chars in general form with precision 6, which is
//     specified as printf's %.6g, the conversion behind operator<<.
//   - reading: a decimal text whose significant digits form an integer that
//     the type holds exactly, scaled by a power of ten that the type holds
//     exactly, is converted by one correctly rounded multiplication or
//     division, which is the correctly rounded value of the text; all other
//     texts go to std::from_chars, and where that reports a value out of
//     range, to strtod / strtof in the C locale as the stream does.
#include "numtext.h"

#include "image.h"   // the switch for 512-bit vector units

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>
#include <system_error>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

__extension__ typedef unsigned __int128 Wide;

// --- writing ---

constexpr int kSignificantDigits = 6;           // the stream's default precision
constexpr std::uint64_t kDigitsFloor = 100000;  // 10^(kSignificantDigits - 1)
constexpr std::uint64_t kDigitsCeiling = 1000000;
constexpr int kLowestFixedExponent = -4;        // %g: exponent form below 1e-4
constexpr int kLargestScale = 22;               // 10^22 times a 53-bit integer fits 128 bits
constexpr int kSmallestFastExponent = kSignificantDigits - 1 - kLargestScale;   // 1e-17
constexpr int kDoubleMantissaBits = 52;
constexpr double kHalfMargin = 1.0 / (1 << 28);   // beyond the rounding error of a product below 2^24
constexpr double kSignedLimit = 9223372036854775808.0;   // 2^63
constexpr double kDoublePowers[kLargestScale + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr int kDoubleExponentBias = 1075;       // value = mantissa x 2^(biased exponent - 1075)
constexpr int kDoubleExponentMask = 0x7ff;

struct WidePowers {
  Wide value[kLargestScale + 1];
  constexpr WidePowers() : value() {
    Wide p = 1;
    for (int k = 0; k <= kLargestScale; ++k) {
      value[k] = p;
      p *= 10;
    }
  }
};
constexpr WidePowers kWidePowers{};

// floor(e x log10(2)) for |e| < 1650, without relying on how a negative
// number shifts.
int floorLog10Pow2(int e) {
  const int t = e * 78913;   // 78913 / 2^18 is log10(2) to enough digits
  return t >= 0 ? t >> 18 : -((-t + (1 << 18) - 1) >> 18);
}

// The nearest integer to |value| x 10^k (|k| <= 22), from the correctly
// rounded product (or quotient), whose error is below kHalfMargin for
// results under 2^24. False when the product lies too close to a half to
// tell on which side the exact value lies.
bool nearestScaled(double magnitude, int k, std::uint64_t& nearest) {
  const double y = k >= 0 ? magnitude * kDoublePowers[k] : magnitude / kDoublePowers[-k];
  // The caller's k puts y below 10^7: truncation is floor, through the
  // signed conversions, which take one instruction each; the test only
  // guards the conversion (the exact path takes anything else).
  if (!(y < kSignedLimit)) return false;
  const std::int64_t whole = static_cast<std::int64_t>(y);
  const double fraction = y - static_cast<double>(whole);       // exact
  if (std::fabs(fraction - 0.5) <= kHalfMargin) return false;
  nearest = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
  return true;
}

// The six digits and the decimal exponent of |value| (in the fast range),
// by exact integer arithmetic.
void exactDigits(std::uint64_t m, int s, int estimate, std::uint64_t& digits, int& exponent);

// q = floor(m x 10^k / 2^s), with the rest r and the divisor d, so that the
// exact quotient is q + r / d.
void scaleExactly(std::uint64_t m, int s, int k, Wide& q, Wide& r, Wide& d) {
  if (k >= 0) {
    const Wide n = Wide(m) * kWidePowers.value[k];
    q = n >> s;
    r = n - (q << s);
    d = Wide(1) << s;
  } else {
    d = kWidePowers.value[-k] << s;
    q = Wide(m) / d;
    r = Wide(m) - q * d;
  }
}

char* writeExponent(char* out, int exponent) {
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
  *out++ = static_cast<char>('0' + magnitude / 10 % 10);
  *out++ = static_cast<char>('0' + magnitude % 10);
  return out;
}

// --- reading ---

// The characters of a real that extraction takes, and what they say.
struct RealText {
  const char* end = nullptr;
  bool complete = false;       // strtod takes all of them: a mantissa digit, and exponent digits after an 'e'
  bool negative = false;
  bool exact = false;          // mantissa holds every digit
  std::uint64_t mantissa = 0;  // the mantissa's digits as an integer
  long exponent = 0;           // value = mantissa x 10^exponent
};

constexpr long kMantissaDigits = 19;       // digits a 64-bit mantissa always holds
constexpr long kExponentCap = 100000000;   // far beyond every range: the exponent saturates there

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Eight characters at a time, read as one little-endian word (the first
// character in the lowest byte).
constexpr int kWordDigits = 8;
constexpr std::uint64_t kDigitRunScale[kWordDigits + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                                          100000000};

// The value of eight bytes 0..9 as an eight-digit decimal number, the lowest
// byte its first digit.
std::uint64_t digitBytesValue(std::uint64_t bytes) {
  bytes = (bytes * 10) + (bytes >> 8);   // 10 a + b for each pair of bytes, in the lower byte of each pair
  const std::uint64_t high = (bytes & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32));
  const std::uint64_t low = ((bytes >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32));
  return (high + low) >> 32;
}

// Digits from p on, accumulated into value (which wraps beyond 19 digits).
// Inlined into every scanner: it runs twice for most numbers.
[[gnu::always_inline]] inline const char* takeDigits(const char* p, const char* last, std::uint64_t& value) {
  while (last - p >= kWordDigits) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    // Byte by byte, character - '0'; a byte is a digit when that is 0..9.
    // Borrows and carries only pass from a byte to the next one, so the
    // bytes up to the first that is no digit come out right.
    const std::uint64_t bytes = word - 0x3030303030303030ULL;
    const std::uint64_t noDigit = (bytes | (bytes + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
    const int run = noDigit == 0 ? kWordDigits : __builtin_ctzll(noDigit) / 8;
    if (run > 0) {
      // The run's bytes moved to the top, zeros below them: leading zeros.
      const std::uint64_t digits = run == kWordDigits ? bytes : bytes << (8 * (kWordDigits - run));
      value = value * kDigitRunScale[run] + digitBytesValue(digits);
    }
    p += run;
    if (run < kWordDigits) return p;
  }
  for (; p != last && isDigit(*p); ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

// The stream collects a real as: an optional sign; digits with at most one
// decimal point among them; once a digit was seen, 'e' or 'E' directly
// followed by an optional sign; then digits only. It stops at the first
// character that does not fit.
RealText takeReal(const char* p, const char* last) {
  RealText t;
  if (p != last && (*p == '+' || *p == '-')) {
    t.negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  p = takeDigits(p, last, t.mantissa);
  long mantissaDigits = p - digits;
  long fraction = 0;
  if (p != last && *p == '.') {
    digits = ++p;
    p = takeDigits(p, last, t.mantissa);
    fraction = p - digits;
    mantissaDigits += fraction;
  }
  t.exact = mantissaDigits <= kMantissaDigits;
  t.complete = mantissaDigits > 0;
  long exponent = 0;
  if (t.complete && p != last && (*p == 'e' || *p == 'E')) {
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
  t.exponent = exponent - fraction;
  return t;
}

// Exactly representable integers and powers of ten of each type.
template <class Real>
struct ExactRange;
template <>
struct ExactRange<double> {
  static constexpr std::uint64_t kMantissa = std::uint64_t(1) << 53;
  static constexpr int kPower = 22;
  static constexpr double kPowers[kPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};
template <>
struct ExactRange<float> {
  static constexpr std::uint64_t kMantissa = std::uint64_t(1) << 24;
  static constexpr int kPower = 10;
  static constexpr float kPowers[kPower + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};

// The C locale, for the conversions the stream itself makes.
class CLocale {
public:
  CLocale() : _locale(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {}
  ~CLocale() {
    if (_locale) freelocale(_locale);
  }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;
  locale_t get() const { return _locale; }

private:
  locale_t _locale;
};

locale_t cLocale() {
  static const CLocale locale;
  return locale.get();
}

double cConvert(const char* text, char** stop, double*) { return strtod_l(text, stop, cLocale()); }
float cConvert(const char* text, char** stop, float*) { return strtof_l(text, stop, cLocale()); }

// What the stream does with the characters it collected: strtod (strtof) in
// the C locale, which must take them all, and a result of infinity fails.
template <class Real>
bool convertLikeTheStream(const char* first, const char* last, Real& value) {
  const std::string text(first, last);
  char* stop = nullptr;
  const Real r = cConvert(text.c_str(), &stop, static_cast<Real*>(nullptr));
  if (stop == text.c_str() || *stop != '\0') {
    value = 0;
    return false;
  }
  if (std::isinf(r)) {
    value = r > 0 ? std::numeric_limits<Real>::max() : -std::numeric_limits<Real>::max();
    return false;
  }
  value = r;
  return true;
}

// The value of the first run digits of a word of digit bytes (character -
// '0', the first in the lowest byte).
inline std::uint64_t runValue(std::uint64_t bytes, int run) {
  if (run == 0) return 0;
  return digitBytesValue(run == kWordDigits ? bytes : bytes << (8 * (kWordDigits - run)));
}

// The form most reals of a point file have: an optional minus, one digit,
// a point and at most kShortFraction digits, then a character that is
// neither a digit nor an exponent, all well before last. Its end, with the
// value scanReal gives it (the same division), or null for any other text.
// The digits are read as two words whatever their count, so that it takes
// no branch on the count.
constexpr int kShortFraction = 14;   // with the first digit, below 2^53 and within kMantissaDigits
inline const char* scanShortReal(const char* p, const char* last, double& value) {
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  // Room for the digit, the point, both words and the character after them.
  if (last - p <= 2 + 2 * kWordDigits || !isDigit(p[0]) || p[1] != '.') return nullptr;
  std::uint64_t words[2];
  std::memcpy(words, p + 2, sizeof words);
  const std::uint64_t low = words[0] - 0x3030303030303030ULL;
  const std::uint64_t high = words[1] - 0x3030303030303030ULL;
  const std::uint64_t lowNoDigit = (low | (low + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
  const std::uint64_t highNoDigit = (high | (high + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
  // Bit 63 stands for "no digit" beyond the word, so that a count is found.
  const int lowRun = __builtin_ctzll(lowNoDigit | (std::uint64_t(1) << 63)) / 8 + (lowNoDigit == 0 ? 1 : 0);
  const int highRun = __builtin_ctzll(highNoDigit | (std::uint64_t(1) << 63)) / 8 + (highNoDigit == 0 ? 1 : 0);
  const int fraction = lowRun < kWordDigits ? lowRun : kWordDigits + highRun;
  const char end = p[2 + fraction];
  if (fraction > kShortFraction || end == 'e' || end == 'E') return nullptr;
  // The run's digits moved to the top of the word, zeros (leading) below.
  const std::uint64_t lowDigits = runValue(low, lowRun);
  const std::uint64_t highDigits = runValue(high, highRun);
  const std::uint64_t first = static_cast<unsigned>(p[0] - '0');
  const std::uint64_t mantissa = lowRun < kWordDigits
                                     ? first * kDigitRunScale[lowRun] + lowDigits
                                     : (first * kDigitRunScale[kWordDigits] + lowDigits) * kDigitRunScale[highRun] + highDigits;
  const double r = static_cast<double>(mantissa) / ExactRange<double>::kPowers[fraction];
  value = negative ? -r : r;
  return p + 2 + fraction;
}

template <class Real>
[[gnu::noinline]] Scanned scanRealInGeneral(const char* first, const char* last, Real& value);

// The common form first: an optional sign, digits with at most one point
// among them, no exponent, few enough digits for the exact conversion.
// Everything else goes the general way, from the first character again.
template <class Real>
[[gnu::always_inline]] inline Scanned scanReal(const char* first, const char* last, Real& value) {
  using Range = ExactRange<Real>;
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '+' || *p == '-')) ++p;
  std::uint64_t mantissa = 0;
  const char* digits = p;
  if (last - p >= 2 && isDigit(p[0]) && p[1] == '.') {
    mantissa = static_cast<unsigned>(p[0] - '0');   // one digit before the point, as most values have
    ++p;
  } else {
    p = takeDigits(p, last, mantissa);
  }
  long count = p - digits;
  long fraction = 0;
  if (p != last && *p == '.') {
    digits = ++p;
    p = takeDigits(p, last, mantissa);
    fraction = p - digits;
    count += fraction;
  }
  const bool exponent = p != last && (*p == 'e' || *p == 'E');
  if (count == 0 || exponent || count > kMantissaDigits || mantissa > Range::kMantissa || fraction > Range::kPower)
    return scanRealInGeneral(first, last, value);
  const Real r = static_cast<Real>(mantissa) / Range::kPowers[fraction];
  value = negative ? -r : r;
  return {p, true};
}

template <class Real>
Scanned scanRealInGeneral(const char* first, const char* last, Real& value) {
  const RealText t = takeReal(first, last);
  if (!t.complete) {
    value = 0;
    return {t.end, false};
  }
  if (t.exact) {
    if (t.mantissa == 0) {
      value = t.negative ? -Real(0) : Real(0);
      return {t.end, true};
    }
    using Range = ExactRange<Real>;
    if (t.mantissa <= Range::kMantissa && t.exponent >= -Range::kPower && t.exponent <= Range::kPower) {
      Real r = static_cast<Real>(t.mantissa);
      r = t.exponent < 0 ? r / Range::kPowers[-t.exponent] : r * Range::kPowers[t.exponent];
      value = t.negative ? -r : r;
      return {t.end, true};
    }
  }
  // from_chars takes no plus sign; its value, where it gives one for all the
  // characters, is the correctly rounded one, as strtod's is.
  const char* from = *first == '+' ? first + 1 : first;
  Real r = 0;
  const std::from_chars_result result = std::from_chars(from, t.end, r);
  if (result.ec == std::errc() && result.ptr == t.end && std::isfinite(r)) {
    value = r;
    return {t.end, true};
  }
  return {t.end, convertLikeTheStream(first, t.end, value)};
}

// The stream's integer loop: digits accumulate up to max; beyond it the
// value overflows, and the digits are still taken.
template <class Unsigned>
const char* takeBoundedDigits(const char* p, const char* last, Unsigned max, Unsigned& result, bool& digit,
                              bool& overflow) {
  const Unsigned smax = max / 10;
  for (; p != last && isDigit(*p); ++p) {
    digit = true;
    const Unsigned d = static_cast<Unsigned>(*p - '0');
    if (result > smax) {
      overflow = true;
    } else {
      result *= 10;
      overflow |= result > max - d;
      result += d;
    }
  }
  return p;
}

void exactDigits(std::uint64_t m, int s, int estimate, std::uint64_t& digits, int& exponent) {
  // |value| x 10^k in [10^5, 10^6), rounded half to even.
  int k = kSignificantDigits - 1 - estimate;
  Wide q = 0, r = 0, d = 0;
  scaleExactly(m, s, k, q, r, d);
  if (q >= kDigitsCeiling) scaleExactly(m, s, --k, q, r, d);
  exponent = kSignificantDigits - 1 - k;
  const Wide twice = r << 1;
  if (twice > d || (twice == d && (q & 1) != 0)) ++q;
  if (q == kDigitsCeiling) {
    q = kDigitsFloor;
    ++exponent;
  }
  digits = static_cast<std::uint64_t>(q);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The text of a value whose magnitude rounds to the six digits d (10^5 <=
// d < 10^6) with decimal exponent `exponent`, as formatReal writes it.
// Six '0' characters in the low bytes of a little-endian word.
constexpr std::uint64_t kZeroDigits = 0x303030303030ull;

char* layOutDigits(char* out, bool negative, std::uint32_t d, int exponent) {
  // The six digits as characters, then scratch bytes: the text is laid out
  // with whole 8-byte copies, of which only the part up to the returned end
  // counts. used: the digits left once trailing zeros go.
  std::uint16_t pairs[3];
  std::memcpy(&pairs[0], kDigitPairs + 2 * (d / 10000), 2);
  std::memcpy(&pairs[1], kDigitPairs + 2 * (d / 100 % 100), 2);
  std::memcpy(&pairs[2], kDigitPairs + 2 * (d % 100), 2);
  const std::uint64_t text = pairs[0] | (std::uint64_t(pairs[1]) << 16) | (std::uint64_t(pairs[2]) << 32);
  char digits[16] = {};
  std::memcpy(digits, &text, sizeof text);
  // The trailing '0' characters: bytes of the six digits that equal '0'
  // become zero, the two bytes after them are zero already, and the
  // leading digit (d >= 10^5) is not '0'.
  const int used = kSignificantDigits - (__builtin_clzll(text ^ kZeroDigits) - 16) / 8;

  if (negative) *out++ = '-';
  if (exponent < kLowestFixedExponent || exponent >= kSignificantDigits) {
    out[0] = digits[0];
    if (used == 1) return writeExponent(out + 1, exponent);
    out[1] = '.';
    std::memcpy(out + 2, digits + 1, 8);
    return writeExponent(out + used + 1, exponent);
  }
  if (exponent >= 0) {
    // exponent + 1 digits before the point, all of them written.
    std::memcpy(out, digits, 8);
    if (used <= exponent + 1) return out + exponent + 1;
    out[exponent + 1] = '.';
    std::memcpy(out + exponent + 2, digits + exponent + 1, 8);
    return out + used + 1;
  }
  // "0." and -exponent - 1 zeros before the digits.
  std::memcpy(out, "0.000000", 8);
  std::memcpy(out + 1 - exponent, digits, 8);
  return out + 1 - exponent + used;
}

}  // namespace

char* formatReal(char* out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> kDoubleMantissaBits) & kDoubleExponentMask);
  const std::uint64_t fraction = bits & ((std::uint64_t(1) << kDoubleMantissaBits) - 1);
  if (biased == 0 && fraction == 0) {
    if (negative) *out++ = '-';
    *out++ = '0';
    return out;
  }
  // value = m x 2^e, and 2^(e + 52) <= |value| < 2^(e + 53).
  const std::uint64_t m = fraction | (std::uint64_t(1) << kDoubleMantissaBits);
  const int e = biased - kDoubleExponentBias;
  const int estimate = floorLog10Pow2(e + kDoubleMantissaBits);   // the decimal exponent or one less
  if (biased == 0 || biased == kDoubleExponentMask || e >= 0 || estimate < kSmallestFastExponent) {
    const std::to_chars_result result =
        std::to_chars(out, out + kNumberChars, value, std::chars_format::general, kSignificantDigits);
    return result.ptr;
  }

  // Six digits: the nearest integer to |value| x 10^k, with k such that it
  // lies in [10^5, 10^6) (the exponent is then 5 - k); when it reaches 10^6,
  // the digits are those of |value| x 10^(k-1).
  const int k = kSignificantDigits - 1 - estimate;
  const double magnitude = negative ? -value : value;
  std::uint64_t q = 0;
  int exponent = estimate;
  bool fast = nearestScaled(magnitude, k, q);
  if (fast && q >= kDigitsCeiling) {
    ++exponent;
    fast = nearestScaled(magnitude, k - 1, q);
  }
  if (!fast) {
    exactDigits(m, -e, estimate, q, exponent);
  } else if (q == kDigitsCeiling) {
    q = kDigitsFloor;
    ++exponent;
  }

  return layOutDigits(out, negative, static_cast<std::uint32_t>(q), exponent);
}

namespace {

#ifdef KESTREL_X86

// The compiler's 512-bit intrinsics start some results from a deliberately
// undefined register, which GCC 12 reports as (maybe) uninitialized; every
// lane of those results is defined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// 10^k for k = 0 .. 15, the scales the vector path takes.
alignas(64) constexpr double kScales[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Eight values as formatReal writes them, each after a space. The digits
// and exponent of each come from nearestScaled's steps in 512-bit lanes:
// the same products, truncations and margin tests, lane by lane. A lane that
// formatReal would not take the fast way (zero, subnormal, infinite or NaN
// values, magnitudes of 10^5 and more or below 10^-10, products too close to
// a half) is written by formatReal itself.
__attribute__((target("avx512f"))) char* formatEightReals(char* out, const double* values) {
  const __m512d v = _mm512_loadu_pd(values);
  const __m512i biased = _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(v), kDoubleMantissaBits),
                                          _mm512_set1_epi64(kDoubleExponentMask));
  // estimate = floorLog10Pow2(e + 52), e = biased - 1075: (e + 52) 78913 / 2^18,
  // the arithmetic shift being the floor.
  const __m512i power = _mm512_sub_epi64(biased, _mm512_set1_epi64(kDoubleExponentBias - kDoubleMantissaBits));
  const __m512i estimate = _mm512_srai_epi64(_mm512_mul_epi32(power, _mm512_set1_epi64(78913)), 18);
  const __m512i k = _mm512_sub_epi64(_mm512_set1_epi64(kSignificantDigits - 1), estimate);
  // Lanes the vector path takes: normal numbers below 2^52 (so e < 0), with
  // 1 <= k <= 15 (k - 1 must stay a scale too).
  const __mmask8 normal = _mm512_cmpgt_epi64_mask(biased, _mm512_setzero_si512()) &
                          _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(kDoubleExponentBias), biased);
  const __mmask8 scaled = _mm512_cmpgt_epi64_mask(k, _mm512_setzero_si512()) &
                          _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(16), k);
  const __m512d magnitude = _mm512_abs_pd(v);
  const __m512d scaleLow = _mm512_load_pd(kScales), scaleHigh = _mm512_load_pd(kScales + 8);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d margin = _mm512_set1_pd(kHalfMargin);
  const __m512i one = _mm512_set1_epi64(1);
  // nearestScaled at scale k: the nearest integer q, and whether the product
  // is far enough from a half to tell.
  __m512d y = _mm512_mul_pd(magnitude, _mm512_permutex2var_pd(scaleLow, k, scaleHigh));
  const __mmask8 small = _mm512_cmp_pd_mask(y, _mm512_set1_pd(1e7), _CMP_LT_OQ);
  y = _mm512_maskz_mov_pd(small, y);   // keeps the conversion in range; such lanes go the scalar way
  __m256i whole = _mm512_cvttpd_epi32(y);
  __m512d fraction = _mm512_sub_pd(y, _mm512_cvtepi32_pd(whole));
  __mmask8 fast = normal & scaled & small &
                  _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(fraction, half)), margin, _CMP_GT_OQ);
  __m512i q = _mm512_mask_add_epi64(_mm512_cvtepi32_epi64(whole), _mm512_cmp_pd_mask(fraction, half, _CMP_GT_OQ),
                                    _mm512_cvtepi32_epi64(whole), one);
  // Where q reaches 10^6 the exponent is one more, and q that of scale k - 1.
  const __mmask8 over = _mm512_cmpgt_epi64_mask(q, _mm512_set1_epi64(static_cast<long long>(kDigitsCeiling) - 1));
  y = _mm512_maskz_mov_pd(small, _mm512_mul_pd(magnitude, _mm512_permutex2var_pd(scaleLow, _mm512_sub_epi64(k, one),
                                                                                   scaleHigh)));
  const __m256i wholeLess = _mm512_cvttpd_epi32(y);
  fraction = _mm512_sub_pd(y, _mm512_cvtepi32_pd(wholeLess));
  const __mmask8 fastLess = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(fraction, half)), margin, _CMP_GT_OQ);
  const __m512i qLess = _mm512_mask_add_epi64(_mm512_cvtepi32_epi64(wholeLess),
                                              _mm512_cmp_pd_mask(fraction, half, _CMP_GT_OQ),
                                              _mm512_cvtepi32_epi64(wholeLess), one);
  fast = static_cast<__mmask8>((fast & ~over) | (fast & over & fastLess));
  q = _mm512_mask_mov_epi64(q, over, qLess);
  const __m512i exponent = _mm512_mask_add_epi64(estimate, over, estimate, one);
  alignas(64) std::int64_t digits[8], exponents[8];
  _mm512_store_si512(digits, q);
  _mm512_store_si512(exponents, exponent);
  // The lanes are written by code without the wide units, which would
  // otherwise wait on their upper halves.
  _mm256_zeroupper();
  for (int lane = 0; lane < 8; ++lane) {
    *out++ = ' ';
    if (!((fast >> lane) & 1)) {
      out = formatReal(out, values[lane]);
      continue;
    }
    std::uint32_t d = static_cast<std::uint32_t>(digits[lane]);
    int e = static_cast<int>(exponents[lane]);
    if (d == kDigitsCeiling) {
      d = kDigitsFloor;
      ++e;
    }
    out = layOutDigits(out, values[lane] < 0.0, d, e);
  }
  return out;
}

// nearestScaled for four magnitudes at scales 10^index: the truncated
// products, and by lane whether each rounds up and whether it lies far
// enough from a half to tell (and below 10^7, for the 32-bit conversion).
struct ScaledLanes {
  __m128i whole;
  __m128i upLanes;   // all ones in the 32-bit lanes that round up
  int up;
  int clear;
};

__attribute__((target("avx2"), always_inline)) inline ScaledLanes scaledLanes(__m256d magnitude, __m128i index) {
  const __m256d half = _mm256_set1_pd(0.5);
  __m256d y = _mm256_mul_pd(magnitude, _mm256_i32gather_pd(kScales, index, 8));
  const __m256d small = _mm256_cmp_pd(y, _mm256_set1_pd(1e7), _CMP_LT_OQ);
  y = _mm256_and_pd(y, small);   // keeps the conversion in range; such lanes go the scalar way
  ScaledLanes out;
  out.whole = _mm256_cvttpd_epi32(y);
  const __m256d fraction = _mm256_sub_pd(y, _mm256_cvtepi32_pd(out.whole));
  const __m256d distance = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(fraction, half));
  const __m256d up = _mm256_cmp_pd(fraction, half, _CMP_GT_OQ);
  out.up = _mm256_movemask_pd(up);
  out.upLanes = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(up), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  out.clear = _mm256_movemask_pd(_mm256_and_pd(small, _mm256_cmp_pd(distance, _mm256_set1_pd(kHalfMargin), _CMP_GT_OQ)));
  return out;
}

// The fixed form of nearly every descriptor value, 1e-4 <= |value| < 1:
// " ", the sign, "0.", up to three zeros and the six digits without their
// trailing zeros, laid out for four values at once. The digits come as two
// texts of three (a table of 1000), the text is put together by one byte
// shuffle per value from a lane that holds the digits and " -0.".

// The three-character text of k, for k = 0 .. 999, in the low bytes.
struct ThreeDigitTexts {
  alignas(64) std::uint32_t text[1000];
};
constexpr ThreeDigitTexts threeDigitTexts() {
  ThreeDigitTexts t{};
  for (std::uint32_t k = 0; k < 1000; ++k)
    t.text[k] = ('0' + k / 100) | (('0' + k / 10 % 10) << 8) | (std::uint32_t('0' + k % 10) << 16);
  return t;
}
constexpr ThreeDigitTexts kThreeDigits = threeDigitTexts();

// A value's lane: the digits in bytes 0-2 and 4-6, then " -0." in bytes 8-11.
constexpr int kLaneDigitBytes[kSignificantDigits] = {0, 1, 2, 4, 5, 6};
constexpr int kLaneSpace = 8, kLaneMinus = 9, kLaneZero = 10, kLanePoint = 11;
constexpr int kFixedZerosMax = -kLowestFixedExponent - 1;   // zeros between the point and the digits

// The shuffle that lays out a value's text from its lane, by
// 4 x (negative) + zeros; bytes past the text are scratch.
struct FixedLayouts {
  alignas(16) signed char control[2 * (kFixedZerosMax + 1)][16];
};
constexpr FixedLayouts fixedLayouts() {
  FixedLayouts t{};
  for (int negative = 0; negative < 2; ++negative)
    for (int zeros = 0; zeros <= kFixedZerosMax; ++zeros) {
      signed char* c = t.control[negative * (kFixedZerosMax + 1) + zeros];
      int at = 0;
      c[at++] = kLaneSpace;
      if (negative) c[at++] = kLaneMinus;
      c[at++] = kLaneZero;
      c[at++] = kLanePoint;
      for (int k = 0; k < zeros; ++k) c[at++] = kLaneZero;
      for (int k = 0; k < kSignificantDigits; ++k) c[at++] = static_cast<signed char>(kLaneDigitBytes[k]);
      while (at < 16) c[at++] = kLaneZero;
    }
  return t;
}
constexpr FixedLayouts kFixedLayouts = fixedLayouts();

// The digits a value keeps (up to its last that is not '0'), by the mask of
// its lane bytes that are '0'; its first digit never is.
struct UsedDigits {
  std::uint8_t count[256];
};
constexpr UsedDigits usedDigits() {
  UsedDigits t{};
  for (int mask = 0; mask < 256; ++mask) {
    int used = 1;
    for (int k = 0; k < kSignificantDigits; ++k)
      if (!((mask >> kLaneDigitBytes[k]) & 1)) used = k + 1;
    t.count[mask] = static_cast<std::uint8_t>(used);
  }
  return t;
}
constexpr UsedDigits kUsedDigits = usedDigits();

// Four values in the fixed form, each after a space, from their six digits
// d (10^5 <= d < 10^6), exponents (-4 to -1) and signs (bit i for value i).
__attribute__((target("avx2"), always_inline)) inline char* layOutFourFixed(char* out, __m128i d, __m128i exponent,
                                                                           int negative) {
  // The upper and lower three digits (d < 2^24, so d / 1000 in floats is
  // below the next integer whenever it is not one).
  const __m128i upper = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(d), _mm_set1_ps(1000.0f)));
  const __m128i lower = _mm_sub_epi32(d, _mm_mullo_epi32(upper, _mm_set1_epi32(1000)));
  const __m256i index = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi32(upper, lower)),
                                                _mm_unpackhi_epi32(upper, lower), 1);
  const __m256i digits = _mm256_i32gather_epi32(reinterpret_cast<const int*>(kThreeDigits.text), index, 4);
  const std::uint32_t zeros =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(digits, _mm256_set1_epi8('0'))));
  const __m256i marks = _mm256_set1_epi64x(' ' | ('-' << 8) | ('0' << 16) | ('.' << 24));
  const __m256i lanes[2] = {_mm256_blend_epi32(_mm256_permute4x64_epi64(digits, 0x50), marks, 0xCC),
                            _mm256_blend_epi32(_mm256_permute4x64_epi64(digits, 0xFA), marks, 0xCC)};
  alignas(16) std::int32_t exponents[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(exponents), exponent);
  int layout[4];
  int length[4];
  for (int k = 0; k < 4; ++k) {
    const int sign = (negative >> k) & 1;
    const int fixedZeros = -1 - exponents[k];
    layout[k] = sign * (kFixedZerosMax + 1) + fixedZeros;
    length[k] = 3 + sign + fixedZeros + kUsedDigits.count[(zeros >> (8 * k)) & 0xFF];
  }
  for (int pair = 0; pair < 2; ++pair) {
    const __m256i control = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kFixedLayouts.control[layout[2 * pair]]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kFixedLayouts.control[layout[2 * pair + 1]])), 1);
    const __m256i text = _mm256_shuffle_epi8(lanes[pair], control);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(text));
    out += length[2 * pair];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(text, 1));
    out += length[2 * pair + 1];
  }
  return out;
}

// The digits of four values as nearestScaled finds them, the 256-bit form
// of formatEightReals' steps: exponents and scales in 32-bit lanes, the
// products, truncations and margin tests in 64-bit lanes.
struct FourScaled {
  __m128i estimate;     // the decimal exponents, or one less
  int taken;            // lanes the vector path takes
  ScaledLanes at;       // at scale k
  ScaledLanes less;     // at scale k - 1
};

__attribute__((target("avx2"), always_inline)) inline FourScaled fourScaled(__m256d v) {
  // The upper halves of the four values, then their biased exponents.
  const __m128i upper = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7)));
  const __m128i biased =
      _mm_and_si128(_mm_srli_epi32(upper, kDoubleMantissaBits - 32), _mm_set1_epi32(kDoubleExponentMask));
  // estimate = floorLog10Pow2(e + 52): (e + 52) 78913 fits 32 bits, and the
  // arithmetic shift is the floor.
  const __m128i power = _mm_sub_epi32(biased, _mm_set1_epi32(kDoubleExponentBias - kDoubleMantissaBits));
  FourScaled s;
  s.estimate = _mm_srai_epi32(_mm_mullo_epi32(power, _mm_set1_epi32(78913)), 18);
  const __m128i k = _mm_sub_epi32(_mm_set1_epi32(kSignificantDigits - 1), s.estimate);
  // Lanes the vector path takes: normal numbers below 2^52 (so e < 0), with
  // 1 <= k <= 15 (k - 1 must stay a scale too).
  const __m128i taken = _mm_and_si128(
      _mm_and_si128(_mm_cmpgt_epi32(biased, _mm_setzero_si128()),
                    _mm_cmpgt_epi32(_mm_set1_epi32(kDoubleExponentBias), biased)),
      _mm_and_si128(_mm_cmpgt_epi32(k, _mm_setzero_si128()), _mm_cmpgt_epi32(_mm_set1_epi32(16), k)));
  s.taken = _mm_movemask_ps(_mm_castsi128_ps(taken));
  // Scales of the other lanes are read in range and not used.
  const __m128i scaleIndex = _mm_min_epi32(_mm_max_epi32(k, _mm_set1_epi32(1)), _mm_set1_epi32(15));
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  s.at = scaledLanes(magnitude, scaleIndex);
  s.less = scaledLanes(magnitude, _mm_sub_epi32(scaleIndex, _mm_set1_epi32(1)));
  return s;
}

// Four values as formatReal writes them, each after a space, lane by lane
// from their scaled digits; lanes that formatReal would not take the fast
// way are written by formatReal itself.
__attribute__((target("avx2"), noinline)) char* formatFourByLane(char* out, const double* values,
                                                                 const FourScaled& s) {
  const int fast = s.at.clear & s.taken;
  alignas(16) std::int32_t wholes[4], wholesLess[4], estimates[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(wholes), s.at.whole);
  _mm_store_si128(reinterpret_cast<__m128i*>(wholesLess), s.less.whole);
  _mm_store_si128(reinterpret_cast<__m128i*>(estimates), s.estimate);
  // The lanes are written by code without the 256-bit units, which would
  // otherwise wait on their upper halves.
  _mm256_zeroupper();
  for (int lane = 0; lane < 4; ++lane) {
    *out++ = ' ';
    std::uint32_t d = static_cast<std::uint32_t>(wholes[lane]) + ((s.at.up >> lane) & 1);
    int e = estimates[lane];
    bool fastLane = (fast >> lane) & 1;
    if (fastLane && d >= kDigitsCeiling) {
      // The exponent is one more, and the digits those of scale k - 1.
      ++e;
      d = static_cast<std::uint32_t>(wholesLess[lane]) + ((s.less.up >> lane) & 1);
      fastLane = (s.less.clear >> lane) & 1;
    }
    if (!fastLane) {
      out = formatReal(out, values[lane]);
      continue;
    }
    if (d == kDigitsCeiling) {
      d = kDigitsFloor;
      ++e;
    }
    out = layOutDigits(out, values[lane] < 0.0, d, e);
  }
  return out;
}

// Values as formatReal writes them, each after a space, four at a time
// (count a multiple of 4): formatEightReals on 256-bit units. Four that
// all take the fixed form, with the digits formatFourByLane would take
// (those at scale k, or at k - 1 with an exponent one more where the former
// reach 10^6), are laid out at once; any others lane by lane.
// A group of four values ready to be laid out in the fixed form: digits,
// exponents, signs; fixed is false when formatFourByLane must write them.
struct FourFixed {
  __m128i d;
  __m128i exponent;
  int signs;
  bool fixed;
};
constexpr std::size_t kFixedGroups = 16;   // groups scaled before they are laid out

__attribute__((target("avx2"))) char* formatRealsByFour(char* out, const double* values, std::size_t count) {
  const __m128i ceiling = _mm_set1_epi32(kDigitsCeiling);
  FourFixed groups[kFixedGroups];
  for (std::size_t chunk = 0; chunk < count; chunk += 4 * kFixedGroups) {
    const std::size_t chunkEnd = std::min(count, chunk + 4 * kFixedGroups);
    // First the digits and exponents of every group of the chunk: long
    // chains of dependent steps, independent of the other groups'; then
    // their texts, one group after another.
    std::size_t g = 0;
    for (std::size_t k = chunk; k < chunkEnd; k += 4, ++g) {
      const __m256d v = _mm256_loadu_pd(values + k);
      const FourScaled s = fourScaled(v);
      const __m128i dAt = _mm_sub_epi32(s.at.whole, s.at.upLanes);
      const __m128i rescaled = _mm_cmpgt_epi32(dAt, _mm_sub_epi32(ceiling, _mm_set1_epi32(1)));
      const int lessLanes = _mm_movemask_ps(_mm_castsi128_ps(rescaled));
      const int clear = ((s.at.clear & ~lessLanes) | (s.less.clear & lessLanes)) & s.taken;
      FourFixed& group = groups[g];
      group.d = _mm_blendv_epi8(dAt, _mm_sub_epi32(s.less.whole, s.less.upLanes), rescaled);
      group.exponent = _mm_sub_epi32(s.estimate, rescaled);
      const __m128i fixed =
          _mm_and_si128(_mm_cmpgt_epi32(ceiling, group.d),
                        _mm_and_si128(_mm_cmpgt_epi32(group.exponent, _mm_set1_epi32(kLowestFixedExponent - 1)),
                                      _mm_cmpgt_epi32(_mm_setzero_si128(), group.exponent)));
      group.fixed = (clear & _mm_movemask_ps(_mm_castsi128_ps(fixed))) == 0xF;
      group.signs = _mm256_movemask_pd(v);
    }
    g = 0;
    for (std::size_t k = chunk; k < chunkEnd; k += 4, ++g) {
      const FourFixed& group = groups[g];
      if (group.fixed) out = layOutFourFixed(out, group.d, group.exponent, group.signs);
      else out = formatFourByLane(out, values + k, fourScaled(_mm256_loadu_pd(values + k)));
    }
  }
  return out;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// One number of a row the scalar way, from p (no white space): its end, or
// null where a row's scan stops (no number, or one that reaches last).
template <class Real>
inline const char* scanRowReal(const char* p, const char* last, Real& value) {
  if constexpr (std::is_same_v<Real, double>) {
    const char* shortEnd = scanShortReal(p, last, value);
    if (shortEnd) return shortEnd;
  }
  const Scanned scanned = scanReal(p, last, value);
  if (!scanned.number || scanned.next == last) return nullptr;
  return scanned.next;
}

#ifdef KESTREL_X86

// --- reading rows on 256-bit vector units ---
//
// The white space of 64 characters is found at once, as a mask; the words
// between it follow from the mask alone, so no word waits for the scan of
// the one before. A word of at most 16 characters of the form
// [-]digits[.digits] is converted in a 128-bit register: its digits moved
// to the register's end without the sign and the point, then combined in
// pairs, fours and eights. Its value is the same division as the scalar
// path's, mantissa / 10^fraction, made for many words at once in vector
// lanes (each lane one correctly rounded division; -(m / s) is (-m) / s),
// in the type read: doubles, or floats where mantissa and scale are floats
// exactly. Every other word goes the scalar way (scanRowReal) and gets the
// divisor 1.

constexpr int kBlockChars = 64;
constexpr int kShortWordChars = 16;
constexpr std::size_t kFewWords = 8;   // fewer words than this are scanned one at a time

// From entry n on: the shuffle that moves the n characters at the start of
// a register to its end, zeros before them.
alignas(32) constexpr signed char kToRegisterEnd[32] = {
    -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};
// From entry 16 - k on: 16 bytes of which the first k are all ones.
alignas(32) constexpr signed char kLeadingOnes[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                      0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// The byte constants of a wide row scan, made once per scan and kept where
// the loop reads them: left to itself, the compiler rebuilds each from a
// general register for every word.
struct WordBytes {
  __m256i tab, controlSpan, blank;     // white space: '\t', '\r' - '\t', ' '
  __m128i zero, minus, point, nine;    // '0', then '-', '.' and 9 as digits
};

__attribute__((target("avx2"), always_inline)) inline WordBytes wordBytes() {
  WordBytes b{_mm256_set1_epi8('\t'), _mm256_set1_epi8('\r' - '\t'), _mm256_set1_epi8(' '),
              _mm_set1_epi8('0'),     _mm_set1_epi8('-' - '0'),       _mm_set1_epi8('.' - '0'),
              _mm_set1_epi8(9)};
  // Opaque to the optimiser, so that the values are what it keeps.
  __asm__("" : "+x"(b.tab), "+x"(b.controlSpan), "+x"(b.blank));
  __asm__("" : "+x"(b.zero), "+x"(b.minus), "+x"(b.point), "+x"(b.nine));
  return b;
}

// Bytes that are white space as skipSpace takes it: blank, or 9 to 13.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t whiteBytes(const WordBytes& bytes, const char* p) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i control = _mm256_sub_epi8(c, bytes.tab);
  const __m256i nearTab = _mm256_min_epu8(control, bytes.controlSpan);
  const __m256i white = _mm256_or_si256(_mm256_cmpeq_epi8(c, bytes.blank), _mm256_cmpeq_epi8(nearTab, control));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(white));
}

// The word of length characters at p (1 to 16, with 16 characters readable
// at p) when it is [-]digits[.digits] with a mantissa of at most 2^53:
// its mantissa, its digits after the point and its sign.
__attribute__((target("avx2"), always_inline)) inline bool shortWord(const WordBytes& bytes, const char* p, int length,
                                                                      std::uint64_t& mantissa, int& fraction,
                                                                      bool& negative) {
  const __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bytes.zero);
  // The word at the register's end; the zeros before it are leading zeros.
  const __m128i word =
      _mm_shuffle_epi8(digits, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kToRegisterEnd + length)));
  const __m128i minus = _mm_cmpeq_epi8(word, bytes.minus);
  const unsigned point = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(word, bytes.point)));
  const unsigned sign = static_cast<unsigned>(_mm_movemask_epi8(minus));
  const unsigned first = 1u << (kShortWordChars - length);
  negative = sign != 0;
  const int pointAt = point != 0 ? __builtin_ctz(point) : kShortWordChars;   // beyond the last byte: no point
  // The bytes before the point take their left neighbour's value, so the
  // point drops out; the sign's byte becomes a leading zero.
  const __m128i unsignedWord = _mm_andnot_si128(minus, word);
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingOnes + kShortWordChars -
                                                                           (point != 0 ? pointAt + 1 : 0)));
  const __m128i packed = _mm_blendv_epi8(unsignedWord, _mm_slli_si128(unsignedWord, 1), before);
  const __m128i nine = bytes.nine;
  const unsigned decimal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(packed, nine), nine)));
  // Pairs, fours, then the first and the last eight digits.
  const __m128i pairs = _mm_maddubs_epi16(packed, _mm_set1_epi16(0x010A));                      // 10 a + b
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));                      // 100 a + b
  const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_set1_epi32(0x00012710));   // 10^4 a + b
  const std::uint64_t halves = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  mantissa = (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
  fraction = point != 0 ? kShortWordChars - 1 - pointAt : 0;
  const int digitCount = length - (negative ? 1 : 0) - (point != 0 ? 1 : 0);
  // A second point stays in place and fails the digit test.
  return decimal == 0xFFFFu && (sign & ~first) == 0 && digitCount > 0 && mantissa <= ExactRange<double>::kMantissa;
}

// The word of length characters at p (with 16 characters readable at p)
// when it is "0." or "-0." and then 1 to 8 digits, or 9 of which the first
// is 0: the form of most descriptor values. Its mantissa, digits after the
// point and sign, as shortWord gives them, from the (last) eight digits
// converted in a general register.
inline bool zeroPointWord(const char* p, int length, std::uint64_t& mantissa, int& fraction, bool& negative) {
  constexpr std::uint64_t kZeros = 0x3030303030303030ull;   // eight '0' characters
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  constexpr std::uint64_t kOverNine = 0x7676767676767676ull;   // carries a byte above 9 into its high bit
  std::uint32_t head = 0;
  std::memcpy(&head, p, sizeof head);
  negative = (head & 0xFFu) == '-';
  const int sign = negative ? 1 : 0;
  if (((head >> (8 * sign)) & 0xFFFFu) != ('0' | ('.' << 8))) return false;
  const char* digits = p + 2 + sign;
  int count = length - 2 - sign;
  fraction = count;
  if (count == 9 && digits[0] == '0') {
    ++digits;
    --count;
  }
  if (count < 1 || count > 8) return false;
  std::uint64_t x = 0;
  std::memcpy(&x, digits, sizeof x);
  // The digits' values, moved to the end of the eight (leading zeros before
  // them); the characters after them leave at the top. A character that is
  // not a digit gives a byte above 9 (one below '0' wraps around and borrows
  // from the next byte): the word then fails the test.
  x = (x - kZeros) << (8 * (8 - count));
  if ((((x + kOverNine) | x) & kHighBits) != 0) return false;
  // Pairs (10 a + b in the low byte of every 16 bits), then the four pairs
  // at once: two products put them, weighted by 10^6, 10^4, 100 and 1, into
  // the upper 32 bits.
  x = (x * 10) + (x >> 8);
  x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  mantissa = static_cast<std::uint32_t>(x);
  return true;
}

// scanRowReal for the rare words of a wide row scan that are not short: a
// call of its own, so that the row loop keeps its values in registers.
template <class Real>
__attribute__((noinline)) const char* scanRowRealApart(const char* p, const char* last, Real& value) {
  return scanRowReal(p, last, value);
}

// out[k] / scales[k] for k < n, in place.
__attribute__((target("avx2"))) void divideBatch(double* out, const double* scales, std::size_t n) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4)
    _mm256_storeu_pd(out + k, _mm256_div_pd(_mm256_loadu_pd(out + k), _mm256_load_pd(scales + k)));
  for (; k < n; ++k) out[k] = out[k] / scales[k];
}
__attribute__((target("avx2"))) void divideBatch(float* out, const float* scales, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(out + k, _mm256_div_ps(_mm256_loadu_ps(out + k), _mm256_load_ps(scales + k)));
  for (; k < n; ++k) out[k] = out[k] / scales[k];
}

// Four words at a time, for doubles, in the form nearly every descriptor
// value has: "0." or "-0." and then up to 8 digits. Each word is one 64-bit
// lane: its first eight characters (for the sign and the "0.") and its last
// eight (the digits, with the characters before them cleared: leading
// zeros), each read as one 64-bit word from the text. The value is the
// same division as the one-at-a-time way's, digits / 10^(digits after the
// point), made in all four lanes at once. (Gather instructions for the
// reads were slower than the eight plain loads.)
constexpr std::size_t kGroupWords = 4;
constexpr std::int64_t kTailChars = 8;   // characters read back from a word's end

struct ZeroPointLanes {
  __m256i zero, nine, minus, lowByte, lowTwoBytes, zeroPoint, pairWeights, fourWeights;
  __m256i tenThousand, exponentBits, signBit, tail, charBits, two, digitLimit, bitsInLane, allOnes, lowHalves;
  __m256 digitScales;   // 10^k at k mod 8, for k = 1 .. 8 (floats hold them exactly)
};

__attribute__((target("avx2"), always_inline)) inline ZeroPointLanes zeroPointLanes() {
  return ZeroPointLanes{_mm256_set1_epi8('0'),
                        _mm256_set1_epi8(9),
                        _mm256_set1_epi64x('-'),
                        _mm256_set1_epi64x(0xFF),
                        _mm256_set1_epi64x(0xFFFF),
                        _mm256_set1_epi64x('0' | ('.' << 8)),
                        _mm256_set1_epi16(0x010A),       // 10 a + b for each pair of digits
                        _mm256_set1_epi32(0x00010064),   // 100 a + b for each pair of pairs
                        _mm256_set1_epi64x(10000),
                        _mm256_set1_epi64x(0x4330000000000000),   // 2^52 as a double's bits
                        _mm256_set1_epi64x(std::int64_t(1) << 63),
                        _mm256_set1_epi64x(kTailChars),
                        _mm256_set1_epi64x(8),   // bits of a character
                        _mm256_set1_epi64x(2),
                        _mm256_set1_epi64x(9),   // at most 8 digits
                        _mm256_set1_epi64x(64),
                        _mm256_set1_epi64x(-1),
                        _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6),
                        _mm256_setr_ps(1e8f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f)};
}

// The eight characters at each of a, b, c and d, in four 64-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i eightCharLanes(const char* a, const char* b,
                                                                            const char* c, const char* d) {
  long long qa, qb, qc, qd;
  std::memcpy(&qa, a, 8);
  std::memcpy(&qb, b, 8);
  std::memcpy(&qc, c, 8);
  std::memcpy(&qd, d, 8);
  return _mm256_setr_epi64x(qa, qb, qc, qd);
}

// Words k to k + 3 of a scan's list, by their starts and ends from base
// (each end at least kTailChars, and 8 characters readable from each
// start): their values, when all four are of the form; false when any is
// not (the values are then of no use).
__attribute__((target("avx2"), always_inline)) inline bool fourZeroPointWords(const ZeroPointLanes& c,
                                                                             const char* base,
                                                                             const std::int64_t* start,
                                                                             const std::int64_t* end,
                                                                             __m256d& values) {
  const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start));
  const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end));
  const __m256i head = eightCharLanes(base + start[0], base + start[1], base + start[2], base + start[3]);
  const __m256i tail = eightCharLanes(base + end[0] - kTailChars, base + end[1] - kTailChars,
                                      base + end[2] - kTailChars, base + end[3] - kTailChars);
  const __m256i negative = _mm256_cmpeq_epi64(_mm256_and_si256(head, c.lowByte), c.minus);   // all ones
  const __m256i afterSign = _mm256_srlv_epi64(head, _mm256_and_si256(negative, c.charBits));
  const __m256i zeroPoint = _mm256_cmpeq_epi64(_mm256_and_si256(afterSign, c.lowTwoBytes), c.zeroPoint);
  // Digits after the point: the length less the "0." and the sign (-1).
  const __m256i digits = _mm256_add_epi64(_mm256_sub_epi64(_mm256_sub_epi64(ends, starts), c.two), negative);
  // No digits ("0.", "-0.") read as zero, as they should: all eight
  // characters of the tail are cleared then.
  const __m256i counted = _mm256_cmpgt_epi64(c.digitLimit, digits);
  // The tail's characters before the digits cleared.
  const __m256i digitBytes =
      _mm256_sllv_epi64(c.allOnes, _mm256_sub_epi64(c.bitsInLane, _mm256_slli_epi64(digits, 3)));
  const __m256i packed = _mm256_and_si256(_mm256_sub_epi8(tail, c.zero), digitBytes);
  const __m256i decimal = _mm256_cmpeq_epi8(_mm256_max_epu8(packed, c.nine), c.nine);
  const __m256i fours = _mm256_madd_epi16(_mm256_maddubs_epi16(packed, c.pairWeights), c.fourWeights);
  const __m256i mantissas = _mm256_add_epi64(_mm256_mul_epu32(fours, c.tenThousand), _mm256_srli_epi64(fours, 32));
  // Below 10^8, so the sum with 2^52 as a double is exact.
  const __m256d magnitudes = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(mantissas, c.exponentBits)),
                                           _mm256_castsi256_pd(c.exponentBits));
  const __m256d signedValues = _mm256_or_pd(magnitudes, _mm256_castsi256_pd(_mm256_and_si256(negative, c.signBit)));
  // The scale's index kept inside the table whatever the lane holds.
  const __m256i firstHalves = _mm256_permutevar8x32_epi32(digits, c.lowHalves);
  const __m256d scales =
      _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(c.digitScales, firstHalves)));
  values = _mm256_div_pd(signedValues, scales);
  const __m256i ok = _mm256_and_si256(_mm256_and_si256(zeroPoint, counted), _mm256_cmpeq_epi64(decimal, c.allOnes));
  return _mm256_movemask_pd(_mm256_castsi256_pd(ok)) == 0xF;
}

// A listed word the one-at-a-time way, when it is short and the type holds
// its mantissa and scale exactly: its signed mantissa to out, its scale to
// scales. False for any other word, which then goes the scalar way.
template <class Real>
__attribute__((target("avx2"), always_inline)) inline bool takeShortWord(const WordBytes& bytes, const char* word,
                                                                        int length, Real* out, std::size_t& taken,
                                                                        Real* scales, std::size_t& held) {
  using Range = ExactRange<Real>;
  std::uint64_t mantissa = 0;
  int fraction = 0;
  bool negative = false;
  if (length > kShortWordChars ||
      !(zeroPointWord(word, length, mantissa, fraction, negative) ||
        shortWord(bytes, word, length, mantissa, fraction, negative)) ||
      mantissa > Range::kMantissa || fraction > Range::kPower)
    return false;
  const Real m = static_cast<Real>(mantissa);
  out[taken++] = negative ? -m : m;
  scales[held++] = Range::kPowers[fraction];
  return true;
}

// scanNumbers for a few floats (a record's region), one word at a time:
// each word of at most 15 characters followed by white space goes through
// shortWord when the type holds its mantissa and scale exactly, others the
// scalar way. A wide row scan would spend more on starting than on so few
// words. Returns the count taken; next is the end of the last one.
__attribute__((target("avx2,bmi"))) std::size_t scanFewFloats(const char*& next, const char* last, float* out,
                                                              std::size_t count) {
  using Range = ExactRange<float>;
  const WordBytes bytes = wordBytes();
  const __m128i tab = _mm256_castsi256_si128(bytes.tab);
  const __m128i controlSpan = _mm256_castsi256_si128(bytes.controlSpan);
  const __m128i blank = _mm256_castsi256_si128(bytes.blank);
  std::size_t taken = 0;
  const char* p = next;
  while (taken < count) {
    const char* word = skipSpace(p, last);
    if (last - word < kShortWordChars) break;
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(word));
    const __m128i control = _mm_sub_epi8(c, tab);
    const unsigned white = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(c, blank), _mm_cmpeq_epi8(_mm_min_epu8(control, controlSpan), control))));
    const int length = static_cast<int>(_tzcnt_u32(white | (1u << kShortWordChars)));
    std::uint64_t mantissa = 0;
    int fraction = 0;
    bool negative = false;
    float value = 0;
    if (length < kShortWordChars && shortWord(bytes, word, length, mantissa, fraction, negative) &&
        mantissa <= Range::kMantissa && fraction <= Range::kPower) {
      const float m = static_cast<float>(mantissa);
      value = (negative ? -m : m) / Range::kPowers[fraction];
      p = word + length;
    } else {
      p = scanRowRealApart(word, last, value);
      if (!p) break;
    }
    out[taken++] = value;
    next = p;
  }
  return taken;
}

// scanNumbers as far as 64 characters and a word of 16 lie before last;
// p moves as scanNumbers' own position would. Returns the count taken.
// Each round lists words first, block after block, up to kListWords of
// them, and then converts the list: doubles four at a time where all four
// have the form above, the others and all floats one at a time (their
// values divided in batches). A word that is not short (longer than 16
// characters, or not [-]digits[.digits]), or whose mantissa or scale the
// type does not hold exactly (only floats have such), goes the scalar way;
// the words listed after it are dropped, and the next round starts where
// that scan ended, which need not be white space.
template <class Real>
__attribute__((target("avx2,bmi"))) std::size_t scanRowWide(const char*& next, const char* last, Real* out,
                                                            std::size_t count) {
  constexpr bool kGroups = std::is_same_v<Real, double>;
  constexpr std::size_t kListWords = 128;
  // Room for the listed words and for the entries written past them (a
  // block's words are listed four at a time).
  constexpr std::size_t kListRoom = kListWords + kBlockChars / 2 + kGroupWords;
  alignas(32) Real scales[kListWords + 1];
  alignas(32) std::int64_t startAt[kListRoom];   // the listed words, as places from base
  alignas(32) std::int64_t endAt[kListRoom];
  const WordBytes bytes = wordBytes();
  const ZeroPointLanes lanes = zeroPointLanes();
  const char* const base = next;
  std::size_t taken = 0;
  const char* p = next;
  while (taken < count && last - p >= kBlockChars + kShortWordChars) {
    // The list: each end in a block closes a word that starts in it (a
    // block starts at a word's start or at white space), and a word that
    // goes on beyond the block has the last start and starts the next one.
    const std::size_t wanted = std::min(count - taken, kListWords);
    std::size_t listed = 0;
    const char* listEnd = p;   // where the words after the list start
    const char* longWord = nullptr;   // a word longer than a block, after the list
    for (const char* q = p; listed < wanted && last - q >= kBlockChars + kShortWordChars;) {
      const std::uint64_t white = whiteBytes(bytes, q) | (std::uint64_t(whiteBytes(bytes, q + 32)) << 32);
      std::uint64_t starts = ~white & ((white << 1) | 1);
      std::uint64_t ends = white & (~white << 1);
      const std::size_t blockWords = static_cast<std::size_t>(__builtin_popcountll(ends));
      const bool open = static_cast<std::size_t>(__builtin_popcountll(starts)) > blockWords;
      const int openStart = 63 - __builtin_clzll(starts | 1);
      const std::size_t words = std::min(blockWords, wanted - listed);
      // Four at a time with no test per word: entries past the words wanted
      // are written but not counted.
      const std::int64_t at = q - base;
      for (std::size_t k = listed; k < listed + words; k += 4) {
        for (std::size_t j = k; j < k + 4; ++j) {
          startAt[j] = at + static_cast<std::int64_t>(_tzcnt_u64(starts));
          endAt[j] = at + static_cast<std::int64_t>(_tzcnt_u64(ends));
          starts = _blsr_u64(starts);
          ends = _blsr_u64(ends);
        }
      }
      listed += words;
      if (words < blockWords || listed == wanted) {   // the scan stops at the end of the last word listed
        listEnd = base + endAt[listed - 1];
        break;
      }
      if (open && openStart == 0) {
        longWord = q;
        listEnd = q;
        break;
      }
      q += open ? openStart : kBlockChars;
      listEnd = q;
    }
    if (listed == 0 && !longWord) break;   // no block fits before last
    // The conversion.
    std::size_t held = 0;   // values out[taken - held, taken) still to be divided by scales[0, held)
    std::size_t k = 0;
    const char* word = longWord;   // a word for the scalar way
    while (k < listed) {
      if constexpr (kGroups) {
        if (listed - k >= kGroupWords && endAt[k] >= kTailChars) {
          __m256d values;
          if (fourZeroPointWords(lanes, base, startAt + k, endAt + k, values)) {
            if (held > 0) {
              divideBatch(out + taken - held, scales, held);
              held = 0;
            }
            _mm256_storeu_pd(out + taken, values);
            taken += kGroupWords;
            k += kGroupWords;
            continue;
          }
        }
      }
      if (!takeShortWord(bytes, base + startAt[k], static_cast<int>(endAt[k] - startAt[k]), out, taken, scales, held)) {
        word = base + startAt[k];   // the words listed after it are dropped
        break;
      }
      ++k;
    }
    divideBatch(out + taken - held, scales, held);
    p = listEnd;
    if (word) {
      Real value = 0;
      const char* end = scanRowRealApart(word, last, value);
      if (!end) {
        p = word;
        break;
      }
      out[taken++] = value;
      p = end;
    }
  }
  next = p;
  return taken;
}

// --- reading rows on 512-bit vector units ---
//
// The 64 characters of a block lie in one register, and the blocks follow
// one another at a fixed step. The words that end in a block are listed by
// their starts and ends, compressed out of the white-space mask; the first
// of them may have started in the block before, so places count in a window
// of 128 characters, that block and this one. Four words at a time are moved
// by one byte permute into the four 128-bit lanes of a register, each at its
// lane's end, and converted by shortWord's steps in all lanes at once: the
// same mantissa and scale, the same division (for doubles as for floats,
// whose words the type must take exactly as well). A word that is not of
// the short form goes the scalar way, and the blocks start anew where that
// scan ended.

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct BlockBytes {
  alignas(64) signed char value[kBlockChars];
};
template <class Byte>
constexpr BlockBytes blockBytes(Byte byte) {
  BlockBytes t{};
  for (int k = 0; k < kBlockChars; ++k) t.value[k] = static_cast<signed char>(byte(k));
  return t;
}
constexpr int kLaneChars = 16;
constexpr int kLaneWords = kBlockChars / kLaneChars;   // words converted at once
// The block's places in its window (the block before it, then the block).
constexpr BlockBytes kWindowPlaces = blockBytes([](int k) { return kBlockChars + k; });
constexpr BlockBytes kLaneOfByte = blockBytes([](int k) { return k / kLaneChars; });
constexpr BlockBytes kFromLaneEnd = blockBytes([](int k) { return k % kLaneChars - kLaneChars; });
constexpr std::uint64_t kLaneLastBytes = 0x8000800080008000ULL;   // bit 15 of each 16-bit lane of a byte mask
constexpr std::uint64_t kLaneHalves = 0x7FFF7FFF7FFF7FFFULL;      // bits 0 to 14 of each
// 10^k as floats for k = 0 .. 10, the scales a float takes exactly (then 1s).
alignas(64) constexpr float kFloatScales[16] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f,
                                                1e8f, 1e9f, 1e10f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// Four words of a block, from word `first` of its lists, one in each
// 128-bit lane: the mantissa and the digits after the point, in the first
// 64-bit element of each lane, their signs (element masks) and the bytes
// that fail the form [-]digits[.digits] in at most 16 characters, lane i's
// in bits 16 i to 16 i + 15.
struct LaneWords {
  __m512i mantissa;
  __m512i fraction;
  __mmask8 negative;
  __mmask64 bad;
};

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi"), always_inline)) inline LaneWords
laneWords(__m512i previous, __m512i block, __m512i wordStarts, __m512i wordEnds, int first) {
  const __m512i nine = _mm512_set1_epi8(9);
  const __m512i word =
      _mm512_add_epi8(_mm512_load_si512(kLaneOfByte.value), _mm512_set1_epi8(static_cast<char>(first)));
  const __m512i start = _mm512_permutexvar_epi8(word, wordStarts);
  const __m512i end = _mm512_permutexvar_epi8(word, wordEnds);
  // Lane byte j takes window character end - 16 + j, if the word has it.
  const __m512i from = _mm512_add_epi8(end, _mm512_load_si512(kFromLaneEnd.value));
  const __mmask64 kept = _mm512_cmpge_epi8_mask(from, start);
  const __mmask64 tooLong = _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(end, start), _mm512_set1_epi8(kLaneChars));
  const __m512i digits =
      _mm512_maskz_sub_epi8(kept, _mm512_permutex2var_epi8(previous, from, block), _mm512_set1_epi8('0'));
  const __mmask64 point = _mm512_cmpeq_epi8_mask(digits, _mm512_set1_epi8('.' - '0'));
  const __mmask64 sign =
      _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(from, start), digits, _mm512_set1_epi8('-' - '0'));
  // The bytes up to a lane's point take their left neighbour's value, so the
  // point drops out: with w the lane's point bits, 2 w - 1 are the bytes up
  // to its point. A point in a lane's last byte is left in place (nothing
  // passes into the next lane), as is a second point: both fail the digit
  // test.
  const std::uint64_t inner = std::uint64_t(point) & ~kLaneLastBytes;
  const std::uint64_t before = (inner << 1) - (((inner + kLaneHalves) & kLaneLastBytes) >> (kLaneChars - 1));
  const __m512i unsignedDigits = _mm512_maskz_mov_epi8(~sign, digits);
  const __m512i packed = _mm512_mask_mov_epi8(unsignedDigits, before, _mm512_bslli_epi128(unsignedDigits, 1));
  LaneWords words;
  // Failing bytes: no digit once packed, a word too long for its lane, a
  // word that does not end in a digit ("-").
  words.bad = _mm512_cmpgt_epu8_mask(packed, nine) | tooLong |
              _mm512_mask_cmpgt_epu8_mask(kLaneLastBytes, digits, nine);
  // Pairs, fours, eights, then the first eight digits times 10^8 plus the
  // last eight.
  const __m512i pairs = _mm512_maddubs_epi16(packed, _mm512_set1_epi16(0x010A));
  const __m512i fours = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
  const __m512i eights = _mm512_madd_epi16(_mm512_packus_epi32(fours, fours), _mm512_set1_epi32(0x00012710));
  words.mantissa =
      _mm512_add_epi64(_mm512_mul_epu32(eights, _mm512_set1_epi64(100000000)), _mm512_srli_epi64(eights, 32));
  // Digits after the point: 16 less the bytes up to it, where there is one.
  const __m512i counts = _mm512_sad_epu8(_mm512_maskz_set1_epi8(before, 1), _mm512_setzero_si512());
  const __m512i upToPoint = _mm512_add_epi64(counts, _mm512_bsrli_epi128(counts, 8));
  words.fraction = _mm512_maskz_sub_epi64(_mm512_test_epi64_mask(upToPoint, upToPoint),
                                          _mm512_set1_epi64(kLaneChars), upToPoint);
  // The sign from each word's first character, spread over its lane.
  words.negative =
      _mm512_cmpeq_epi64_mask(_mm512_permutex2var_epi8(previous, start, block), _mm512_set1_epi8('-'));
  return words;
}

// The quotients of the four lanes' words (value), the lanes whose mantissa
// or scale the type does not take exactly (beyond: bit 2 i for lane i), and
// the store of the first lanes' quotients.
template <class Real>
struct LaneQuotients;

template <>
struct LaneQuotients<double> {
  using Vector = __m256d;
  __attribute__((target("avx512f,avx512dq"), always_inline)) static __m256d value(const LaneWords& words) {
    const __m512d scale =
        _mm512_permutex2var_pd(_mm512_load_pd(kScales), words.fraction, _mm512_load_pd(kScales + 8));
    __m512d numerator = _mm512_cvtepu64_pd(words.mantissa);
    numerator = _mm512_mask_xor_pd(numerator, words.negative, numerator, _mm512_set1_pd(-0.0));
    // All elements are divided; the lanes' first elements move to the front.
    const __m512i firsts = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    return _mm512_castpd512_pd256(_mm512_permutexvar_pd(firsts, _mm512_div_pd(numerator, scale)));
  }
  // A mantissa above 2^53 has 16 digits, so no sign and no point: the word
  // is an integer, whose conversion is its correctly rounded value.
  static unsigned beyond(const LaneWords&) { return 0; }
  __attribute__((target("avx512f,avx512vl"), always_inline)) static void store(double* out, int count, __m256d q) {
    _mm256_mask_storeu_pd(out, static_cast<__mmask8>((1u << count) - 1), q);
  }
};

template <>
struct LaneQuotients<float> {
  using Vector = __m128;
  __attribute__((target("avx512f,avx512dq,avx512vl"), always_inline)) static __m128 value(const LaneWords& words) {
    const __m256 scale = _mm512_castps512_ps256(_mm512_permutexvar_ps(
        _mm512_castsi256_si512(_mm512_cvtepi64_epi32(words.fraction)), _mm512_load_ps(kFloatScales)));
    __m256 numerator = _mm512_cvtepu64_ps(words.mantissa);
    numerator = _mm256_mask_xor_ps(numerator, words.negative, numerator, _mm256_set1_ps(-0.0f));
    const __m256i firsts = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
    return _mm256_castps256_ps128(_mm256_permutexvar_ps(firsts, _mm256_div_ps(numerator, scale)));
  }
  __attribute__((target("avx512f"), always_inline)) static unsigned beyond(const LaneWords& words) {
    return _mm512_cmpgt_epu64_mask(words.mantissa, _mm512_set1_epi64(ExactRange<float>::kMantissa)) |
           _mm512_cmpgt_epu64_mask(words.fraction, _mm512_set1_epi64(ExactRange<float>::kPower));
  }
  __attribute__((target("avx512f,avx512vl"), always_inline)) static void store(float* out, int count, __m128 q) {
    _mm_mask_storeu_ps(out, static_cast<__mmask8>((1u << count) - 1), q);
  }
};

// Where a row scan stands between blocks.
struct RowState {
  const char* p;          // the block
  __m512i previous;       // the block before it: window places 0 to 63
  bool open = false;      // a word of the previous block goes on into this one
  int openStart = 0;      // its start's window place
};

// --- regular blocks of descriptor rows ---
//
// Nearly every block of a point file's descriptor rows is regular: at most
// eight of the words wanted end in it, and each of them is "0." or "-0."
// and then 1 to 8 digits, or 9 of which the first is 0, after one
// white-space character. Runs of such blocks are converted in two passes of
// up to kRunBlocks blocks. The first finds each block's word ends from its
// white-space mask (one compression); each word is taken to start one place
// after the end of the word before (where the white space between them is
// longer, the word so taken starts with white space and fails the form).
// The second converts the blocks whose ends are known, eight words at a
// time, one in each 64-bit lane, so that the conversions of neighbouring
// blocks overlap instead of each waiting for its block's white space. A
// lane holds its word's first eight characters (for the sign, the "0." and
// a ninth digit's 0) and its last eight (the digits, the characters before
// them cleared: leading zeros), each moved there by one byte permute of the
// window; the value is the same division as the one-at-a-time way's,
// digits / 10^(digits after the point). The first block with a word wanted
// of another form, or with more than eight of them, goes the general way.

constexpr int kRunBlocks = 8;
constexpr int kRegularWords = 8;       // words a regular block holds at most, one per 64-bit lane
constexpr int kLongestFraction = 9;    // "0." and nine digits, the first of them 0
constexpr int kLaneBytes = 8;
constexpr BlockBytes kLaneOfByte8 = blockBytes([](int k) { return k / kLaneBytes; });
constexpr BlockBytes kLaneBeforeOfByte8 = blockBytes([](int k) { return k / kLaneBytes - 1; });
constexpr BlockBytes kAfterPlace = blockBytes([](int k) { return k % kLaneBytes + 1; });
constexpr BlockBytes kBeforeEnd = blockBytes([](int k) { return k % kLaneBytes - kLaneBytes; });
constexpr std::uint64_t kFirstLaneBytes = 0xFF;
// The digit bytes of a lane's last eight characters, by the count of digits
// after the point (0 for none, all eight from 8 on).
alignas(64) constexpr std::uint64_t kTailDigitBytes[16] = {
    0,  ~0ULL << 56, ~0ULL << 48, ~0ULL << 40, ~0ULL << 32, ~0ULL << 24, ~0ULL << 16, ~0ULL << 8,
    ~0ULL, ~0ULL,    ~0ULL,       ~0ULL,       ~0ULL,       ~0ULL,       ~0ULL,       ~0ULL};

// The words of a regular block: ends holds their end places (window places,
// in order), before the place before the first one's start. Their values go
// to values; the lanes whose words do not have the form are returned.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi"), always_inline)) inline __mmask8
regularBlockWords(__m512i previous, __m512i block, __m512i ends, int before, __m512d& values) {
  const __m512i lowByte = _mm512_set1_epi64(0xFF);
  // Lane i: word i's last eight characters, and its first eight, which
  // start one place after the end of word i - 1.
  const __m512i tailPlaces = _mm512_add_epi8(_mm512_permutexvar_epi8(_mm512_load_si512(kLaneOfByte8.value), ends),
                                             _mm512_load_si512(kBeforeEnd.value));
  const __m512i headPlaces = _mm512_add_epi8(
      _mm512_mask_permutexvar_epi8(_mm512_set1_epi8(static_cast<char>(before)), ~__mmask64(kFirstLaneBytes),
                                   _mm512_load_si512(kLaneBeforeOfByte8.value), ends),
      _mm512_load_si512(kAfterPlace.value));
  const __m512i head = _mm512_permutex2var_epi8(previous, headPlaces, block);
  const __m512i tail = _mm512_permutex2var_epi8(previous, tailPlaces, block);
  // The length less 2 in the low byte, from the two first places.
  const __m512i lengthLess2 = _mm512_and_si512(
      _mm512_add_epi8(_mm512_sub_epi8(tailPlaces, headPlaces), _mm512_set1_epi8(kLaneBytes - 2)), lowByte);
  const __mmask8 negative = _mm512_cmpeq_epi64_mask(_mm512_and_si512(head, lowByte), _mm512_set1_epi64('-'));
  const __m512i afterSign = _mm512_mask_srli_epi64(head, negative, head, 8);
  // Digits after the point: the length less the "0." and the sign.
  const __m512i fraction = _mm512_mask_sub_epi64(lengthLess2, negative, lengthLess2, _mm512_set1_epi64(1));
  // 1 to 8 of them, or 9 with a leading 0: fraction - 1, plus 1 where the
  // digit after the point is no 0, lies in 0 .. 8.
  const __m512i notZero = _mm512_min_epu64(
      _mm512_xor_si512(_mm512_and_si512(_mm512_srli_epi64(afterSign, 16), lowByte), _mm512_set1_epi64('0')),
      _mm512_set1_epi64(1));
  const __m512i counted = _mm512_add_epi64(_mm512_sub_epi64(fraction, _mm512_set1_epi64(1)), notZero);
  const __m512i badCount = _mm512_xor_si512(counted, _mm512_min_epu64(counted, _mm512_set1_epi64(kLongestFraction - 1)));
  const __m512i badHead =
      _mm512_xor_si512(_mm512_and_si512(afterSign, _mm512_set1_epi64(0xFFFF)), _mm512_set1_epi64('0' | ('.' << 8)));
  const __m512i digits = _mm512_and_si512(
      _mm512_sub_epi8(tail, _mm512_set1_epi8('0')),
      _mm512_permutex2var_epi64(_mm512_load_si512(kTailDigitBytes), fraction, _mm512_load_si512(kTailDigitBytes + 8)));
  const __m512i badDigits = _mm512_subs_epu8(digits, _mm512_set1_epi8(9));
  const __m512i bad = _mm512_ternarylogic_epi64(badHead, badDigits, badCount, 0xFE);   // a | b | c
  // Pairs, fours, then the first four digits times 10^4 plus the last four.
  const __m512i fours = _mm512_madd_epi16(_mm512_maddubs_epi16(digits, _mm512_set1_epi16(0x010A)),
                                          _mm512_set1_epi32(0x00010064));
  const __m512i mantissas =
      _mm512_add_epi64(_mm512_mul_epu32(fours, _mm512_set1_epi64(10000)), _mm512_srli_epi64(fours, 32));
  __m512d numerator = _mm512_cvtepu64_pd(mantissas);
  numerator = _mm512_mask_xor_pd(numerator, negative, numerator, _mm512_set1_pd(-0.0));
  values = _mm512_div_pd(numerator,
                         _mm512_permutex2var_pd(_mm512_load_pd(kScales), fraction, _mm512_load_pd(kScales + 8)));
  return _mm512_test_epi64_mask(bad, bad);
}

// From s on, runs of regular blocks (see above), up to count values in
// all; s moves past the blocks converted. True when count was reached (next
// is then the end of the last word taken); false at the first block that
// must go the general way, or where no block fits before last.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,bmi"))) bool scanRegularBlocks(
    RowState& s, const char* last, double* out, std::size_t& taken, std::size_t count, const char*& next) {
  alignas(64) std::uint8_t endAt[kRunBlocks][kBlockChars];
  int before[kRunBlocks];
  int wordsAt[kRunBlocks];
  bool openAt[kRunBlocks];
  int openStartAt[kRunBlocks];
  const __m512i places = _mm512_load_si512(kWindowPlaces.value);
  for (;;) {
    int blocks = 0;
    std::size_t listed = 0;
    bool open = s.open;
    int openStart = s.openStart;
    for (const char* q = s.p; blocks < kRunBlocks && last - q >= kBlockChars && taken + listed < count;
         q += kBlockChars, ++blocks) {
      const __m512i block = _mm512_loadu_si512(q);
      const std::uint64_t white =
          _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(' ')) |
          _mm512_cmple_epu8_mask(_mm512_sub_epi8(block, _mm512_set1_epi8('\t')), _mm512_set1_epi8('\r' - '\t'));
      const std::uint64_t afterWhite = (white << 1) | (open ? 0 : 1);
      const std::uint64_t ends = white & ~afterWhite;
      const int words = __builtin_popcountll(ends);
      // Only the words wanted count: a row's last block holds the start of
      // what follows it.
      if (std::min(std::size_t(words), count - taken - listed) > kRegularWords || (open && white == 0)) break;
      _mm512_store_si512(endAt[blocks], _mm512_maskz_compress_epi8(ends, places));
      // The place before the first word's start: an open word's start, else
      // the block's first character or, where that is white, the second.
      before[blocks] = open ? openStart - 1 : kBlockChars - 1 + static_cast<int>(white & 1);
      wordsAt[blocks] = words;
      openAt[blocks] = open;
      openStartAt[blocks] = openStart;
      listed += static_cast<std::size_t>(words);
      open = (white >> 63) == 0;
      openStart = 63 - __builtin_clzll((~white & afterWhite) | 1);
    }
    __m512i previous = s.previous;
    for (int b = 0; b < blocks; ++b) {
      const char* p = s.p + b * kBlockChars;
      const __m512i block = _mm512_loadu_si512(p);
      const int room = static_cast<int>(std::min<std::size_t>(std::size_t(wordsAt[b]), count - taken));
      const __mmask8 wanted = static_cast<__mmask8>((1u << room) - 1);
      __m512d values;
      if ((regularBlockWords(previous, block, _mm512_load_si512(endAt[b]), before[b], values) & wanted) != 0) {
        s.p = p;   // this block goes the general way
        s.previous = previous;
        s.open = openAt[b];
        s.openStart = openStartAt[b];
        return false;
      }
      _mm512_mask_storeu_pd(out + taken, wanted, values);
      taken += static_cast<std::size_t>(room);
      if (taken == count) {
        next = p + (endAt[b][room - 1] - kBlockChars);
        return true;
      }
      previous = block;
    }
    s.p += blocks * kBlockChars;
    s.previous = previous;
    s.open = open;
    s.openStart = openStart;
    if (blocks < kRunBlocks) return false;
  }
}

// scanRowWide's task, 64 characters at a time. The blocks follow one
// another at a fixed step, so that no block's reading waits for the words
// of the one before; the words that end in a block are converted with it,
// from a window of that block and the one before (where the first of them
// may start).
template <class Real>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,bmi"))) std::size_t scanRowAvx512(
    const char*& next, const char* last, Real* out, std::size_t count) {
  alignas(64) std::uint8_t startAt[kBlockChars];
  alignas(64) std::uint8_t endAt[kBlockChars];
  const __m512i places = _mm512_load_si512(kWindowPlaces.value);
  std::size_t taken = 0;
  RowState s{next, _mm512_setzero_si512()};   // window place k is character k - 64 from s.p
  while (taken < count && last - s.p >= kBlockChars) {
    if constexpr (std::is_same_v<Real, double>) {
      if (scanRegularBlocks(s, last, out, taken, count, next)) return taken;
      if (last - s.p < kBlockChars) break;
    }
    // One block the general way.
    const char* const p = s.p;
    const bool open = s.open;
    const int openStart = s.openStart;
    const __m512i previous = s.previous;
    const __m512i block = _mm512_loadu_si512(p);
    const std::uint64_t white =
        _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(' ')) |
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(block, _mm512_set1_epi8('\t')), _mm512_set1_epi8('\r' - '\t'));
    // A word that goes the scalar way; the blocks start anew where its scan
    // ended, which need not be white space.
    const char* scalarWord = nullptr;
    if (open && white == 0) scalarWord = p + (openStart - kBlockChars);   // a word of more than 64 characters
    // Bit k: character k - 1 is white space, or (k = 0) no word runs into
    // the block. An open word's start heads the list of starts.
    const std::uint64_t afterWhite = (white << 1) | (open ? 0 : 1);
    const std::uint64_t starts = ~white & afterWhite;
    const std::uint64_t ends = white & ~afterWhite;
    const int words = __builtin_popcountll(ends);   // the words that end in the block
    const __m512i wordStarts = _mm512_maskz_compress_epi8(
        starts | (open ? 1 : 0), _mm512_mask_set1_epi8(places, open ? 1 : 0, static_cast<char>(openStart)));
    const __m512i wordEnds = _mm512_maskz_compress_epi8(ends, places);
    _mm512_store_si512(startAt, wordStarts);
    _mm512_store_si512(endAt, wordEnds);
    for (int w = 0; w < words && !scalarWord; w += kLaneWords) {
      const int room = static_cast<int>(std::min<std::size_t>({std::size_t(words - w), kLaneWords, count - taken}));
      using Quotients = LaneQuotients<Real>;
      const LaneWords lanes = laneWords(previous, block, wordStarts, wordEnds, w);
      const typename Quotients::Vector quotients = Quotients::value(lanes);
      // Only a branch waits for the checks, not the count taken, on which
      // the next words' places depend.
      const std::uint64_t bad = lanes.bad & (~std::uint64_t(0) >> (kBlockChars - kLaneChars * room));
      const unsigned beyond = Quotients::beyond(lanes) & 0x55u & ((1u << (2 * room)) - 1);
      if ((bad | beyond) != 0) {   // the first lane that fails goes the scalar way
        const int converted = std::min(static_cast<int>(_tzcnt_u64(bad)) / kLaneChars,
                                       static_cast<int>(_tzcnt_u32(beyond)) / 2);
        Quotients::store(out + taken, converted, quotients);
        taken += static_cast<std::size_t>(converted);
        scalarWord = p + (startAt[w + converted] - kBlockChars);
        break;
      }
      Quotients::store(out + taken, room, quotients);
      taken += static_cast<std::size_t>(room);
      if (taken == count) {   // next stays at the end of the last word taken
        next = p + (endAt[w + room - 1] - kBlockChars);
        return taken;
      }
    }
    if (scalarWord) {
      Real value = 0;
      const char* end = scanRowReal(scalarWord, last, value);
      if (!end) {
        next = scalarWord;
        return taken;
      }
      out[taken++] = value;
      s.p = end;
      s.open = false;
      continue;
    }
    // A word that goes on beyond the block starts at its last start.
    s.open = (white >> 63) == 0;
    s.openStart = 63 - __builtin_clzll(starts | 1);
    s.previous = block;
    s.p = p + kBlockChars;
  }
  next = s.open ? s.p + (s.openStart - kBlockChars) : s.p;
  return taken;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

char* formatSpacedReals(char* out, const double* values, std::size_t count) {
  std::size_t k = 0;
#ifdef KESTREL_X86
  if (usingAvx512())
    for (; k + 8 <= count; k += 8) out = formatEightReals(out, values + k);
  else if (usingWideVectors()) {
    k = count - count % 4;
    out = formatRealsByFour(out, values, k);
  }
#endif
  for (; k < count; ++k) {
    *out++ = ' ';
    out = formatReal(out, values[k]);
  }
  return out;
}

char* formatInteger(char* out, long long value) { return std::to_chars(out, out + kNumberChars, value).ptr; }

char* formatInteger(char* out, unsigned long long value) {
  return std::to_chars(out, out + kNumberChars, value).ptr;
}

Scanned scanNumber(const char* first, const char* last, double& value) { return scanReal(first, last, value); }

namespace {

// The rest of a row from taken on, the scalar way.
template <class Real>
std::size_t scanRowRest(const char*& next, const char* last, Real* out, std::size_t taken, std::size_t count) {
  const char* p = next;
  while (taken < count) {
    p = skipSpace(p, last);
    if (p == last) break;
    Real value = 0;
    const char* end = scanRowReal(p, last, value);
    if (!end) break;
    out[taken++] = value;
    p = end;
  }
  next = p;
  return taken;
}

}  // namespace

std::size_t scanNumbers(const char*& next, const char* last, double* out, std::size_t count) {
  std::size_t taken = 0;
#ifdef KESTREL_X86
  if (usingAvx512Bytes())
    taken = scanRowAvx512(next, last, out, count);
  else if (usingWideVectors())
    taken = scanRowWide(next, last, out, count);
#endif
  return scanRowRest(next, last, out, taken, count);
}

std::size_t scanNumbers(const char*& next, const char* last, float* out, std::size_t count) {
  std::size_t taken = 0;
#ifdef KESTREL_X86
  if (usingAvx512Bytes())
    taken = scanRowAvx512(next, last, out, count);
  else if (usingWideVectors())
    taken = count <= kFewWords ? scanFewFloats(next, last, out, count) : scanRowWide(next, last, out, count);
#endif
  return scanRowRest(next, last, out, taken, count);
}

Scanned scanNumber(const char* first, const char* last, float& value) { return scanReal(first, last, value); }

Scanned scanNumber(const char* first, const char* last, long& value) {
  using Unsigned = unsigned long;
  const bool negative = first != last && *first == '-';
  if (first != last && (*first == '+' || *first == '-')) ++first;
  const Unsigned max = negative ? Unsigned(std::numeric_limits<long>::max()) + 1 : Unsigned(std::numeric_limits<long>::max());
  Unsigned result = 0;
  bool digit = false;
  bool overflow = false;
  const char* end = takeBoundedDigits(first, last, max, result, digit, overflow);
  if (!digit) {
    value = 0;
    return {end, false};
  }
  if (overflow) {
    value = negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    return {end, false};
  }
  value = static_cast<long>(negative ? -result : result);
  return {end, true};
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
  const bool negative = first != last && *first == '-';
  if (first != last && (*first == '+' || *first == '-')) ++first;
  unsigned int result = 0;
  bool digit = false;
  bool overflow = false;
  const char* end =
      takeBoundedDigits(first, last, std::numeric_limits<unsigned int>::max(), result, digit, overflow);
  if (!digit) {
    value = 0;
    return {end, false};
  }
  if (overflow) {
    value = std::numeric_limits<unsigned int>::max();
    return {end, false};
  }
  value = negative ? -result : result;   // a minus sign wraps, as in the stream
  return {end, true};
}

}  // namespace kestrel
