// stripsearch-limits_main.cpp: the stripsearch-limits program.
// A run whose results could not be written to standard output fails.
#include <iostream>

#include "matching.h"
#include "outfile.h"

int main(int argc, char** argv) {
  const int status = runMatcher(*stripsearchLimitsProgram(), argc, argv);
  if (!kestrel::standardOutputWritten()) {
    std::cerr << "Sorry, could not write to standard output" << std::endl;
    return 1;
  }
  return status;
}
