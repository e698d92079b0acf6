// boxsearch_main.cpp: the boxsearch program.
// A run whose results could not be written to standard output fails.
#include "matching.h"
#include "process.h"

int main(int argc, char** argv) {
  startProgram();
  return endProgram(runMatcher(*boxsearchProgram(), argc, argv));
}
