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
#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#define KESTREL_LARGE_HEAP 1
#endif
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

void reserveLargeHeapPages() {
#ifdef KESTREL_LARGE_HEAP
  // The free store grows by moving the program break. With a top pad of
  // kHeapReserve, the next growth takes that much more than it needs, and a
  // trim threshold above it keeps the reserve when blocks are given back.
  // Blocks below twice kHeapReserve come from the free store rather than
  // from a mapping of their own, so that they also land in the reserve.
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || static_cast<std::size_t>(pageSize) >= kLargePage) return;
  const std::uintptr_t smallPage = static_cast<std::uintptr_t>(pageSize);
  // The start-up's blocks leave the store's top block mostly unused: it
  // would stay free below the reserve, in small pages, and the next small
  // blocks would land there, a page step each. Giving it back first leaves
  // them nothing but the reserve.
  malloc_trim(0);
  char* const current = static_cast<char*>(sbrk(0));
  if (current == reinterpret_cast<char*>(-1)) return;
  // The break first moves to one small page before a large page boundary.
  // The free store takes that foreign move in its stride: it starts its next
  // growth there and writes its block header in that small page, so the
  // large pages after it stay untouched until they are marked.
  const std::uintptr_t now = reinterpret_cast<std::uintptr_t>(current);
  const std::uintptr_t boundary = (now + smallPage + kLargePage - 1) / kLargePage * kLargePage;
  if (sbrk(static_cast<std::intptr_t>(boundary - smallPage - now)) == reinterpret_cast<void*>(-1)) return;
  if (mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve)) == 0) return;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kHeapReserve));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kHeapReserve));
  // A block of a small page more than kHeapReserve makes the store grow now.
  // Taking it writes a header at its start and one at its end, where the
  // rest of the store begins; giving it back writes the first one again.
  // The large pages up to the block's end stay untouched (volatile: the pair
  // of calls must not be optimised away).
  void* volatile probe = std::malloc(kHeapReserve + smallPage);
  std::free(probe);
  char* const after = static_cast<char*>(sbrk(0));
  if (after == reinterpret_cast<char*>(-1)) return;
  const std::uintptr_t reserved = boundary + kHeapReserve;
  if (reinterpret_cast<std::uintptr_t>(after) < reserved) return;
  madvise(reinterpret_cast<void*>(boundary), kHeapReserve, MADV_HUGEPAGE);
#endif
}

}  // namespace kestrel
