// process.cpp: the programs' start and end (process.h).
#include "process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define KESTREL_LARGE_HEAP 1
#endif

#include "pages.h"

namespace {

using kestrel::kLargePage;

void reserveLargeHeapPages() {
#if defined(KESTREL_LARGE_HEAP) && !defined(KESTREL_ADDRESS_SANITIZER)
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
  // blocks would land there. Giving it back first leaves them the reserve.
  malloc_trim(0);
  char* const current = static_cast<char*>(sbrk(0));
  if (current == reinterpret_cast<char*>(-1)) return;
  // The break first moves to one small page before a large page boundary:
  // the free store starts its next growth there and writes its block header
  // in that small page, so the large pages after it stay untouched until
  // they are marked.
  const std::uintptr_t now = reinterpret_cast<std::uintptr_t>(current);
  const std::uintptr_t boundary = (now + smallPage + kLargePage - 1) / kLargePage * kLargePage;
  if (sbrk(static_cast<std::intptr_t>(boundary - smallPage - now)) == reinterpret_cast<void*>(-1)) return;
  if (mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve)) == 0) return;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kHeapReserve));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kHeapReserve));
  // A block of a small page more than kHeapReserve makes the store grow now
  // (volatile: the pair of calls must not be optimised away).
  void* volatile probe = std::malloc(kHeapReserve + smallPage);
  std::free(probe);
  char* const after = static_cast<char*>(sbrk(0));
  if (after == reinterpret_cast<char*>(-1)) return;
  if (reinterpret_cast<std::uintptr_t>(after) < boundary + kHeapReserve) return;
  madvise(reinterpret_cast<void*>(boundary), kHeapReserve, MADV_HUGEPAGE);
#endif
}

// The programs' threads wait for work asleep, not spinning, unless the
// environment says otherwise (OMP_WAIT_POLICY): a run alternates parallel
// loops with short serial steps, and a thread spinning through them takes a
// processor that the machine's other work could use (on a loaded 2-core
// machine, -t 2 ran several times slower than -t 1 with the runtime's
// default). The OpenMP runtime reads its settings while the program starts,
// in a constructor of default priority; this one runs before it in the
// statically linked programs (where the runtime is a shared library it reads
// first, which only costs speed). It lies in this file, which every program
// links through startProgram.
__attribute__((constructor(101))) void preferSleepingThreads() { setenv("OMP_WAIT_POLICY", "passive", 0); }

}  // namespace

void startProgram() { reserveLargeHeapPages(); }

bool standardOutputWritten() {
  std::cout.flush();
  return !std::cout.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int endProgram(int status) {
  if (standardOutputWritten()) return status;
  std::cerr << "Sorry, could not write to standard output" << std::endl;
  return 1;
}
