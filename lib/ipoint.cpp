// ipoint.cpp: descriptor storage shared by the points of a file or a run.
#include "ipoint.h"

#include <limits>
#include <new>

#include "pages.h"

namespace kestrel {

std::shared_ptr<double[]> newDescriptorBlock(std::size_t values, Fill fill) {
  if (values > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  Pages pages = obtainPages(values * sizeof(double), fill);
  const PagesRelease release = pages.get_deleter();
  // The shared pointer takes the block over; should its bookkeeping fail,
  // its constructor gives the block back itself.
  return std::shared_ptr<double[]>(static_cast<double*>(pages.release()), release);
}

void attachDescriptors(std::vector<Ipoint>& points, std::size_t length) {
  if (length != 0 && points.size() > std::numeric_limits<std::size_t>::max() / length) throw std::bad_alloc();
  const std::shared_ptr<double[]> block = newDescriptorBlock(points.size() * length);
  for (std::size_t k = 0; k < points.size(); ++k) points[k].ivec = std::shared_ptr<double[]>(block, block.get() + k * length);
}

}  // namespace kestrel
