#include "pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kestrel::obtainPages;
using kestrel::Pages;

namespace {

// Sizes around the point from which blocks get a mapping of their own.
const std::size_t kBlockSizes[] = {0, 1, 63, 4096, kestrel::kLargePageBlock - 1, kestrel::kLargePageBlock,
                                   kestrel::kLargePage + 1, 3 * kestrel::kLargePage};

// The flags of the mapping that holds address, from /proc/self/smaps ("" when
// there is no such file or no such mapping).
[[maybe_unused]] std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t first = 0, last = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> first >> dash >> last && dash == '-') {
      inside = first <= at && at < last;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

}  // namespace

TEST(Pages, BlocksAreZeroFilledAlignedAndDistinct) {
  // Blocks given back after every byte was written first, so that the
  // zero-filled ones that follow may reuse their storage.
  for (std::size_t bytes : kBlockSizes) {
    Pages used = obtainPages(bytes, kestrel::Fill::Unfilled);
    ASSERT_NE(used.get(), nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(used.get()) % kestrel::kPagesAlignment, 0u) << bytes;
    if (bytes > 0) std::memset(used.get(), 0x5A, bytes);
  }
  std::vector<Pages> blocks;
  for (std::size_t bytes : kBlockSizes) {
    Pages block = obtainPages(bytes);
    ASSERT_NE(block.get(), nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % kestrel::kPagesAlignment, 0u) << bytes;
    const unsigned char* p = static_cast<const unsigned char*>(block.get());
    std::size_t nonZero = 0;
    for (std::size_t k = 0; k < bytes; ++k) nonZero += p[k] != 0;
    EXPECT_EQ(nonZero, 0u) << bytes;
    if (bytes > 0) std::memset(block.get(), 0xA5, bytes);   // every byte is usable
    for (const Pages& other : blocks) EXPECT_NE(other.get(), block.get()) << bytes;
    blocks.push_back(std::move(block));
  }
}

// A block from kLargePageBlock bytes on lies in a mapping of its own, marked
// for large pages ("hg"), and aligned to a large page; a smaller one does not
// take such a mapping (unless the system has no file to tell).
TEST(Pages, LargeBlocksAreMarkedForLargePages) {
#if defined(__linux__) && !defined(KESTREL_ADDRESS_SANITIZER)
  Pages large = obtainPages(kestrel::kLargePageBlock);
  const std::string flags = mappingFlags(large.get());
  if (flags.empty()) GTEST_SKIP() << "no /proc/self/smaps";
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.get()) % kestrel::kLargePage, 0u);
  Pages small = obtainPages(kestrel::kLargePageBlock / 4);
  EXPECT_EQ(mappingFlags(small.get()).find(" hg"), std::string::npos);
#else
  GTEST_SKIP() << "every block comes from the free store here";
#endif
}
