/*
 * Checks how descriptors are stored: one zeroed block is cut into consecutive slices, one per
 * point, and the block stays alive while a record still holds a slice. The same layout is checked
 * for points filled by readIpoints, and the last test covers the pages such blocks can come from.
 * Sizes are chosen on both sides of kLargePageBlock, since blocks from that size on are obtained
 * differently.
 */
#include "ipoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipointfile.h"
#include "pages.h"

using kestrel::Ipoint;

namespace {

// Records without descriptors, numbered through x.
std::vector<Ipoint> pointsOf(std::size_t count) {
  std::vector<Ipoint> points(count);
  for (std::size_t k = 0; k < count; ++k) points[k].x = static_cast<double>(k);
  return points;
}

}  // namespace

TEST(DescriptorStorage, SlicesAreConsecutiveDisjointAndZero) {
  // Sizes below and above the size from which blocks are mapped.
  const std::size_t bigLength = kestrel::kLargePageBlock / sizeof(double) / 3 + 1;
  const struct {
    std::size_t count;
    std::size_t length;
  } cases[] = {{0, 64}, {1, 64}, {7, 1}, {100, 64}, {3, bigLength}, {5, 0}};
  for (const auto& c : cases) {
    std::vector<Ipoint> points = pointsOf(c.count);
    kestrel::attachDescriptors(points, c.length);
    for (std::size_t k = 0; k < c.count; ++k) {
      ASSERT_TRUE(points[k].ivec) << "a descriptor of no values is still attached";
      // With length 0 all slices share one address, and the pointer still must not be null.
      EXPECT_EQ(points[k].ivec.get(), points[0].ivec.get() + k * c.length);
      for (std::size_t v = 0; v < c.length; ++v) ASSERT_EQ(points[k].ivec[v], 0.0);
    }
    // Every value can be written and keeps what was written: no slice overlaps.
    for (std::size_t k = 0; k < c.count; ++k)
      for (std::size_t v = 0; v < c.length; ++v) points[k].ivec[v] = static_cast<double>(k * 1000 + v);
    // Reading back is a pass of its own after all the writes. Checked while writing, an earlier
    // slice overwritten by a later one would go unnoticed.
    for (std::size_t k = 0; k < c.count; ++k)
      for (std::size_t v = 0; v < c.length; ++v) ASSERT_EQ(points[k].ivec[v], static_cast<double>(k * 1000 + v));
  }
}

TEST(DescriptorStorage, TheBlockLivesAsLongAsAnyRecordOfIt) {
  const std::size_t length = 64;
  // Declared outside the inner scope so that it outlives the vector.
  Ipoint kept;
  {
    std::vector<Ipoint> points = pointsOf(3000);   // a mapped block
    kestrel::attachDescriptors(points, length);
    // The last of the 3000 records is used, so its slice lies at the far end of the block.
    for (std::size_t v = 0; v < length; ++v) points[2999].ivec[v] = static_cast<double>(v) + 0.5;
    kept = std::move(points[2999]);
    EXPECT_FALSE(points[2999].ivec);
  }
  // The vector and every other record are gone; the moved record still reads
  // its values (a freed block would be caught by the address sanitizer).
  for (std::size_t v = 0; v < length; ++v) ASSERT_EQ(kept.ivec[v], static_cast<double>(v) + 0.5);
  // A record given storage of its own drops its share of the block.
  kept.ivec = std::make_unique<double[]>(2);
  EXPECT_EQ(kept.ivec[1], 0.0);
}

TEST(DescriptorStorage, ReadDescriptorsOutliveTheVectorTheyWereReadInto) {
  // The 3 counts the laplace value and two descriptor values, so neighbouring slices start two
  // doubles apart. Point 39 reads 39.5 and -39.25.
  std::string text = "3\n40\n";
  for (int k = 0; k < 40; ++k)
    text += std::to_string(k) + " 1 0.04 0 0.04 1 " + std::to_string(k) + ".5 -" + std::to_string(k) + ".25\n";
  Ipoint kept;
  const double* first = nullptr;
  {
    std::vector<Ipoint> points;
    unsigned int length = 0;
    std::string error;
    ASSERT_TRUE(readIpoints(std::string_view(text), points, length, error)) << error;
    ASSERT_EQ(points.size(), 40u);
    first = points[0].ivec.get();
    for (std::size_t k = 0; k < points.size(); ++k) ASSERT_EQ(points[k].ivec.get(), first + 2 * k);
    kept = std::move(points[39]);
  }
  EXPECT_EQ(kept.ivec[0], 39.5);
  EXPECT_EQ(kept.ivec[1], -39.25);
}

TEST(Pages, BlocksAreZeroAlignedAndWritable) {
  for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(4096), kestrel::kLargePageBlock - 1,
                            kestrel::kLargePageBlock, kestrel::kLargePage + 8}) {
    // Released at the end of each round. Should a later block reuse memory written to in an
    // earlier round, the zero check below would show it.
    kestrel::Pages pages = kestrel::obtainPages(bytes);
    ASSERT_NE(pages.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.get()) % kestrel::kPagesAlignment, 0u) << bytes;
    unsigned char* memory = static_cast<unsigned char*>(pages.get());
    for (std::size_t b = 0; b < bytes; ++b) ASSERT_EQ(memory[b], 0) << bytes;
    for (std::size_t b = 0; b < bytes; ++b) memory[b] = static_cast<unsigned char>(b);
    for (std::size_t b = 0; b < bytes; ++b) ASSERT_EQ(memory[b], static_cast<unsigned char>(b));
  }
}
