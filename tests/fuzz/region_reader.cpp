// Fuzz target: the detector's region file reader ("-p1"), stream form, and
// the description of the regions it accepts, as kestrel -p1 does next.
#include <cmath>
#include <sstream>

#include "fuzz_support.h"
#include "image.h"
#include "ipointfile.h"
#include "kestrel.h"

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;

namespace {

constexpr double kUntouched = 12345.0;   // marks the caller's record
constexpr int kWidth = 24;               // the image the regions are described on
constexpr int kHeight = 17;

// A textured image and its plain and doubled integral images.
struct Scene {
  Scene() : image(kWidth, kHeight) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image.setPix(x, y, ((x * 7 + y * 13) % 17) / 16.0);
    plain = std::make_unique<Image>(&image, false);
    doubled = std::make_unique<Image>(&image, true);
  }
  Image image;
  std::unique_ptr<Image> plain;
  std::unique_ptr<Image> doubled;
};

void describe(Kestrel& engine, Ipoint& p) {
  engine.setIpoint(&p);
  engine.assignOrientation();
  engine.makeDescriptor();
  FUZZ_CHECK(engine.getVectLength() == 0 || p.ivec != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scene scene;
  std::istringstream in(kestrel_fuzz::text(data, size));
  std::vector<Ipoint> ipts(1);
  ipts[0].x = kUntouched;
  std::string error;
  if (!readRegions(in, ipts, error)) {
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    FUZZ_CHECK(ipts.size() == 1 && ipts[0].x == kUntouched);
    return 0;
  }
  // Each record takes at least five words of the input.
  FUZZ_CHECK(ipts.size() <= size / 5 + 1);
  kestrel_fuzz::Silence quiet;   // the engine may warn about empty descriptors
  Kestrel plain(scene.plain.get(), false, false, false, 4);
  Kestrel doubled(scene.doubled.get(), true, true, true, 3);
  for (Ipoint& p : ipts) {
    FUZZ_CHECK(std::isfinite(p.scale) && p.scale > 0.0);
    describe(plain, p);
    Ipoint q;
    q.x = p.x;
    q.y = p.y;
    q.scale = p.scale;
    describe(doubled, q);
  }
  return 0;
}
