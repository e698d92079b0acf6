// main.cpp: the kestrel program; a run whose report could not be written to
// standard output fails.
#include "detector.h"
#include "process.h"

int main(int argc, char** argv) {
  startProgram();
  return endProgram(detectorMain(argc, argv));
}
