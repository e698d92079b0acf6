// stripsearch-limits_main.cpp: the stripsearch-limits program.
// A run whose results could not be written to standard output fails.
#include "matching.h"
#include "process.h"

int main(int argc, char** argv) {
  startProgram();
  return endProgram(runMatcher(*stripsearchLimitsProgram(), argc, argv));
}
