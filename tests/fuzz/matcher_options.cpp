// Fuzz target: the option scan of one matcher program (chosen when built, by
// KESTREL_MATCHER_PROGRAM, the name of its factory) on a random command
// line. Files named on it are read; nothing is matched and nothing written.
#include "fuzz_support.h"
#include "matching.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrel_fuzz::enterFixtureDirectory();
  const kestrel_fuzz::CommandLine line("matcher", data, size);
  vlen = 0;   // as at the start of a run
  std::unique_ptr<MatcherProgram> program = KESTREL_MATCHER_PROGRAM();
  MatcherRun run;
  kestrel_fuzz::Silence quiet;
  parseMatcherOptions(*program, run, line.argc(), line.argv());
  // A point set that was read holds the descriptors its header announces.
  for (const PointSet* set : {&run.points1, &run.points2}) {
    if (set->filename.empty() || set->header <= 1) continue;
    for (const kestrel::Ipoint& p : set->points) FUZZ_CHECK(p.ivec != nullptr);
  }
  return 0;
}
