// Fuzz target: the matchers' interest point file reader, stream form,
// checked against a plain reading of the same text with operator>>, which
// is what the file format is defined by.
#include <cmath>
#include <sstream>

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

bool same(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kestrel_fuzz::text(data, size);
  std::istringstream in(text);
  std::vector<Ipoint> ipts(1);
  ipts[0].x = kUntouched;
  unsigned int length = kUntouchedLength;
  std::string error;
  const bool read = readIpoints(in, ipts, length, error);

  std::istringstream again(text);
  Plain plain;
  FUZZ_CHECK(read == readPlain(again, plain));
  if (!read) {
    // A refused file leaves the caller's vector and length as they were.
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    FUZZ_CHECK(ipts.size() == 1 && ipts[0].x == kUntouched && length == kUntouchedLength);
    return 0;
  }
  FUZZ_CHECK(length == plain.columns && ipts.size() == plain.laplace.size());
  const std::size_t values = length - 1;
  for (std::size_t k = 0; k < ipts.size(); ++k) {
    const Ipoint& p = ipts[k];
    const float* r = &plain.regions[5 * k];
    FUZZ_CHECK(same(p.x, r[0]) && same(p.y, r[1]) && same(p.scale, regionScale(r[2], r[3], r[4])));
    FUZZ_CHECK(p.laplace == plain.laplace[k]);
    if (values == 0) continue;
    FUZZ_CHECK(p.ivec != nullptr);
    for (std::size_t j = 0; j < values; ++j) FUZZ_CHECK(same(p.ivec[j], plain.descriptors[values * k + j]));
  }
  return 0;
}
