// Fuzz target: the option scan of kestrel on a random command line. Images
// named by "-i" are read; nothing is detected and nothing is written.
#include "detector.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrel_fuzz::enterFixtureDirectory();
  const kestrel_fuzz::CommandLine line("kestrel", data, size);
  DetectorSettings settings;
  kestrel_fuzz::Silence quiet;
  const ParseResult result = parse(line.argc(), line.argv(), settings);
  if (result == ParseResult::Run) {
    FUZZ_CHECK(!settings.image.empty());
    const HessianArguments h = hessianArguments(settings);
    FUZZ_CHECK(h.samplingStep > 0);
  }
  return 0;
}
