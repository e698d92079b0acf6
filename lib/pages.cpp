// pages.cpp: blocks mapped in large pages, or from the free store.
#include "pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// Under the address sanitizer (pages.h) every block comes from the free
// store, where the sanitizer watches it.
#if defined(__linux__) && !defined(KESTREL_ADDRESS_SANITIZER)
#include <sys/mman.h>
#define KESTREL_MAPPED_PAGES 1
#endif

namespace kestrel {

namespace {

std::size_t roundUp(std::size_t v, std::size_t unit) {
  if (v > std::numeric_limits<std::size_t>::max() - (unit - 1)) throw std::bad_alloc();
  return (v + unit - 1) / unit * unit;
}

}  // namespace

void PagesRelease::operator()(void* block) const {
#ifdef KESTREL_MAPPED_PAGES
  if (mapped != 0) {
    munmap(block, mapped);
    return;
  }
#endif
  std::free(block);
}

Pages obtainPages(std::size_t bytes, Fill fill) {
#ifdef KESTREL_MAPPED_PAGES
  if (bytes >= kLargePageBlock) {
    const std::size_t length = roundUp(bytes, kLargePage);
    if (length > std::numeric_limits<std::size_t>::max() - kLargePage) throw std::bad_alloc();
    // A large page more than needed, of which the aligned part is kept.
    void* base = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t start = (first + kLargePage - 1) / kLargePage * kLargePage;
    const std::uintptr_t end = first + length + kLargePage;
    if (start > first) munmap(base, start - first);
    if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    // Anonymous memory is zero-filled; the advice only changes how it is mapped.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return Pages(reinterpret_cast<void*>(start), PagesRelease{length});
  }
#endif
  const std::size_t length = roundUp(bytes == 0 ? 1 : bytes, kPagesAlignment);
  void* block = std::aligned_alloc(kPagesAlignment, length);
  if (!block) throw std::bad_alloc();
  if (fill == Fill::Zeros) std::memset(block, 0, length);
  return Pages(block, PagesRelease{0});
}

}  // namespace kestrel
