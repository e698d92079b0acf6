/*
 * Hands the command line to the epipolar matcher and returns its status.
 */
#include "matching.h"

int main(int argc, char** argv) {
  return runMatcher(*epipolarsearchProgram(), argc, argv);
}
