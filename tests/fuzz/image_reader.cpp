// Fuzz target: the image reader on coded files (PNG, JPEG, TIFF), stream
// form. The same source serves one target per format; each starts from its
// own seed corpus (corpus/<format>_reader/) and so stays mostly in its
// decoder.
#include <cstring>
#include <sstream>

#include "fuzz_support.h"
#include "imload.h"

using kestrel::Image;
using kestrel::ImLoad;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(kestrel_fuzz::text(data, size));
  std::string error;
  std::unique_ptr<kestrel::PgmRaster> raster = ImLoad::readRaster(in, error);
  if (!raster) {
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    return 0;
  }
  const long long width = raster->width;
  const long long height = raster->height;
  FUZZ_CHECK(width > 0 && height > 0 && width <= kestrel::kMaxSide && height <= kestrel::kMaxSide &&
             width * height <= kestrel::kMaxPixels);
  FUZZ_CHECK(raster->size == static_cast<std::size_t>(width * height * raster->bytesPerSample));
  std::unique_ptr<Image> image = ImLoad::toImage(*raster);
  // A decoded sample never exceeds the largest value of its depth; a PGM or
  // PPM sample may exceed the file's maxval (1..65535), as it always could.
  const bool coded = size > 0 && (data[0] == 0x89 || data[0] == 0xFF || data[0] == 'I' || data[0] == 'M');
  const double largest = coded ? 1.0 : 65535.0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = *image->getPix(x, y);
      FUZZ_CHECK(v >= 0.0 && v <= largest);
    }
  // The integral image from the raster is the one built from the image.
  std::unique_ptr<Image> direct = ImLoad::toIntegral(*raster);
  Image expected(image.get(), false);
  for (int y = 0; y <= height; ++y)
    for (int x = 0; x <= width; ++x)
      FUZZ_CHECK(std::memcmp(direct->getPix(x, y), expected.getPix(x, y), sizeof(double)) == 0);
  return 0;
}
