// pages.h: storage for large blocks, mapped in large pages.
//
// Conventions
//   - Touching a fresh page makes the system map it, at a cost that hardly
//     depends on its size: a block mapped in 2 MiB pages is present after a
//     few such steps instead of one step per 4 KiB. Blocks from
//     kLargePageBlock bytes (256 KiB) on therefore get a mapping of their
//     own, whole 2 MiB pages long and aligned, marked for large pages; one
//     large page costs about what 10-20 small ones do, so a block of a
//     quarter of one already gains. Smaller blocks come from the free store,
//     as the process's allocator sees fit. The system may still map a
//     marked block in small pages; only the speed differs. (With every
//     block from the free store, kestrel on an 800 x 640 image takes about
//     twice as long, mutualsearch on its points about 1.7 times.)
//   - Storage is zero-filled and aligned to kPagesAlignment bytes; a block
//     of 0 bytes is still a distinct, valid address. A block its user
//     writes in full before reading it may be asked for unfilled
//     (Fill::Unfilled): then one from the free store keeps whatever it held
//     (a mapping still comes zero-filled from the system).
//   - A block is owned by one Pages handle (unique_ptr with PagesRelease),
//     which gives it back the way it was obtained. Without a memory mapping
//     (other systems, address sanitizer builds) every block comes from the
//     free store.
#ifndef KESTREL_PAGES_H
#define KESTREL_PAGES_H

#include <cstddef>
#include <memory>

// Defined in builds under the address sanitizer, whichever compiler's way of
// saying so applies; those builds take every block from the free store.
#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace kestrel {

constexpr std::size_t kLargePage = std::size_t(2) << 20;          // size and alignment of a large page
constexpr std::size_t kLargePageBlock = std::size_t(1) << 18;     // blocks from this size on are mapped
constexpr std::size_t kPagesAlignment = 64;                       // a cache line

// Gives a block back the way it was obtained.
struct PagesRelease {
  std::size_t mapped = 0;   // bytes of the block's own mapping; 0: from the free store
  void operator()(void* block) const;
};
using Pages = std::unique_ptr<void, PagesRelease>;

// --- construction ---
enum class Fill { Zeros, Unfilled };
Pages obtainPages(std::size_t bytes, Fill fill = Fill::Zeros);   // a block of at least bytes bytes; throws std::bad_alloc

}  // namespace kestrel

#endif
