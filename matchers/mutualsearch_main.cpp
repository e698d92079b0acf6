#include "matching.h"
#include "pages.h"

int main(int argc, char** argv) {
  kestrel::reserveLargeHeapPages();
  return runMatcher(*mutualsearchProgram(), argc, argv);
}
