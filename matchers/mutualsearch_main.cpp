// mutualsearch_main.cpp: the mutualsearch program.
// A run whose results could not be written to standard output fails.
#include "matching.h"
#include "process.h"

int main(int argc, char** argv) {
  startProgram();
  return endProgram(runMatcher(*mutualsearchProgram(), argc, argv));
}
