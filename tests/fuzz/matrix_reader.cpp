// Fuzz target: the fundamental matrix reader of epipolarsearch. It reads a
// named file, so each input is written to one scratch file first.
#include <fstream>

#include "epipolarsearch.h"
#include "fuzz_support.h"
#include "test_support.h"

namespace {
constexpr double kUntouched = 12345.0;   // fills the caller's matrix
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrel_test::TempDir dir;
  const std::string path = dir.file("F");
  kestrel_test::writeFile(path, kestrel_fuzz::text(data, size));
  double F[kMatrixValues];
  for (double& f : F) f = kUntouched;
  kestrel_fuzz::Silence quiet;
  if (!readFundamentalMatrix(path, F)) {
    for (double f : F) FUZZ_CHECK(f == kUntouched);   // a refused file changes nothing
  }
  return 0;
}
