// main.cpp: the kestrel program.
#include "detector.h"

int main(int argc, char** argv) {
  return detectorMain(argc, argv);
}
