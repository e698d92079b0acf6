// threads.h: how many threads a call runs with, and work split into chunks
// whose results are joined in order.
//
// Conventions
//   - A thread count of 0 means one thread per processor the process may run
//     on (its affinity mask, as sched_getaffinity gives it); 1 means the
//     calling thread alone; negative counts are refused by the callers'
//     checks before any work starts.
//   - Work runs on the compiler's OpenMP runtime. Every parallel loop splits
//     its items into chunks of consecutive items; each chunk's results go to
//     its own list and the lists are joined in chunk order, so that results,
//     and their order, do not depend on the thread count.
#ifndef KESTREL_THREADS_H
#define KESTREL_THREADS_H

#include <cstddef>
#include <exception>

namespace kestrel {

// The most threads a call runs with: larger counts run with this many.
constexpr int kThreadLimit = 256;

// Processors the process may run on (at least 1).
int availableProcessors();
// The threads a call with the given count runs with: count itself when
// positive, else availableProcessors(); at most kThreadLimit.
int threadsFor(int count);

// Items [0, items) in chunks of at most `size` consecutive items.
struct Chunks {
  std::size_t items;
  std::size_t size;
  std::size_t count() const { return size == 0 ? 0 : (items + size - 1) / size; }
  std::size_t begin(std::size_t chunk) const { return chunk * size; }
  std::size_t end(std::size_t chunk) const { return items - begin(chunk) < size ? items : begin(chunk) + size; }
};

// Chunks for `items` items on `threads` threads: about `perThread` chunks per
// thread (for balance), none smaller than `smallest` items.
Chunks chunksFor(std::size_t items, int threads, std::size_t perThread, std::size_t smallest);

// The first exception thrown inside a parallel region, kept to be thrown
// again once the region is left (an exception must not leave a thread of
// the region). Work after a failure still reaches every construct of the
// region that the other threads wait at.
class RegionFailure {
public:
  template <class Work>
  void guard(Work&& work) noexcept {
    if (failed()) return;
    try {
      work();
    } catch (...) {
      record(std::current_exception());
    }
  }
  bool failed() const;
  void rethrow() const {
    if (_first) std::rethrow_exception(_first);
  }

private:
  void record(std::exception_ptr e);
  std::exception_ptr _first;
  bool _failed = false;
};

}  // namespace kestrel

#endif
