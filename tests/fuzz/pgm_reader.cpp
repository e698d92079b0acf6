// Fuzz target: the PGM/PPM reader (8- and 16-bit), stream form.
#include <cstring>
#include <sstream>

#include "fuzz_support.h"
#include "imload.h"

using kestrel::Image;
using kestrel::ImLoad;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(kestrel_fuzz::text(data, size));
  std::string error;
  std::unique_ptr<Image> image = ImLoad::readImage(in, error);
  if (!image) {
    FUZZ_CHECK(kestrel_fuzz::oneLine(error));
    return 0;
  }
  const long long width = image->getWidth();
  const long long height = image->getHeight();
  // Every pixel came from a byte of the input.
  FUZZ_CHECK(width > 0 && height > 0 && width * height <= static_cast<long long>(size));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = *image->getPix(x, y);
      FUZZ_CHECK(v >= 0.0 && v <= 65535.0);   // a sample may exceed maxval (1..65535)
    }
  // The integral image built straight from the bytes is the one built from
  // the image, to the last bit.
  {
    std::istringstream again(kestrel_fuzz::text(data, size));
    std::unique_ptr<kestrel::PgmRaster> raster = ImLoad::readRaster(again, error);
    FUZZ_CHECK(raster != nullptr);
    std::unique_ptr<Image> direct = ImLoad::toIntegral(*raster);
    Image expected(image.get(), false);
    for (int y = 0; y <= height; ++y)
      for (int x = 0; x <= width; ++x)
        FUZZ_CHECK(std::memcmp(direct->getPix(x, y), expected.getPix(x, y), sizeof(double)) == 0);
  }
  // What the writer makes of it reads back at the same size.
  std::stringstream copy;
  ImLoad::saveImage(copy, image.get());
  std::unique_ptr<Image> again = ImLoad::readImage(copy, error);
  FUZZ_CHECK(again && again->getWidth() == width && again->getHeight() == height);
  return 0;
}
