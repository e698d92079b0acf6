// Builds the integral image of a 3 x 2 image of ones through the installed
// headers and library; prints its bottom-right entry (6).
#include <image.h>

#include <iostream>

int main() {
  kestrel::Image ones(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) ones.setPix(x, y, 1.0);
  kestrel::Image integral(&ones, false);
  std::cout << *integral.getPix(3, 2) << "\n";
}
