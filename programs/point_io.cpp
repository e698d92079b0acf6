// point_io.cpp: the programs' point file calls over the library's readers
// and writer.
#include "point_io.h"

#include <cstdlib>
#include <iostream>

#include "ipointfile.h"

int VLength = 0;
unsigned int vlen = 0;

// The programs' threads wait for work asleep, not spinning, unless the
// environment says otherwise: a run alternates parallel loops with short
// serial steps, and a spinning thread takes a processor that others
// sharing the machine could use (on a loaded machine, -t 2 ran several times
// slower than -t 1 with the runtime's default). The OpenMP runtime reads
// its settings while the program starts, in a constructor of default
// priority; this one runs before it in the statically linked programs (in
// other links the runtime may read first, which only costs speed). It lies
// here because every program links this file.
namespace {
__attribute__((constructor(101))) void preferSleepingThreads() { setenv("OMP_WAIT_POLICY", "passive", 0); }
}  // namespace

bool saveIpoints(std::string filename, const std::vector<kestrel::Ipoint>& ipts, bool verbose, bool laplace) {
  std::string error;
  if (!storeIpoints(filename, ipts, VLength, laplace, error)) {
    std::cerr << error << std::endl;
    return false;
  }
  if (verbose) std::cout << ipts.size() << " interest points found" << std::endl;
  return true;
}

bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts, bool verbose) {
  std::string error;
  if (!loadRegionFile(filename, ipts, error)) {
    std::cerr << error << std::endl;
    return false;
  }
  if (verbose) std::cout << "read in " << ipts.size() << " interest points." << std::endl;
  return true;
}

bool loadIpoints(std::string filename, std::vector<kestrel::Ipoint>& ipts) {
  std::string error;
  unsigned int length = 0;
  if (!loadPointFile(filename, ipts, length, error)) {
    std::cerr << error << std::endl;
    return false;
  }
  vlen = length;
  return true;
}
