// image_files.h: small image files made with the codec libraries, for tests
// and fuzz seeds, and a PNG decoder to check written pictures.
//
// Conventions
//   - Origin top-left; samples row-major, each pixel's channels together
//     (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA), values 0..2^depth - 1.
//   - Each writer returns the file's bytes; it throws std::runtime_error
//     when the library refuses.
#ifndef KESTREL_TEST_IMAGE_FILES_H
#define KESTREL_TEST_IMAGE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel_test {

struct Samples {
  int width = 0;
  int height = 0;
  int channels = 1;
  int depth = 8;                       // bits per sample
  std::vector<std::uint16_t> values;   // width x height x channels
};

// PNG of the samples (depth 1, 2, 4, 8 or 16; channels 1..4); interlaced
// (Adam7) on request.
std::string pngFile(const Samples& samples, bool interlaced = false);
// A palette PNG: indices (depth 1..8) into entries of 8-bit RGB.
std::string palettePngFile(int width, int height, int depth, const std::vector<std::uint8_t>& indices,
                           const std::vector<std::uint8_t>& rgbEntries);
// TIFF of the samples (depth 8 or 16, channels 1 or 3), compressed with the
// given libtiff compression code (1 none, 5 LZW, 8 deflate, ...), in strips
// of rowsPerStrip rows, or in tiles of tileSize x tileSize when tileSize > 0.
std::string tiffFile(const Samples& samples, int compression = 1, int rowsPerStrip = 1, int tileSize = 0);
// A TIFF of 32-bit floating-point grey samples, all 0.5.
std::string tiffFloatFile(int width, int height);
// JPEG (8-bit; 1 grey, 3 RGB or 4 CMYK channels) at the given quality, progressive on request.
std::string jpegFile(const Samples& samples, int quality = 90, bool progressive = false);
// PGM (channels 1) or PPM (channels 3) with the given maxval; two bytes per
// sample, most significant first, when maxval > 255.
std::string netpbmFile(const Samples& samples, int maxval);

// A JPEG decoded with the library's default settings (grey or RGB).
Samples decodeJpegDefault(const std::string& bytes);

// The grey bytes of an 8-bit grey PNG; throws std::runtime_error if the
// bytes are anything else.
std::vector<std::uint8_t> decodeGreyPng(const std::string& bytes, int& width, int& height);

}  // namespace kestrel_test

#endif
