// Fuzz target: the detector's region file reader ("-p1"), stream and text
// forms, and the description of the regions it accepts, as kestrel -p1 does
// next.
#include <cmath>
#include <sstream>
#include <string_view>

#include "fuzz_support.h"
#include "image.h"
#include "ipointfile.h"
#include "kestrel.h"

using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;

namespace {

constexpr double kUntouched = 12345.0;   // marks the caller's record
constexpr std::size_t kReaderChunk = std::size_t(1) << 16;   // the stream form reads this many characters at a time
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

// What operator>> makes of the text: five floats per record, or false.
bool readPlain(std::istream& in, std::vector<float>& regions) {
  double unused = 0.0;
  unsigned int count = 0;
  if (!(in >> unused >> count)) return false;
  for (unsigned int k = 0; k < count; ++k) {
    for (int v = 0; v < 5; ++v) {
      float value = 0.0f;
      if (!(in >> value)) return false;
      regions.push_back(value);
    }
  }
  return true;
}

// A region the detector can describe: a circle of finite positive scale,
// within kRegionLimit of the origin and no larger than it.
bool usable(float x, float y, double scale) {
  return std::isfinite(scale) && scale > 0.0 && std::fabs(x) <= kRegionLimit && std::fabs(y) <= kRegionLimit &&
         scale <= kRegionLimit;
}

void describe(Kestrel& engine, Ipoint& p) {
  engine.setIpoint(&p);
  engine.assignOrientation();
  engine.makeDescriptor();
  FUZZ_CHECK(engine.getVectLength() == 0 || p.ivec != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scene scene;
  const std::string text = kestrel_fuzz::text(data, size);
  std::istringstream in(text);
  std::vector<Ipoint> ipts(1);
  ipts[0].x = kUntouched;
  std::string error;
  const bool read = readRegions(in, ipts, error);

  // The text form, and the stream form with a chunk boundary inside the text
  // (leading blanks change nothing), read the same.
  const std::size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  const std::string shifted = std::string(kReaderChunk - split, ' ') + text;
  std::istringstream shiftedIn(shifted);
  for (bool fromText : {true, false}) {
    std::vector<Ipoint> other;
    std::string otherError;
    const bool otherRead =
        fromText ? readRegions(std::string_view(text), other, otherError) : readRegions(shiftedIn, other, otherError);
    FUZZ_CHECK(otherRead == read && otherError == error);
    if (!read) continue;
    FUZZ_CHECK(other.size() == ipts.size());
    for (std::size_t k = 0; k < other.size(); ++k)
      FUZZ_CHECK(other[k].x == ipts[k].x && other[k].y == ipts[k].y && other[k].scale == ipts[k].scale);
  }

  // The reader takes exactly the files that operator>> reads whole and whose
  // regions are all usable, with the same values.
  std::istringstream again(text);
  std::vector<float> regions;
  bool accepted = readPlain(again, regions);
  for (std::size_t k = 0; accepted && k < regions.size(); k += 5)
    accepted = usable(regions[k], regions[k + 1], regionScale(regions[k + 2], regions[k + 3], regions[k + 4]));
  FUZZ_CHECK(read == accepted);
  if (!read) {
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    FUZZ_CHECK(ipts.size() == 1 && ipts[0].x == kUntouched);
    return 0;
  }
  FUZZ_CHECK(5 * ipts.size() == regions.size());
  for (std::size_t k = 0; k < ipts.size(); ++k) {
    const float* r = &regions[5 * k];
    FUZZ_CHECK(ipts[k].x == r[0] && ipts[k].y == r[1] && ipts[k].scale == regionScale(r[2], r[3], r[4]));
  }
  kestrel_fuzz::Silence quiet;   // the engine may warn about empty descriptors
  Kestrel plain(scene.plain.get(), false, false, false, 4);
  Kestrel doubled(scene.doubled.get(), true, true, true, 3);
  for (Ipoint& p : ipts) {
    describe(plain, p);
    Ipoint q;
    q.x = p.x;
    q.y = p.y;
    q.scale = p.scale;
    describe(doubled, q);
  }
  return 0;
}
