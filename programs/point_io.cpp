// point_io.cpp: the programs' point file calls over the library's readers
// and writer.
#include "point_io.h"

#include <iostream>

#include "ipointfile.h"

int VLength = 0;
unsigned int vlen = 0;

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
