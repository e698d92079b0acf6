// Fuzz target: the matchers' interest point file reader, stream form.
#include <sstream>

#include "fuzz_support.h"
#include "ipointfile.h"

using kestrel::Ipoint;

namespace {
constexpr double kUntouched = 12345.0;         // marks the caller's record
constexpr unsigned int kUntouchedLength = 777;  // and the caller's length
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(kestrel_fuzz::text(data, size));
  std::vector<Ipoint> ipts(1);
  ipts[0].x = kUntouched;
  unsigned int length = kUntouchedLength;
  std::string error;
  if (!readIpoints(in, ipts, length, error)) {
    // A refused file leaves the caller's vector and length as they were.
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    FUZZ_CHECK(ipts.size() == 1 && ipts[0].x == kUntouched && length == kUntouchedLength);
    return 0;
  }
  FUZZ_CHECK(length >= 1);
  // Each record takes at least six words of the input.
  FUZZ_CHECK(ipts.size() <= size / 6 + 1);
  for (const Ipoint& p : ipts) {
    if (length == 1) continue;
    FUZZ_CHECK(p.ivec != nullptr);
    volatile double last = p.ivec[length - 2];   // the whole descriptor is there
    (void)last;
  }
  return 0;
}
