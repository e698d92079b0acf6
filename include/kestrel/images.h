// kestrel/images.h: grey images, as files hold them and as a caller's pixels.
//
// Conventions
//   - Origin top-left: x is the column, y the row; row 0 is the top row.
//     Pixels are row-major.
//   - Files: binary PGM (P5) and PPM (P6) of 8 or 16 bits, PNG (grey, grey
//     + alpha, RGB, RGBA, palette; 1 to 16 bits), JPEG (baseline and
//     progressive, grey and colour) and TIFF (8- and 16-bit grey and RGB,
//     strips or tiles), recognised by their first bytes, never by name.
//   - The detector works on grey values in double: 0.0 is black. A file's
//     grey sample s of depth b becomes s / (2^b - 1); in PGM/PPM s / maxval
//     (an 8-bit PGM with maxval 255 gives byte / 255). Colour: palettes are
//     expanded, alpha ignored, and R, G, B give the grey sample
//     (4899 R + 9617 G + 1868 B + 8192) >> 14 at the file's depth. No colour
//     management, gamma or orientation tag is applied (docs/formats.md). A caller's pixels become: 8-bit s / 255 (or s / maxval),
//     16-bit s / 65535 (or s / maxval), double as they are.
//   - ImageFile is an image as read, before conversion; the programs read
//     with readImageFile and hand the file itself to the pipeline, which
//     builds its integral image straight from the samples.
//   - Readers check a header before they allocate anything for it, and read
//     the samples in bounded pieces, so a short file announcing a huge image
//     fails before an image of that size exists. A failure's message is the
//     programs' one line: "Sorry, could not open: <path>",
//     "Input image has to be PGM format", ...
#ifndef KESTREL_PUBLIC_IMAGES_H
#define KESTREL_PUBLIC_IMAGES_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

namespace kestrel {

enum class SampleType { U8, U16, F64 };

// A caller's pixels, not owned: row y starts at (const char*)data + y x rowStride.
struct ImageView {
  const void* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t rowStride = 0;   // bytes from one row to the next
  SampleType type = SampleType::F64;
  int maxval = 0;                 // integer samples: s / maxval; 0: the type's largest value (255, 65535)
};

// Grey values in double, owned.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<double> values;     // width x height, row-major

  double at(int x, int y) const { return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
  ImageView view() const {
    return {values.data(), width, height, static_cast<std::ptrdiff_t>(sizeof(double)) * width, SampleType::F64, 0};
  }
};

// An image file's samples as read.
class ImageFile {
public:
  // --- construction ---
  ImageFile();
  ~ImageFile();
  ImageFile(ImageFile&&) noexcept;
  ImageFile& operator=(ImageFile&&) noexcept;

  // --- access ---
  bool empty() const;              // nothing read yet
  int width() const;
  int height() const;
  GreyImage grey() const;          // the grey values the detector works on

  struct Samples;                  // the implementation's
  const Samples* samples() const { return _samples.get(); }

private:
  friend Status readImageFile(const std::string& path, ImageFile& image);
  std::unique_ptr<Samples> _samples;
};

// --- reading ---
Status readImageFile(const std::string& path, ImageFile& image);   // image unchanged on failure
Status readImage(const std::string& path, GreyImage& image);       // readImageFile, then grey()

// --- writing ---
// An 8-bit grey picture: a PNG when the path ends in ".png" (any case), else
// a binary PGM (P5, maxval 255). Each value v gives the byte
// (short)(v x 255.0) & 0xFF (values in [0, 1] map to 0..255; others wrap).
// The file is complete or not replaced.
Status writeImage(const std::string& path, const GreyImage& image);

}  // namespace kestrel

#endif
