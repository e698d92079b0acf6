// imload.h: reading grey images from PGM, PPM, PNG, JPEG and TIFF files, and
// writing 8-bit grey PGM or PNG pictures.
//
// Conventions
//   - Origin top-left: sample k of a raster is column k % width of row
//     k / width. Images are row-major (image.h); a pixel value is a double,
//     0.0 black.
//   - The format is recognised by the file's first bytes, never by its name:
//       89 50 4E 47 0D 0A 1A 0A   PNG: grey, grey + alpha, RGB, RGBA, palette;
//                                 1 to 16 bits per sample; interlaced or not
//       FF D8 FF                  JPEG: baseline or progressive, grey or colour
//       "II*\0", "MM\0*" (and the  TIFF: 8- or 16-bit unsigned samples, grey
//       big-TIFF forms "II+\0",    (min-is-black) or RGB (also YCbCr in
//       "MM\0+")                    JPEG-compressed files), strips or tiles,
//                                 interleaved samples, every compression the
//                                 library was built with; the first image only
//       anything else             PGM/PPM, read by this module (below)
//   - PGM (P5) and PPM (P6): the magic, then width, height and maxval as
//     decimal numbers, separated by white space, with comment lines ("#" to
//     end of line) allowed after the magic, the width and the height; then
//     exactly one white-space character and the samples, row 0 first, each
//     row left to right, a PPM pixel being red, green, blue. Samples are one
//     byte for maxval 1..255 and two bytes, most significant first, for
//     maxval 256..65535. Example (a 3 x 2 8-bit PGM, 17 bytes in all):
//       P5
//       3 2 255\n<6 pixel bytes>
//     The one character after maxval is consumed whatever it is, so a CR LF
//     there leaves the LF as the first pixel byte.
//   - Samples to values. A raster (PgmRaster) holds one grey sample per
//     pixel and the largest sample value maxval: for PGM/PPM the file's
//     maxval, for the other formats 2^b - 1 for b bits per sample (palette
//     entries are 8-bit: 255). A pixel's value is sample / maxval in double
//     (so an 8-bit sample s gives s / 255, as a PGM of maxval 255 does). A
//     colour pixel of samples R, G, B (palettes expanded first; alpha and
//     other extra samples ignored) gives the grey sample
//       Y = (4899 R + 9617 G + 1868 B + 8192) >> 14
//     in integers at the file's depth. JPEG is decoded with the library's
//     default settings, to grey (grey files) or RGB (colour files). No colour
//     management, no gamma, no orientation tag is applied. A PGM/PPM sample
//     above maxval is kept as it is (value above 1).
//   - Limits: an image more than kMaxSide pixels wide or high, or of more
//     than kMaxPixels pixels, is refused from its header, before anything of
//     its size is allocated. The raster is gathered in bounded chunks as the
//     data is read or decoded, so a header that announces more pixels than
//     the file holds is refused before an image of that size exists.
//     PNG, JPEG and TIFF files are read into memory whole, then decoded
//     (imagecodecs.h for the decoders' own bounds).
//   - Bad data: a truncated or corrupt file, a decoder warning that would
//     leave pixels made up (any libjpeg warning but an unknown JFIF revision
//     or a bad ICC marker, also inside a TIFF; a libtiff warning that it
//     guessed a missing or wrong field), or a variant not read here
//     (CMYK JPEG, floating-point TIFF, ...) fails the read: no partial image
//     is handed out. Warnings about metadata only are ignored.
//   - readImage is readRaster then toImage. toIntegral builds the integral
//     image of the converted image (image.h); for 8-bit samples straight
//     from the raster, with the same values and the same sums, without an
//     image in between.
//   - Nothing is printed: every form hands its one-line message back and
//     returns null (false); the caller decides what to print and how to
//     end. In the messages below,
//     <image> is "Input image <path>" in the path forms and "Input image" in
//     the stream forms.
//   - Writing: saveImage(path) writes an 8-bit grey PNG when the path ends
//     in ".png" (any case), a PGM (P5, maxval 255) otherwise; both hold the
//     byte (short)(value x 255.0) & 0xFF of each pixel: values in [0, 1] map
//     to 0..255, values outside wrap modulo 256 (1.5 gives 126, -0.1 gives
//     231); a value whose product leaves the int range (or is NaN) gives 0.
//
// Messages
//   "Sorry, could not open: <name>"         file cannot be opened (either way)
//   "Input image has to be PGM format"      no known signature and not P5/P6;
//                                           a header number missing, width or
//                                           height < 1, maxval < 0 or > 65535
//   "Input image has maxval 0, so its pixels have no values"
//   "Input image ends after <k> of <n> pixel bytes"        PGM/PPM data short
//   "<image> is <w> x <h> pixels; at most 1000000 per side and 1073741824 in all are read"
//   "<image> is a truncated or corrupt <PNG|JPEG|TIFF> file (<decoder's reason>)"
//   "<image> is a <PNG|JPEG|TIFF> file of a kind not read here (<what>)"
//   "<image> does not fit in memory"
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

constexpr int kMaxSide = 1000000;                              // widest and highest image read
constexpr long long kMaxPixels = 1LL << 30;                     // most pixels of an image read

// The grey raster of an image: width x height samples, row 0 first, in
// chunks of kChunkBytes (the last one possibly partly used). A sample is one
// byte (bytesPerSample 1: every 8-bit or shallower image) or an unsigned
// 16-bit integer in the machine's byte order (bytesPerSample 2); a chunk holds
// whole samples.
struct PgmRaster {
  static constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
  int width = 0;
  int height = 0;
  int maxval = 0;           // the value 1.0: 1..255 for one-byte samples, up to 65535 for two
  int bytesPerSample = 1;
  std::vector<Pages> chunks;
  std::size_t size = 0;     // bytes held
};

class ImLoad {
public:
  // --- reading ---
  static std::unique_ptr<Image> readImage(const char* filename, std::string& error);
  static std::unique_ptr<Image> readImage(std::istream& in, std::string& error);
  static std::unique_ptr<PgmRaster> readRaster(const char* filename, std::string& error);
  static std::unique_ptr<PgmRaster> readRaster(std::istream& in, std::string& error);

  // --- conversion ---
  static std::unique_ptr<Image> toImage(const PgmRaster& raster);      // pixel = sample / maxval
  static std::unique_ptr<Image> toIntegral(const PgmRaster& raster);   // Image(toImage(raster), false), directly

  // --- writing ---
  static bool saveImage(const char* filename, Image* image, std::string& error);
  static void saveImage(std::ostream& out, Image* image);   // PGM
  static void savePng(std::ostream& out, Image* image);     // 8-bit grey PNG; failbit set if the encoder fails
};

// Passes over white space and comment lines ("#" up to 255 characters and a
// newline) between header fields.
void ignoreComments(std::istream& in);

// The byte written for a pixel value (see Conventions).
unsigned char pixelByte(double value);
void pixelBytes(const double* values, std::size_t count, unsigned char* bytes);   // pixelByte of each value

}  // namespace kestrel

#endif
