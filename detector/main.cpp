// main.cpp: the kestrel program.
#include "detector.h"
#include "pages.h"

int main(int argc, char** argv) {
  kestrel::reserveLargeHeapPages();
  return detectorMain(argc, argv);
}
