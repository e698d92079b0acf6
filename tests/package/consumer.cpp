// Runs the library's pipeline on a small made-up image through the installed
// headers and library, matches the image's points against a copy of them,
// and prints "<points> <pairs>": every point must find itself.
#include <kestrel/kestrel.h>

#include <cmath>
#include <iostream>
#include <vector>

int main() {
  const int width = 96, height = 80;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double blobs = std::sin(x * 0.31) * std::cos(y * 0.23) + std::sin((x + y) * 0.11);
      pixels[static_cast<std::size_t>(y) * width + x] = static_cast<unsigned char>(128 + 60 * blobs);
    }
  const kestrel::ImageView view{pixels.data(), width, height, width, kestrel::SampleType::U8, 0};
  kestrel::Features features;
  if (kestrel::Status s = kestrel::detect(view, kestrel::DetectorOptions(), features); !s) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  kestrel::MatchResult result;
  if (kestrel::Status s = kestrel::matchMutual(features, features, result); !s) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  for (const kestrel::Match& m : result.pairs)
    if (m.index1 != m.index2) return 1;
  std::cout << features.size() << " " << result.pairs.size() << "\n";
}
