#include "matching.h"

int main(int argc, char** argv) {
  return runMatcher(*stripsearchLimitsProgram(), argc, argv);
}
