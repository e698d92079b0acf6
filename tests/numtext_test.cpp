// The number texts of numtext against the streams they stand in for: every
// text written must be the one operator<< writes, and every text read must
// give what operator>> gives (value, failure and where extraction stops).
#include "numtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

using kestrel::formatInteger;
using kestrel::formatReal;
using kestrel::kNumberChars;
using kestrel::scanNumber;
using kestrel::scanNumbers;
using kestrel::Scanned;
using kestrel::skipSpace;

namespace {

constexpr int kRandomValues = 300000;
constexpr int kRandomTexts = 200000;

std::string streamText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <class Integer>
std::string streamInteger(Integer value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string ourText(double value) {
  char buffer[kNumberChars];
  return std::string(buffer, formatReal(buffer, value));
}

template <class Integer>
std::string ourInteger(Integer value) {
  char buffer[kNumberChars];
  return std::string(buffer, formatInteger(buffer, value));
}

double fromBits(std::uint64_t bits) {
  double d = 0.0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float fromBits32(std::uint32_t bits) {
  float f = 0.0f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

template <class T>
bool sameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What operator>> does with a text: the value it leaves, whether it failed,
// and how many characters it took.
template <class T>
struct Extraction {
  T value;
  bool failed;
  long taken;
};

template <class T>
Extraction<T> streamExtract(const std::string& text, T start) {
  std::istringstream in(text);
  T value = start;
  in >> value;
  const bool failed = in.fail();
  in.clear();
  const long taken = static_cast<long>(in.tellg());
  return {value, failed, taken};
}

template <class T>
Extraction<T> ourExtract(const std::string& text, T start) {
  const char* first = text.data();
  const char* last = first + text.size();
  const char* p = skipSpace(first, last);
  T value = start;
  if (p == last) return {value, true, static_cast<long>(text.size())};   // nothing to read: the value stays
  const Scanned s = scanNumber(p, last, value);
  return {value, !s.number, static_cast<long>(s.next - first)};
}

template <class T>
void expectSameExtraction(const std::string& text) {
  const T start = static_cast<T>(42);
  const Extraction<T> theirs = streamExtract<T>(text, start);
  const Extraction<T> ours = ourExtract<T>(text, start);
  EXPECT_EQ(ours.failed, theirs.failed) << "text '" << text << "'";
  EXPECT_EQ(ours.taken, theirs.taken) << "text '" << text << "'";
  EXPECT_TRUE(sameBits(ours.value, theirs.value))
      << "text '" << text << "': " << ours.value << " against " << theirs.value;
}

void expectSameForEveryType(const std::string& text) {
  expectSameExtraction<double>(text);
  expectSameExtraction<float>(text);
  expectSameExtraction<int>(text);
  expectSameExtraction<unsigned int>(text);
  expectSameExtraction<long>(text);
}

// Doubles whose seventh significant digit is an exact 5 followed by nothing:
// their six-digit rounding is a tie, broken to the even digit.
std::vector<double> exactTies() {
  constexpr int kPerShift = 50;
  std::vector<double> ties;
  for (int shift = 0; shift <= 6; ++shift) {
    // value = D / 10^shift with D a seven-digit number ending in 5 and a
    // multiple of 5^shift, so that value = (D / 5^shift) / 2^shift exactly.
    long long power5 = 1;
    for (int k = 0; k < shift; ++k) power5 *= 5;
    int found = 0;
    for (long long d = 1000005; d < 10000000 && found < kPerShift; d += 10) {
      if (d % power5 != 0) continue;
      ties.push_back(static_cast<double>(d / power5) / std::ldexp(1.0, shift));
      ++found;
    }
  }
  // And integers with such seven leading digits, times powers of ten.
  for (long long d = 1000005; d < 10000000; d += 999990)
    for (double scale = 1.0; scale < 1e9; scale *= 10.0) ties.push_back(static_cast<double>(d) * scale);
  return ties;
}

}  // namespace

TEST(NumText, TheProgramsRunInTheClassicLocale) {
  // The equivalences below hold for the classic locale's number punctuation;
  // the readers and writers fall back to the streams under any other.
  EXPECT_TRUE(std::locale() == std::locale::classic());
  std::ostringstream out;
  EXPECT_TRUE(out.getloc() == std::locale::classic());
  EXPECT_EQ(out.precision(), 6);
}

TEST(NumText, RealEdgeCasesAsTheStreamWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.04,
                                1e-5,
                                -1e-5,
                                1e-4,
                                9.99999e-5,
                                9.999995e-5,
                                9.9999949999e-5,
                                9.999995e-6,
                                999999.0,
                                999999.5,
                                999999.49999,
                                -999999.5,
                                99999.95,
                                1e5,
                                1e6,
                                123456789.0,
                                1.0 / 3.0,
                                2.0 / 3.0,
                                10.5,
                                20.25,
                                0.111111,
                                1e-17,
                                9.9e-18,
                                1.00000001e-17,
                                9007199254740991.0,
                                9007199254740992.0,
                                9007199254740993.0,
                                4503599627370496.0,
                                4503599627370495.5,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                fromBits(0x000fffffffffffffULL),
                                inf,
                                -inf,
                                nan,
                                -nan,
                                fromBits(0x7ff0000000000001ULL),
                                fromBits(0xfff8000000000001ULL)};
  for (int e = -325; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    values.push_back(p);
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, inf));
    values.push_back(-p);
    // Just below and above the halfway point to the next six-digit value.
    const double half = p * 9.999995;
    values.push_back(half);
    values.push_back(std::nextafter(half, 0.0));
    values.push_back(std::nextafter(half, inf));
  }
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  for (double v : exactTies()) {
    values.push_back(v);
    values.push_back(-v);
  }
  for (double v : values) EXPECT_EQ(ourText(v), streamText(v)) << std::hexfloat << v;
}

TEST(NumText, RandomDoublesAsTheStreamWritesThem) {
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> exponent(-70, 60);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int n = 0; n < kRandomValues; ++n) {
    const double anyBits = fromBits(random());
    ASSERT_EQ(ourText(anyBits), streamText(anyBits)) << std::hexfloat << anyBits;
    // Where the exact path works: magnitudes from about 1e-21 to 1e18.
    const double scaled = std::ldexp(unit(random), exponent(random));
    ASSERT_EQ(ourText(scaled), streamText(scaled)) << std::hexfloat << scaled;
    // Descriptor-like values, and values read back from six-digit texts,
    // which sit right at the rounding boundaries of the next digit.
    const double descriptor = unit(random) * std::pow(10.0, exponent(random) % 8);
    ASSERT_EQ(ourText(descriptor), streamText(descriptor)) << std::hexfloat << descriptor;
    const double boundary = std::stod(streamText(descriptor) + "5");
    ASSERT_EQ(ourText(boundary), streamText(boundary)) << std::hexfloat << boundary;
    ASSERT_EQ(ourText(std::nextafter(boundary, 0.0)), streamText(std::nextafter(boundary, 0.0)));
  }
}

TEST(NumText, SpacedRealsAreTheTextsOfFormatRealAfterSpaces) {
  // Rows of values of every kind, in runs of many lengths: each row's text
  // is that of formatReal, value by value, each after a space.
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<int> exponent(-70, 60);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> values;
  for (int n = 0; n < 20000; ++n) {
    const double descriptor = unit(random) * std::pow(10.0, exponent(random) % 12);
    const double boundary = std::stod(ourText(descriptor) + "5");
    values.insert(values.end(), {fromBits(random()), std::ldexp(unit(random), exponent(random)), descriptor, boundary,
                                 std::nextafter(boundary, 0.0), std::nextafter(boundary, 2.0)});
  }
  const double named[] = {0.0, -0.0, 1.0, -1.0, 0.5, 999999.5, 9999995.0, 0.0001, 9.999995e-5, 1e-10, 1e15, 1e16,
                          std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
  values.insert(values.end(), std::begin(named), std::end(named));
  for (std::size_t first = 0, count = 0; first < values.size(); first += count, count = count % 70 + 1) {
    count = std::min(count, values.size() - first);
    std::string expected;
    for (std::size_t k = first; k < first + count; ++k) expected += " " + ourText(values[k]);
    std::vector<char> buffer(count * (kNumberChars + 1));
    char* end = kestrel::formatSpacedReals(buffer.data(), values.data() + first, count);
    ASSERT_EQ(std::string(buffer.data(), end), expected) << "from " << first;
  }
}

TEST(NumText, IntegersAsTheStreamWritesThem) {
  std::mt19937_64 random(7);
  std::vector<long long> values = {0,
                                   1,
                                   -1,
                                   9,
                                   10,
                                   65,
                                   std::numeric_limits<int>::max(),
                                   std::numeric_limits<int>::min(),
                                   std::numeric_limits<long long>::max(),
                                   std::numeric_limits<long long>::min()};
  for (int n = 0; n < 10000; ++n) values.push_back(static_cast<long long>(random()) >> (n % 64));
  for (long long v : values) {
    EXPECT_EQ(ourInteger(v), streamInteger(v));
    const unsigned long long u = static_cast<unsigned long long>(v);
    EXPECT_EQ(ourInteger(u), streamInteger(u));
  }
}

TEST(NumText, WhiteSpaceIsTheClassicLocales) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale::classic());
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(kestrel::isStreamSpace(ch), ctype.is(std::ctype_base::space, ch)) << c;
  }
  const std::string text = " \t\n\v\f\r x";
  EXPECT_EQ(skipSpace(text.data(), text.data() + text.size()), text.data() + 7);
}

TEST(NumText, EdgeTextsReadAsTheStreamReadsThem) {
  const std::vector<std::string> texts = {
      "0", "-0", "+0", "00012", "-000", "0.", ".5", "5.", "-.5", "+.5", "1.5", "1.5.3", "1.e1", "1e", "1e+", "1e-",
      "1E5", "1e+5", "1e-5", "1e+-5", "1e5e3", "1e.5", "1-2", "1+2", ".", "-.", "+.", "-", "+", "--1", "+-1", "-+1",
      ".e1", "e1", "0x1p3", "0x12", "inf", "-inf", "INF", "nan", "NaN", "infinity", "  12", "\t-7\n", "12abc",
      "0.04", "10.5", "1.23457e+08", "1e-05", "-0.000198013",
      // limits of double
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
      "1e308", "1e309", "-1e309", "1e400", "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9e-324",
      "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324", "2.47032822920623272e-324",
      "1e-320", "1e-324", "1e-400", "-1e-400", "1e-99999999999", "1e99999999999999999999", "0e99999999999",
      "-0e-99999999999", "0.0000000000000000000000000000000000000000000000000000001e56",
      // limits of float
      "3.4028235e38", "3.40282346638528859811704183484516925440e+38", "3.4028236e38", "3.5e38", "1e39",
      "1.17549435e-38", "1.4e-45", "1.401298464324817e-45", "7.006492321624085e-46", "7.0064923216240854e-46",
      "7e-46", "1e-46", "16777216", "16777217", "16777217.0000000000001", "1e10", "1e11", "1.5e-10",
      // long and exact mantissas
      "0.1000000000000000055511151231257827021181583404541015625",
      "0.1000000000000000055511151231257827021181583404541015624",
      "0.1000000000000000055511151231257827021181583404541015626",
      "9007199254740993", "9007199254740993.0000000000000000001", "9007199254740992.9999999999999999999",
      "123456789012345678901234567890", "1.0000000000000000000000000000001", "99999999999999999999999999e-30",
      "000000000000000000000000000000000000001", "0.000000000000000000000000000000000000001",
      // integers
      "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296", "-4294967295",
      "-4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "99999999999999999999999", "-1", "65", "1.5", "0x", "-0x5",
      // nothing at all
      "", " ", "\n\n"};
  for (const std::string& text : texts) expectSameForEveryType(text);
  // Long digit strings on both sides of a tie.
  const std::string tie = "0.1000000000000000055511151231257827021181583404541015625";
  expectSameForEveryType(tie + std::string(500, '0'));
  expectSameForEveryType(tie + std::string(500, '0') + "1");
  expectSameForEveryType(std::string(400, '9'));
  expectSameForEveryType(std::string(400, '9') + "e-400");
  expectSameForEveryType("1" + std::string(308, '0'));
  expectSameForEveryType("1" + std::string(309, '0'));
}

TEST(NumText, RandomTextsReadAsTheStreamReadsThem) {
  std::mt19937_64 random(99);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  // Digits most of all, the other characters of numbers, white space, words,
  // and the characters next to the digits in the code table.
  const std::string alphabet = "0123456789012345678901234567890123456789+-..eE x\t\nainfINF/:;?\xb5";
  auto digits = [&](int count) {
    std::string s;
    for (int k = 0; k < count; ++k) s += static_cast<char>('0' + pick(10));
    return s;
  };
  for (int n = 0; n < kRandomTexts; ++n) {
    // Any characters of the number alphabet and some garbage.
    std::string noise;
    const int length = 1 + pick(24);
    for (int k = 0; k < length; ++k) noise += alphabet[pick(static_cast<int>(alphabet.size()))];
    expectSameForEveryType(noise);

    // A number in shape: sign, digits, point, digits, exponent, then a tail.
    std::string shaped;
    if (pick(3) == 0) shaped += pick(2) ? '-' : '+';
    if (pick(4) == 0) shaped += std::string(pick(4), '0');
    shaped += digits(pick(3) == 0 ? pick(30) : pick(9));
    if (pick(4) == 0) shaped += digits(pick(8)) + alphabet[pick(static_cast<int>(alphabet.size()))] + digits(9);
    if (pick(2)) shaped += '.' + (pick(3) == 0 ? std::string(pick(25), '0') : "") + digits(pick(3) == 0 ? pick(30) : pick(8));
    if (pick(2)) {
      shaped += pick(2) ? 'e' : 'E';
      if (pick(2)) shaped += pick(2) ? '-' : '+';
      shaped += digits(pick(5));
    }
    if (pick(3) == 0) shaped += alphabet[pick(static_cast<int>(alphabet.size()))];
    expectSameForEveryType(shaped);
    if (HasFailure()) return;
  }
}

TEST(NumText, WrittenValuesReadBackAsTheStreamReadsThem) {
  std::mt19937_64 random(3);
  for (int n = 0; n < kRandomValues / 3; ++n) {
    const double anyDouble = fromBits(random());
    const float anyFloat = fromBits32(static_cast<std::uint32_t>(random()));
    for (int precision : {6, 9, 17}) {
      std::ostringstream out;
      out.precision(precision);
      out << anyDouble << ' ' << static_cast<double>(anyFloat) << ' ' << std::ldexp(anyDouble, -900);
      std::istringstream words(out.str());
      std::string word;
      while (words >> word) {
        expectSameExtraction<double>(word);
        expectSameExtraction<float>(word);
      }
    }
    if (HasFailure()) return;
  }
}

// scanNumbers on text, with room for every count up to past what one-by-one
// extraction takes: the same values and the same stop, and nothing written
// past what was taken.
template <class Real>
void expectScanNumbersAsOneByOne(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // One by one: the values taken before one that is no number or that ends
  // at the end of the text, and where that one starts.
  std::vector<Real> values;
  const char* stop = first;
  for (const char* p = first;;) {
    p = skipSpace(p, last);
    stop = p;
    if (p == last) break;
    Real value = 0;
    const Scanned s = scanNumber(p, last, value);
    if (!s.number || s.next == last) break;
    values.push_back(value);
    p = s.next;
  }
  for (std::size_t count = 0; count <= values.size() + 1; ++count) {
    std::vector<Real> out(count + 1, Real(-1));
    const char* next = first;
    const std::size_t taken = scanNumbers(next, last, out.data(), count);
    const std::size_t expected = std::min(count, values.size());
    ASSERT_EQ(taken, expected) << "text '" << text << "', count " << count;
    for (std::size_t k = 0; k < taken; ++k)
      ASSERT_TRUE(sameBits(out[k], values[k])) << "text '" << text << "', value " << k;
    ASSERT_EQ(out[taken], Real(-1)) << "written past what was taken, text '" << text << "'";
    if (taken == values.size()) {
      ASSERT_EQ(skipSpace(next, last), stop) << "text '" << text << "'";
    } else {
      // Stopped by the count, at the end of the last value taken.
      ASSERT_TRUE(taken == 0 || !kestrel::isStreamSpace(next[-1])) << "text '" << text << "'";
      Real value = 0;
      const Scanned s = scanNumber(skipSpace(next, last), last, value);
      ASSERT_TRUE(s.number && sameBits(value, values[taken])) << "text '" << text << "', count " << count;
    }
  }
}

// expectScanNumbersAsOneByOne for every text, doubles and floats.
void expectScanNumbersAsOneByOne(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    expectScanNumbersAsOneByOne<double>(text);
    expectScanNumbersAsOneByOne<float>(text);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(NumText, ScanNumbersTakesWhatOneByOneWouldUpToTheFirstItCannotSettle) {
  std::vector<std::string> texts = {
      "", "  \n", "0.5", "0.5 ", "0.5 -0.25 1e-05\n3", "-0.00548443 0.00665097\n-0.0919066 0 ",
      "1 2 x 3", "1 2 1e 3 ", "1 1e400 2 ", "\t+.5\v-7.\f8\r", "1.5.3 4 ", "12abc 4 ", "7 nan 8 ",
      "0.1000000000000000055511151231257827021181583404541015625 9 "};
  // Words at the edges of the short path: 16 and 17 characters, mantissas
  // about 2^53 and 2^24, 10 and 11 digits after the point (the most a float
  // scale takes), words without digits, signs and points out of place, and
  // long words.
  const std::string edges[] = {"9007199254740992", "9007199254740993", "-900719925474099", "0.00000000000001",
                               "-0.0000000000001", "0.000000000000001", "16777216", "16777217", "1.0000000001",
                               "1.00000000001", "0.0000000001", "0.00000000001", "-", ".", "-.", "5.", ".5", "-.5", "--1", "1-", "0.5.", "-0",
                               "-0.0", "00000000000000012.5", "0001", std::string(70, '7'), "1" + std::string(80, '0'),
                               "-0." + std::string(140, '3'),
                               // The form "0." or "-0." and up to nine digits: one to nine digits,
                               // nine with a leading digit other than 0, and characters just outside
                               // the digits among them.
                               "0.", "-0.", "0.1", "-0.00000000", "0.99999999", "-0.099999999", "0.012345678",
                               "0.123456789", "-0.000881782", "0.0000000009", "0.12/45", "-0.12:45", "0.1234567/",
                               "0.:", "0.0", "1.5", "-1.25"};
  for (const std::string& edge : edges) {
    texts.push_back(edge + " 0.25 ");
    texts.push_back("0.75 " + edge + " 0.25 ");
  }
  // Rows as point files hold them: one digit, a point and 0 to 17 more
  // digits, either sign, ended by each kind of character, long enough for
  // the word-wise scan of the common form.
  std::mt19937_64 random(26);
  const std::string ends[] = {" ", "\n", "e5 ", "E-3 ", ".5 ", "x ", "\t"};
  for (int round = 0; round < 200; ++round) {
    std::string row;
    for (int n = 0; n < 12; ++n) {
      if (random() % 2) row += '-';
      row += static_cast<char>('0' + random() % 10);
      row += '.';
      for (int k = static_cast<int>(random() % 18); k > 0; --k) row += static_cast<char>('0' + random() % 10);
      row += ends[random() % 7];
    }
    texts.push_back(row);
  }
  // Long texts, as whole point files are: many numbers of the common form
  // and some others (the edges too), between runs of every kind of white
  // space (some long), and numbers that end at a character other than white
  // space.
  const std::string odd[] = {"1e-05", "-2.5e+10", "164.619", "0", "-1", "1.5-2.5", "+.5", "7."};
  const char white[] = {' ', '\n', '\t', '\r', '\v', '\f'};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int n = 0; n < 150; ++n) {
      const int kind = static_cast<int>(random() % 16);
      if (kind == 0) {
        text += odd[random() % 8];
      } else if (kind == 1) {
        text += edges[random() % std::size(edges)];
      } else {
        if (random() % 2) text += '-';
        text += static_cast<char>('0' + random() % 10);
        text += '.';
        for (int k = static_cast<int>(random() % 12); k > 0; --k) text += static_cast<char>('0' + random() % 10);
      }
      const int run = random() % 50 == 0 ? 60 + static_cast<int>(random() % 250) : 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < run; ++k) text += white[random() % 6];
    }
    if (round % 2) text += round % 4 == 1 ? "12abc 3 " : "0.5x 3 ";   // the scan stops there
    texts.push_back(text);
  }
  expectScanNumbersAsOneByOne(texts);
}

// Rows of descriptor values as point files hold them, nearly all "0." or
// "-0." and a few digits: among them words just outside that form.
TEST(NumText, ScanNumbersTakesRowsOfDescriptorValuesAsOneByOne) {
  const std::string nearMisses[] = {"0",         "-0",          "0.",          "-0.",        "0.123456789",
                                    "0.012345678", "-0.000881782", "1.5",        "-1.25",      "00.5",
                                    "-00.5",     "0-.5",        ".05",         "-.05",       "0.5e3",
                                    "0.00000000", "0.99999999",  "-0.99999999", "+0.5",       "0.0000000001",
                                    "-0." + std::string(30, '0') + "1"};
  // Words that stop the scan part of the way: one ends some of the texts.
  const std::string stops[] = {"0.12/45", "0.1234567:", "0.5.", "--0.5", "0,5", "O.5"};
  const char white[] = {' ', '\n', '\t', '\r', '\v', '\f'};
  std::mt19937_64 random(65);
  std::vector<std::string> texts;
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int n = 0; n < 200; ++n) {
      if (random() % 12 == 0) {
        text += nearMisses[random() % std::size(nearMisses)];
      } else {
        if (random() % 2) text += '-';
        text += "0.";
        for (int k = 1 + static_cast<int>(random() % 8); k > 0; --k) text += static_cast<char>('0' + random() % 10);
      }
      for (int k = 1 + static_cast<int>(random() % (round % 3 == 0 ? 3 : 1)); k > 0; --k) text += white[random() % 6];
    }
    if (round % 4 == 1) text += stops[random() % std::size(stops)] + " 0.5 0.25";
    if (round % 5 == 2) text.insert(0, 1, white[random() % 6]);   // as a row after its laplacian starts
    texts.push_back(text);
  }
  expectScanNumbersAsOneByOne(texts);
}

// --- the short paths against the standard conversions ---

// The text std::to_chars gives in the stream's form.
std::string standardText(double value) {
  char buffer[kNumberChars];
  return std::string(buffer, std::to_chars(buffer, buffer + kNumberChars, value, std::chars_format::general, 6).ptr);
}

TEST(NumText, TheShortWritingPathWritesWhatToCharsWrites) {
  // Values of the fixed form and around it: random magnitudes over and
  // beyond its decades, the decades' edges and the edges where six digits
  // round up into the next decade, ties at the sixth digit, and values far
  // outside it (subnormals, huge, infinite, not a number, zeros).
  std::vector<double> values;
  for (int e = -6; e <= 7; ++e) {
    const double p = std::pow(10.0, e);
    for (double v : {p, p * 9.999995, p * 9.99999, p * 1.000005}) {
      values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 2 * v)});
    }
  }
  for (double v : exactTies()) values.push_back(v);
  const double named[] = {0.0,
                          1.0,
                          0.5,
                          164.619,
                          0.0432402,
                          0.000881782,
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          fromBits(0x000fffffffffffffULL),
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  values.insert(values.end(), std::begin(named), std::end(named));
  std::mt19937_64 random(20261218);
  std::uniform_real_distribution<double> decades(-6.0, 7.0);
  std::vector<double> spread;   // spread over the decades, seldom near a tie
  for (int n = 0; n < kRandomValues; ++n) {
    const double v = std::pow(10.0, decades(random));
    spread.push_back(v);
    values.push_back(std::stod(standardText(v) + "5"));   // right at a tie of the sixth digit
    values.push_back(fromBits(random()));
  }
  const auto expectStandardText = [](double v) {
    char buffer[kNumberChars];
    char* end = kestrel::formatShortReal(buffer, v);
    if (!end) return false;
    EXPECT_TRUE(std::fabs(v) >= 1e-4 && std::fabs(v) < 999999.5) << std::hexfloat << v;
    EXPECT_EQ(std::string(buffer, end), standardText(v)) << std::hexfloat << v;
    return true;
  };
  for (double magnitude : values) {
    expectStandardText(magnitude);
    expectStandardText(-magnitude);
    if (HasFailure()) return;
  }
  // It is the path of nearly all values of the fixed form.
  long inRange = 0;
  long taken = 0;
  for (double magnitude : spread) {
    for (double v : {magnitude, -magnitude}) {
      inRange += std::fabs(v) >= 1e-4 && std::fabs(v) < 999999.5 ? 1 : 0;
      taken += expectStandardText(v) ? 1 : 0;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, inRange * 99 / 100);
}

TEST(NumText, TheShortReadingPathReadsWhatFromCharsReads) {
  // Decimal words: the common ones, long mantissas about 2^53 and 2^24,
  // and 22 and 23 (10 and 11) digits after the point, random words of every
  // length of both parts, and few digits after many zeros, each followed by
  // each kind of character.
  std::vector<std::string> words = {"0",
                                    "-0",
                                    "0.",
                                    "-0.",
                                    "5.",
                                    ".5",
                                    "-.5",
                                    "164.619",
                                    "-0.00548443",
                                    "0.0432402",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "900719925474099.3",
                                    "16777216",
                                    "16777217",
                                    "1677721.7",
                                    "0.0000000000000000000001",
                                    "0.00000000000000000000001",
                                    "0.0000000001",
                                    "0.00000000001",
                                    "9999999999999999999",
                                    "99999999999999999999",
                                    "1.7976931348623157",
                                    "0.30000000000000004"};
  std::mt19937_64 random(18);
  const auto digits = [&random](int count) {
    std::string s;
    for (int k = 0; k < count; ++k) s += static_cast<char>('0' + random() % 10);
    return s;
  };
  for (int n = 0; n < kRandomTexts; ++n) {
    std::string word = random() % 2 ? "-" : "";
    word += digits(static_cast<int>(random() % 3 == 0 ? random() % 20 : random() % 4));
    if (random() % 4 != 0) word += "." + digits(static_cast<int>(random() % 24));
    words.push_back(word);
    // Few digits after zeros: fractions about the longest each type takes.
    words.push_back("0." + std::string(random() % 16, '0') + digits(1 + static_cast<int>(random() % 8)));
  }
  long plain = 0;
  long taken = 0;
  for (const std::string& word : words) {
    for (const char* after : {"", " ", "\n", "e5", "E-3", ".5", "x"}) {
      const std::string text = word + after;
      const char* first = text.data();
      const char* last = first + text.size();
      double standard = 0;
      float standardFloat = 0;
      const std::from_chars_result result = std::from_chars(first, last, standard);
      const std::from_chars_result resultFloat = std::from_chars(first, last, standardFloat);
      double value = 0;
      float valueFloat = 0;
      const char* end = kestrel::scanShortReal(first, last, value);
      const char* endFloat = kestrel::scanShortReal(first, last, valueFloat);
      const bool exponent = after[0] == 'e' || after[0] == 'E';
      if (word.size() <= 8 && word.find_first_of("0123456789") != std::string::npos && !exponent) {
        ++plain;
        taken += end ? 1 : 0;
      }
      if (end) {
        ASSERT_FALSE(exponent) << text;
        ASSERT_TRUE(result.ec == std::errc() && end == result.ptr) << text;
        ASSERT_TRUE(sameBits(value, standard)) << text << ": " << value << " against " << standard;
      }
      if (endFloat) {
        ASSERT_TRUE(resultFloat.ec == std::errc() && endFloat == resultFloat.ptr) << text;
        ASSERT_TRUE(sameBits(valueFloat, standardFloat)) << text << ": " << valueFloat << " against " << standardFloat;
      }
    }
  }
  // It is the path of every short word with a digit and no exponent.
  EXPECT_EQ(taken, plain);
}
