// main.cpp: the kestrel program; a run whose report could not be written to
// standard output fails.
#include <iostream>

#include "detector.h"
#include "outfile.h"

int main(int argc, char** argv) {
  const int status = detectorMain(argc, argv);
  if (!kestrel::standardOutputWritten()) {
    std::cerr << "Sorry, could not write to standard output" << std::endl;
    return 1;
  }
  return status;
}
