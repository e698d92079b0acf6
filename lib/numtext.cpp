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

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>
#include <system_error>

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
char* layOutDigits(char* out, bool negative, std::uint32_t d, int exponent) {
  // The six digits as characters, then scratch bytes: the text is laid out
  // with whole 8-byte copies, of which only the part up to the returned end
  // counts. used: the digits left once trailing zeros go.
  char digits[16] = {};
  std::memcpy(digits, kDigitPairs + 2 * (d / 10000), 2);
  std::memcpy(digits + 2, kDigitPairs + 2 * (d / 100 % 100), 2);
  std::memcpy(digits + 4, kDigitPairs + 2 * (d % 100), 2);
  const int used = kSignificantDigits - ((d % 10 == 0) + (d % 100 == 0) + (d % 1000 == 0) + (d % 10000 == 0) +
                                         (d % 100000 == 0));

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

std::size_t scanNumbers(const char*& next, const char* last, double* out, std::size_t count) {
  const char* p = next;
  std::size_t taken = 0;
  while (taken < count) {
    p = skipSpace(p, last);
    if (p == last) break;
    double value = 0.0;
    const char* shortEnd = scanShortReal(p, last, value);
    if (shortEnd) {
      out[taken++] = value;
      p = shortEnd;
      continue;
    }
    const Scanned scanned = scanReal(p, last, value);
    if (!scanned.number || scanned.next == last) break;
    out[taken++] = value;
    p = scanned.next;
  }
  next = p;
  return taken;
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
