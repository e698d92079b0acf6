// Replays every kept input of one fuzz target (its seed corpus and the
// inputs of past findings) through the target's entry function, so that
// every build, the sanitizer build above all, checks them again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void replay(const fs::path& file) {
  SCOPED_TRACE(file.string());
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// The regressions directory exists only for targets that have had a finding.
TEST(FuzzReplay, KeptInputs) {
  const std::vector<fs::path> seeds = filesIn(KESTREL_FUZZ_CORPUS);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus in " << KESTREL_FUZZ_CORPUS;
  for (const fs::path& file : seeds) replay(file);
  for (const fs::path& file : filesIn(KESTREL_FUZZ_REGRESSIONS)) replay(file);
}
