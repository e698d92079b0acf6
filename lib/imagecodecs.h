// imagecodecs.h: decoding PNG, JPEG and TIFF files held in memory, and
// encoding an 8-bit grey PNG; used by imload.cpp, which turns the decoded
// rows into a grey raster.
//
// Conventions
//   - Origin top-left; rows are delivered in order, row 0 first, each row
//     left to right, `channels` samples per pixel: 1 (grey) or 3 (red,
//     green, blue). Alpha is dropped and palettes are expanded to 8-bit RGB
//     before a row is delivered.
//   - A sample is 1 byte (bytesPerSample 1) or an unsigned 16-bit integer in
//     the machine's byte order (bytesPerSample 2), holding 0..maxval:
//     maxval = 2^b - 1 for a file of b bits per sample (PNG grey of 1, 2 or
//     4 bits comes one sample per byte, unscaled). Colour management, gamma
//     and orientation tags are not applied.
//   - Decoding reads only the given bytes and prints nothing: each
//     library's own printing is silenced; what makes a decode fail is
//     handed back as one line of text (detail). The libraries' longjmp error
//     paths stay inside plain functions that own no C++ objects.
//   - Memory grows with the data: rows go to the sink as they are decoded.
//     Where a decoder must hold more than a row (interlaced PNG, progressive
//     JPEG, a band of TIFF tiles) the amount is bounded by the data's size or
//     by a fixed limit (constants below) before it is allocated.
//
// Processing
//   decodePng / decodeJpeg / decodeTiff: call sink.start once with the
//   layout, then sink.row once per row. The result says how it ended.
//   encodePng: writes width x height grey bytes, asking for each row in turn.
#ifndef KESTREL_IMAGECODECS_H
#define KESTREL_IMAGECODECS_H

#include <cstddef>
#include <ostream>
#include <string>

namespace kestrel {
namespace codecs {

// The signatures by which the formats are recognised (first bytes of a file).
bool isPng(const unsigned char* data, std::size_t size);
bool isJpeg(const unsigned char* data, std::size_t size);
bool isTiff(const unsigned char* data, std::size_t size);

// An interlaced PNG is decoded whole: its raw rows may take at most this
// many times the file's size (deflate's largest expansion is about 1032).
constexpr std::size_t kInflateRatio = 1032;
// A progressive JPEG holds all its coefficients at once: at most this many
// bytes plus kJpegBytesPerFileByte per byte of the file.
constexpr std::size_t kJpegBaseMemory = std::size_t(64) << 20;
constexpr std::size_t kJpegBytesPerFileByte = 1024;
// A row of TIFF tiles is decoded at once: at most this many bytes.
constexpr std::size_t kTiffBandLimit = std::size_t(64) << 20;

struct RowLayout {
  long long width = 0;      // as the file announces it; the sink checks it
  long long height = 0;
  int channels = 1;         // 1 grey, 3 RGB
  int bytesPerSample = 1;   // 1, or 2 (native byte order)
  int maxval = 255;         // largest sample value
};

// Where decoded rows go. Neither call may throw.
class RowSink {
public:
  virtual bool start(const RowLayout& layout) noexcept = 0;        // false: the image is refused
  virtual bool row(const unsigned char* samples) noexcept = 0;     // width x channels samples; false: stop
protected:
  ~RowSink() = default;
};

enum class Decoded {
  Done,          // every row delivered
  Refused,       // the sink refused the image or a row (its reason is its own)
  Broken,        // truncated or corrupt data; detail says what the library found
  Unsupported,   // a valid file of a kind not read here; detail names it
};

Decoded decodePng(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail);
Decoded decodeJpeg(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail);
Decoded decodeTiff(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail);

// Fills row (width bytes) with the grey bytes of row y.
using GreyRows = void (*)(void* context, int y, unsigned char* row);
// Writes an 8-bit grey, non-interlaced PNG to out; false (out's failbit set)
// when the encoder fails.
bool encodePng(std::ostream& out, int width, int height, GreyRows rows, void* context);

}  // namespace codecs
}  // namespace kestrel

#endif
