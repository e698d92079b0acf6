// images_internal.h: what the library's modules share about images beyond
// the public images.h.
#ifndef KESTREL_IMAGES_INTERNAL_H
#define KESTREL_IMAGES_INTERNAL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "image.h"
#include "imload.h"
#include <kestrel/images.h>

namespace kestrel {

struct ImageFile::Samples {
  std::unique_ptr<PgmRaster> raster;
};

GreyImage greyOf(Image& image);                          // a copy of the values
std::unique_ptr<Image> imageOf(const ImageView& view);   // the view's grey values
Status checkView(const ImageView& view);                 // sizes, stride, maxval

// A GreyImage seen as an Image without copying (the rows are the image's).
class ImageRows {
public:
  explicit ImageRows(const GreyImage& image);
  ~ImageRows();
  ImageRows(const ImageRows&) = delete;
  ImageRows& operator=(const ImageRows&) = delete;
  Image* image() { return _image.get(); }

private:
  std::vector<double*> _rows;
  std::unique_ptr<Image> _image;
};

}  // namespace kestrel

#endif
