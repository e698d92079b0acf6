// Fuzz target: the matchers' interest point file reader, in its stream and
// text forms, checked against a plain reading of the same text with
// operator>>, which is what the file format is defined by.
#include <cmath>
#include <sstream>
#include <string_view>

#include "fuzz_support.h"
#include "ipointfile.h"

using kestrel::Ipoint;

namespace {

constexpr double kUntouched = 12345.0;          // marks the caller's record
constexpr unsigned int kUntouchedLength = 777;  // and the caller's length

// What operator>> makes of the text: every record, or false.
struct Plain {
  unsigned int columns = 0;
  std::vector<float> regions;      // five per record
  std::vector<int> laplace;
  std::vector<double> descriptors; // columns - 1 per record
};

bool readPlain(std::istream& in, Plain& plain) {
  unsigned int count = 0;
  if (!(in >> plain.columns >> count) || plain.columns == 0) return false;
  for (unsigned int k = 0; k < count; ++k) {
    for (int v = 0; v < 5; ++v) {
      float value = 0.0f;
      if (!(in >> value)) return false;
      plain.regions.push_back(value);
    }
    int sign = 0;
    if (!(in >> sign)) return false;
    plain.laplace.push_back(sign);
    for (unsigned int j = 1; j < plain.columns; ++j) {
      double value = 0.0;
      if (!(in >> value)) return false;
      plain.descriptors.push_back(value);
    }
  }
  return true;
}

// The stream form reads this many characters at a time.
constexpr std::size_t kReaderChunk = std::size_t(1) << 16;

// What one form of the reader made of the text.
struct Outcome {
  bool read = false;
  std::string error;
  unsigned int length = kUntouchedLength;
  std::vector<Ipoint> ipts;
};

Outcome fromStream(const std::string& text) {
  Outcome o;
  o.ipts.resize(1);
  o.ipts[0].x = kUntouched;
  std::istringstream in(text);
  o.read = readIpoints(in, o.ipts, o.length, o.error);
  return o;
}

Outcome fromText(const std::string& text) {
  Outcome o;
  o.ipts.resize(1);
  o.ipts[0].x = kUntouched;
  o.read = readIpoints(std::string_view(text), o.ipts, o.length, o.error);
  return o;
}

bool same(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kestrel_fuzz::text(data, size);
  std::istringstream in(text);
  Plain plain;
  const bool plainRead = readPlain(in, plain);
  // Leading blanks change nothing, and move a chunk boundary of the stream
  // form to a place inside the text that the last byte chooses.
  const std::size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  const std::string shifted = std::string(kReaderChunk - split, ' ') + text;

  for (const Outcome& o : {fromStream(text), fromText(text), fromStream(shifted)}) {
    FUZZ_CHECK(o.read == plainRead);
    if (!o.read) {
      // A refused file leaves the caller's vector and length as they were.
      FUZZ_CHECK(kestrel_fuzz::oneLine(o.error));
      FUZZ_CHECK(o.ipts.size() == 1 && o.ipts[0].x == kUntouched && o.length == kUntouchedLength);
      continue;
    }
    FUZZ_CHECK(o.length == plain.columns && o.ipts.size() == plain.laplace.size());
    const std::size_t values = o.length - 1;
    for (std::size_t k = 0; k < o.ipts.size(); ++k) {
      const Ipoint& p = o.ipts[k];
      const float* r = &plain.regions[5 * k];
      FUZZ_CHECK(same(p.x, r[0]) && same(p.y, r[1]) && same(p.scale, regionScale(r[2], r[3], r[4])));
      FUZZ_CHECK(p.laplace == plain.laplace[k]);
      if (values == 0) continue;
      FUZZ_CHECK(p.ivec != nullptr);
      for (std::size_t j = 0; j < values; ++j) FUZZ_CHECK(same(p.ivec[j], plain.descriptors[values * k + j]));
    }
  }
  // Every form gives the same reason for a refusal.
  FUZZ_CHECK(fromStream(text).error == fromText(text).error);
  return 0;
}
