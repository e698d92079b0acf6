// threads.cpp: the processors of the affinity mask, and chunk sizes.
#include "threads.h"

#include <algorithm>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestrel {

// Settles thread counts, sizes the chunks of parallel loops and keeps the first exception of a
// parallel region. Where the affinity mask cannot be read, one processor is assumed.
int availableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return 1;
}

int threadsFor(int count) { return std::min(count > 0 ? count : availableProcessors(), kThreadLimit); }

Chunks chunksFor(std::size_t items, int threads, std::size_t perThread, std::size_t smallest) {
  // 10 items on 2 threads with perThread 2 want 4 chunks: the size rounds up to 3, giving chunks
  // of 3, 3, 3 and 1.
  const std::size_t wanted = static_cast<std::size_t>(std::max(threads, 1)) * std::max<std::size_t>(perThread, 1);
  const std::size_t size = std::max<std::size_t>((items + wanted - 1) / wanted, std::max<std::size_t>(smallest, 1));
  return {items, size};
}

bool RegionFailure::failed() const {
  bool failed = false;
#pragma omp atomic read
  failed = _failed;
  return failed;
}

void RegionFailure::record(std::exception_ptr e) {
#pragma omp critical(kestrel_region_failure)
  {
    if (!_first) _first = std::move(e);
  }
#pragma omp atomic write
  // Raised after the store above; guard() calls that see it skip their work.
  _failed = true;
}

}  // namespace kestrel
