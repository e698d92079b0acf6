// images.cpp: the public image reader and writer over ImLoad (imload.h).
#include <kestrel/images.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "image.h"
#include "images_internal.h"
#include "imload.h"

namespace kestrel {

// Reading and writing of images at the library's edge, with failures handed back as a Status. A
// read keeps the raster's integer samples inside ImageFile, and grey values in double are made
// from them only when grey() asks. Writing goes the other way: ImageRows lends a GreyImage's rows
// to an Image, which ImLoad then saves. Callers' own pixel buffers come in through imageOf, which
// relies on checkView having passed them.
ImageFile::ImageFile() = default;
ImageFile::~ImageFile() = default;
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;

bool ImageFile::empty() const { return !_samples; }
int ImageFile::width() const { return _samples ? _samples->raster->width : 0; }
int ImageFile::height() const { return _samples ? _samples->raster->height : 0; }

// Divides the stored samples by the raster's maxval anew on each call, so a caller needing the
// values repeatedly should keep the result.
GreyImage ImageFile::grey() const {
  if (!_samples) return GreyImage();
  return greyOf(*ImLoad::toImage(*_samples->raster));
}

Status readImageFile(const std::string& path, ImageFile& image) {
  std::string error;
  std::unique_ptr<PgmRaster> raster = ImLoad::readRaster(path.c_str(), error);
  if (!raster) return Status::failure(error);
  // Assigned only once the raster is read, so a failed read leaves the caller's image as it was.
  image._samples = std::make_unique<ImageFile::Samples>();
  image._samples->raster = std::move(raster);
  return Status::success();
}

Status readImage(const std::string& path, GreyImage& image) {
  ImageFile file;
  if (Status s = readImageFile(path, file); !s) return s;
  image = file.grey();
  return Status::success();
}

Status writeImage(const std::string& path, const GreyImage& image) {
  ImageRows rows(image);
  std::string error;
  // The file name decides the format: PNG for a name ending in .png in any case, PGM otherwise.
  if (!ImLoad::saveImage(path.c_str(), rows.image(), error)) return Status::failure(error);
  return Status::success();
}

GreyImage greyOf(Image& image) {
  GreyImage grey;
  grey.width = image.getWidth();
  grey.height = image.getHeight();
  grey.values.resize(static_cast<std::size_t>(grey.width) * static_cast<std::size_t>(grey.height));
  for (int y = 0; y < grey.height; ++y)
    std::copy_n(image.getPix(0, y), grey.width, grey.values.data() + static_cast<std::size_t>(y) * grey.width);
  return grey;
}

std::unique_ptr<Image> imageOf(const ImageView& view) {
  auto image = std::make_unique<Image>(view.width, view.height);
  for (int y = 0; y < view.height; ++y) {
    // rowStride counts bytes, not samples, hence the step through a char pointer before the cast
    // to the sample type.
    const char* row = static_cast<const char*>(view.data) + static_cast<std::ptrdiff_t>(y) * view.rowStride;
    double* out = image->getPix(0, y);
    switch (view.type) {
      case SampleType::U8: {
        // A maxval of 0 stands for the type's full range: byte 51 then gives 51 / 255 = 0.2.
        const double divisor = view.maxval > 0 ? view.maxval : 255;
        const auto* s = reinterpret_cast<const unsigned char*>(row);
        for (int x = 0; x < view.width; ++x) out[x] = static_cast<double>(s[x]) / divisor;
        break;
      }
      case SampleType::U16: {
        const double divisor = view.maxval > 0 ? view.maxval : 65535;
        const auto* s = reinterpret_cast<const std::uint16_t*>(row);
        for (int x = 0; x < view.width; ++x) out[x] = static_cast<double>(s[x]) / divisor;
        break;
      }
      // Doubles are taken as they are; maxval plays no part.
      case SampleType::F64: {
        const auto* s = reinterpret_cast<const double*>(row);
        std::copy_n(s, view.width, out);
        break;
      }
    }
  }
  return image;
}

Status checkView(const ImageView& view) {
  if (view.width < 1 || view.height < 1) return Status::failure("An image needs at least 1 x 1 pixels");
  if (!view.data) return Status::failure("The image has no pixels");
  const std::ptrdiff_t sample = view.type == SampleType::U8 ? 1 : view.type == SampleType::U16 ? 2 : 8;
  // The stride is never used to reach row 0, so a one-row view passes with any stride. Otherwise
  // 100 U16 samples need at least 200 bytes.
  if (view.rowStride < sample * view.width && view.height > 1)
    return Status::failure("The image's row stride is shorter than a row");
  if (view.maxval < 0) return Status::failure("The image's maxval is negative");
  return Status::success();
}

// The row pointers lead into image.values, so the GreyImage must outlive this object and its
// vector must not reallocate meanwhile. The const_cast means that writing through image() would
// change the caller's pixels.
ImageRows::ImageRows(const GreyImage& image) : _rows(static_cast<std::size_t>(image.height > 0 ? image.height : 1)) {
  for (int y = 0; y < image.height; ++y)
    _rows[static_cast<std::size_t>(y)] =
        const_cast<double*>(image.values.data()) + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
  _image = std::make_unique<Image>(_rows.data(), image.width, image.height);
}

ImageRows::~ImageRows() = default;

}  // namespace kestrel
