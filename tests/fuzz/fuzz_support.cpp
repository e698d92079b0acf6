/*
 * Fills one temporary directory with small valid inputs and makes it the working directory, so
 * bare file names resolve there; later calls return at once, which lets a target call it for every
 * input.
 */
#include "fuzz_support.h"

#include <filesystem>
#include <memory>

#include "test_support.h"

namespace kestrel_fuzz {

void enterFixtureDirectory() {
  static std::unique_ptr<kestrel_test::TempDir> dir;
  if (dir) return;
  dir = std::make_unique<kestrel_test::TempDir>();
  using kestrel_test::writeFile;
  std::vector<unsigned char> pixels;
  // The samples rise from 0 to 47 x 5 = 235, so none wraps.
  for (int k = 0; k < 8 * 6; ++k) pixels.push_back(static_cast<unsigned char>(k * 5));
  writeFile(dir->file("img.pgm"), kestrel_test::pgm(8, 6, pixels));
  writeFile(dir->file("a.kestrel"), "3\n2\n1 1 0.04 0 0.04 1 0.1 0.2\n5 4 0.04 0 0.04 -1 0.3 0.4\n");
  writeFile(dir->file("box.kestrel"), "5\n2\n0 0 1 0 1 1 -100 100 -100 100\n0 0 1 0 1 1 -100 100 -100 100\n");
  writeFile(dir->file("strip.kestrel"),
            "9\n2\n0 0 1 0 1 1 1 0 0 1 0 0 100 100\n0 0 1 0 1 1 1 0 0 1 0 0 100 100\n");
  writeFile(dir->file("F"), "0 0 0\n0 0 -1\n0 1 0\n");
  writeFile(dir->file("empty"), "");
  std::filesystem::current_path(dir->path());
}

}  // namespace kestrel_fuzz
