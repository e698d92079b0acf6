// imload.h: reading and writing 8-bit binary PGM (P5) images.
//
// File format: the magic "P5", then width, height and maxval as decimal
// numbers, separated by white space, with comment lines ("#" to end of line)
// allowed after the magic, the width and the height; then exactly one
// white-space character and width x height bytes, row 0 first, each row left
// to right. Example (a 3 x 2 image, 17 bytes in all):
//   P5
//   3 2 255\n<6 pixel bytes>
//
// Conventions
//   - Origin top-left: byte k of the raster is column k % width of row
//     k / width. Images are row-major (image.h).
//   - Reading stores byte / maxval (double), so 0.0 is black; maxval must be
//     1..255. Writing always writes maxval 255 and the byte of
//     (short)(value x 255.0) & 0xFF: values in [0, 1] map to 0..255, values
//     outside wrap modulo 256 (1.5 gives 126, -0.1 gives 231); a value whose
//     product leaves the int range (or is NaN) gives 0.
//   - The one character after maxval is consumed whatever it is, so a CR LF
//     there leaves the LF as the first pixel byte.
//   - Reading checks before it trusts: the header is refused before anything
//     is allocated; the raster is gathered in bounded chunks, so a header that
//     announces more pixels than the file holds is refused before an image of
//     that size exists.
//   - A raster (PgmRaster) is the file's bytes as read, before conversion:
//     readImage is readRaster then toImage. toIntegral builds the integral
//     image of the converted image (image.h) straight from the bytes, with
//     the same values and the same sums, without an image in between.
//   - The path forms write their one-line message to standard error and
//     return null (false); the program decides how to end. The stream forms
//     print nothing and hand the message back.
//
// Messages
//   "Sorry, could not open: <name>"         file cannot be opened (either way)
//   "Input image has to be PGM format"      magic not P5, a header number
//                                           missing, width or height < 1,
//                                           maxval < 0 or > 255
//   "Input image has maxval 0, so its pixels have no values"
//   "Input image ends after <k> of <n> pixel bytes"
//   "Sorry, could not write: <name>"        output stream failed while writing
#ifndef KESTREL_IMLOAD_H
#define KESTREL_IMLOAD_H

#include <istream>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "image.h"
#include "pages.h"

namespace kestrel {

// The raster of a P5 file: width x height bytes, row 0 first, in chunks of
// kChunkBytes (the last one possibly partly used).
struct PgmRaster {
  static constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
  int width = 0;
  int height = 0;
  int maxval = 0;
  std::vector<Pages> chunks;
  std::size_t size = 0;   // bytes held
};

class ImLoad {
public:
  // --- reading ---
  std::unique_ptr<Image> readImage(const char* filename);
  static std::unique_ptr<Image> readImage(std::istream& in, std::string& error);
  std::unique_ptr<PgmRaster> readRaster(const char* filename);
  static std::unique_ptr<PgmRaster> readRaster(std::istream& in, std::string& error);

  // --- conversion ---
  static std::unique_ptr<Image> toImage(const PgmRaster& raster);      // pixel = byte / maxval
  static std::unique_ptr<Image> toIntegral(const PgmRaster& raster);   // Image(toImage(raster), false), directly

  // --- writing ---
  bool saveImage(const char* filename, Image* image);
  static void saveImage(std::ostream& out, Image* image);
};

// Passes over white space and comment lines ("#" up to 255 characters and a
// newline) between header fields.
void ignoreComments(std::istream& in);

// The byte written for a pixel value (see Conventions).
unsigned char pixelByte(double value);
void pixelBytes(const double* values, std::size_t count, unsigned char* bytes);   // pixelByte of each value

}  // namespace kestrel

#endif
