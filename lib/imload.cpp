// imload.cpp: the image reader (PGM/PPM here, the other formats through
// imagecodecs.h) and the PGM and PNG writers.
#include "imload.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "imagecodecs.h"
#include "outfile.h"
#include "pages.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

constexpr int kMaxval = 255;                         // largest maxval of an 8-bit PGM
constexpr int kWideMaxval = 65535;                   // largest maxval of a 16-bit PGM/PPM
constexpr std::size_t kReadBytes = std::size_t(1) << 16;    // coded files are read this much at a time
constexpr std::size_t kChunkBytes = PgmRaster::kChunkBytes;   // raster read granularity
constexpr std::size_t kWriteBytes = std::size_t(1) << 16;   // picture bytes written at a time
constexpr std::streamsize kCommentLimit = 256;      // characters a comment line may take, newline included
constexpr char kFormatMessage[] = "Input image has to be PGM format";

// Reads count bytes into raster, a chunk at a time, so that memory grows only
// with what the stream really holds. Returns the number of bytes read.
std::size_t readBytes(std::istream& in, PgmRaster& raster, std::size_t count) {
  while (raster.size < count) {
    const std::size_t want = std::min(kChunkBytes, count - raster.size);
    raster.chunks.push_back(obtainPages(want, Fill::Unfilled));   // only the bytes read count
    in.read(static_cast<char*>(raster.chunks.back().get()), static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    raster.size += got;
    if (got < want) break;
  }
  return raster.size;
}

// The pixel value of each byte, byte / maxval, each division made once.
class PixelValues {
public:
  explicit PixelValues(int maxval) {
    const double divisor = static_cast<double>(maxval);
    for (int b = 0; b < 256; ++b) _value[b] = static_cast<double>(b) / divisor;
  }
  double operator[](unsigned char byte) const { return _value[byte]; }

private:
  double _value[256];
};

// Calls visit(y, x, bytes, run) for the runs of row y that lie in one chunk,
// rows in order and each row left to right: pixel k is byte k % kChunkBytes
// of chunk k / kChunkBytes, and a row may continue in the next chunk.
template <class Visit>
void forEachRun(const PgmRaster& raster, Visit visit) {
  std::size_t chunk = 0;
  std::size_t offset = 0;
  for (int y = 0; y < raster.height; ++y) {
    int x = 0;
    while (x < raster.width) {
      if (offset == kChunkBytes) {
        ++chunk;
        offset = 0;
      }
      const std::size_t run = std::min(static_cast<std::size_t>(raster.width - x), kChunkBytes - offset);
      visit(y, x, static_cast<const unsigned char*>(raster.chunks[chunk].get()) + offset, run);
      x += static_cast<int>(run);
      offset += run;
    }
  }
}

}  // namespace

void ignoreComments(std::istream& in) {
  char c = 0;
  // Formatted extraction skips white space: the first character it yields is
  // already the first non-blank one.
  in >> c;
  in.unget();
  in >> c;
  while (in && c == '#') {
    in.ignore(kCommentLimit, '\n');
    in >> c;
  }
  in.unget();
}

unsigned char pixelByte(double value) {
  const double product = value * static_cast<double>(kMaxval);
  // Truncation toward zero must stay inside int; beyond it (and for NaN)
  // there are no low bits to keep.
  if (!(product > -2147483649.0 && product < 2147483648.0)) return 0;
  const int truncated = static_cast<int>(product);
  return static_cast<unsigned char>(truncated & 0xFF);
}

void pixelBytes(const double* values, std::size_t count, unsigned char* bytes) {
  std::size_t k = 0;
#ifdef KESTREL_X86
  // The processor's truncation gives 0x80000000 for a NaN and for every
  // product outside int, whose low byte is 0: pixelByte's result there too.
  const __m128d scale = _mm_set1_pd(static_cast<double>(kMaxval));
  const __m128i lowByte = _mm_set1_epi32(0xFF);
  const auto four = [&](std::size_t at) {
    const __m128i a = _mm_cvttpd_epi32(_mm_mul_pd(_mm_loadu_pd(values + at), scale));
    const __m128i b = _mm_cvttpd_epi32(_mm_mul_pd(_mm_loadu_pd(values + at + 2), scale));
    return _mm_and_si128(_mm_unpacklo_epi64(a, b), lowByte);
  };
  for (; k + 8 <= count; k += 8) {
    const __m128i words = _mm_packs_epi32(four(k), four(k + 4));   // each 0..255, so nothing saturates
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + k), _mm_packus_epi16(words, words));
  }
#endif
  for (; k < count; ++k) bytes[k] = pixelByte(values[k]);
}

namespace {

// Checks an announced size against kMaxSide and kMaxPixels; the message when
// it is too large, empty when not.
std::string sizeRefusal(const std::string& subject, long long width, long long height) {
  if (width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels) return std::string();
  return subject + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
         std::to_string(kMaxSide) + " per side and " + std::to_string(kMaxPixels) + " in all are read";
}

// Turns delivered rows (grey or RGB, one- or two-byte samples) into the grey
// samples of a raster, appending them chunk by chunk.
class RasterSink final : public codecs::RowSink {
public:
  explicit RasterSink(const std::string& subject) : _subject(subject) {}

  bool start(const codecs::RowLayout& layout) noexcept override {
    try {
      _message = sizeRefusal(_subject, layout.width, layout.height);
      if (!_message.empty()) return false;
      _layout = layout;
      _raster = std::make_unique<PgmRaster>();
      _raster->width = static_cast<int>(layout.width);
      _raster->height = static_cast<int>(layout.height);
      _raster->maxval = layout.maxval;
      _raster->bytesPerSample = layout.bytesPerSample;
      _rowBytes = static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.bytesPerSample);
      _total = _rowBytes * static_cast<std::size_t>(layout.height);
      if (layout.channels != 1) _grey.resize(_rowBytes);
      return true;
    } catch (...) {
      return outOfMemory();
    }
  }

  bool row(const unsigned char* samples) noexcept override {
    try {
      if (_layout.channels == 1) {
        append(samples, _rowBytes);
        return true;
      }
      const std::size_t width = static_cast<std::size_t>(_layout.width);
      if (_layout.bytesPerSample == 1) {
        for (std::size_t x = 0; x < width; ++x, samples += 3)
          _grey[x] = static_cast<unsigned char>(luma(samples[0], samples[1], samples[2]));
      } else {
        std::uint16_t rgb[3];
        for (std::size_t x = 0; x < width; ++x, samples += 6) {
          std::memcpy(rgb, samples, sizeof rgb);
          const std::uint16_t y = static_cast<std::uint16_t>(luma(rgb[0], rgb[1], rgb[2]));
          std::memcpy(&_grey[2 * x], &y, sizeof y);
        }
      }
      append(_grey.data(), _rowBytes);
      return true;
    } catch (...) {
      return outOfMemory();
    }
  }

  const std::string& message() const { return _message; }
  std::unique_ptr<PgmRaster> take() { return std::move(_raster); }

  // The grey sample of a colour pixel, in integers at the samples' depth
  // (the weights add up to 2^14, so Y never exceeds the largest sample).
  static std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (4899 * r + 9617 * g + 1868 * b + 8192) >> 14;
  }

private:
  bool outOfMemory() {
    _message.clear();
    try {
      _message = _subject + " does not fit in memory";
    } catch (...) {
    }
    return false;
  }

  void append(const unsigned char* bytes, std::size_t count) {
    PgmRaster& raster = *_raster;
    while (count > 0) {
      const std::size_t offset = raster.size % kChunkBytes;
      if (offset == 0)
        raster.chunks.push_back(obtainPages(std::min(kChunkBytes, _total - raster.size), Fill::Unfilled));
      const std::size_t room = std::min(kChunkBytes, _total - (raster.size - offset)) - offset;
      const std::size_t piece = std::min(count, room);
      std::memcpy(static_cast<unsigned char*>(raster.chunks.back().get()) + offset, bytes, piece);
      raster.size += piece;
      bytes += piece;
      count -= piece;
    }
  }

  std::string _subject;
  std::string _message;
  codecs::RowLayout _layout;
  std::unique_ptr<PgmRaster> _raster;
  std::size_t _rowBytes = 0;
  std::size_t _total = 0;
  std::vector<unsigned char> _grey;   // one converted row of a colour image
};

// PGM (P5) and PPM (P6).
std::unique_ptr<PgmRaster> readNetpbm(std::istream& in, const std::string& subject, std::string& error) {
  char p = 0;
  char magic = 0;
  in >> p >> magic;
  int width = 0;
  int height = 0;
  int maxval = -1;
  ignoreComments(in);
  in >> width;
  ignoreComments(in);
  in >> height;
  ignoreComments(in);
  in >> maxval;
  if (!in || p != 'P' || (magic != '5' && magic != '6') || width <= 0 || height <= 0 || maxval < 0 ||
      maxval > kWideMaxval) {
    error = kFormatMessage;
    return nullptr;
  }
  if (maxval == 0) {
    error = "Input image has maxval 0, so its pixels have no values";
    return nullptr;
  }
  error = sizeRefusal(subject, width, height);
  if (!error.empty()) return nullptr;

  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Exactly one character separates maxval from the raster.
  const bool separated = in.get() != std::char_traits<char>::eof();
  if (magic == '5' && maxval <= kMaxval) {
    auto raster = std::make_unique<PgmRaster>();
    raster->width = width;
    raster->height = height;
    raster->maxval = maxval;
    const std::size_t got = separated ? readBytes(in, *raster, count) : 0;
    if (got < count) {
      error = "Input image ends after " + std::to_string(got) + " of " + std::to_string(count) + " pixel bytes";
      return nullptr;
    }
    return raster;
  }

  // Two-byte samples or colour: row by row through the sink.
  codecs::RowLayout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = magic == '6' ? 3 : 1;
  layout.bytesPerSample = maxval > kMaxval ? 2 : 1;
  layout.maxval = maxval;
  RasterSink sink(subject);
  if (!sink.start(layout)) {
    error = sink.message();
    return nullptr;
  }
  const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(layout.channels);
  const std::size_t rowBytes = samples * static_cast<std::size_t>(layout.bytesPerSample);
  std::vector<unsigned char> row(rowBytes);
  std::size_t got = 0;
  for (int y = 0; y < height && separated; ++y) {
    in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(rowBytes));
    got += static_cast<std::size_t>(in.gcount());
    if (static_cast<std::size_t>(in.gcount()) < rowBytes) break;
    if (layout.bytesPerSample == 2) {   // most significant byte first in the file
      for (std::size_t k = 0; k < samples; ++k) {
        const std::uint16_t sample = static_cast<std::uint16_t>((row[2 * k] << 8) | row[2 * k + 1]);
        std::memcpy(&row[2 * k], &sample, sizeof sample);
      }
    }
    if (!sink.row(row.data())) {
      error = sink.message();
      return nullptr;
    }
  }
  if (got < rowBytes * static_cast<std::size_t>(height)) {
    error = "Input image ends after " + std::to_string(got) + " of " +
            std::to_string(rowBytes * static_cast<std::size_t>(height)) + " pixel bytes";
    return nullptr;
  }
  return sink.take();
}

// PNG, JPEG and TIFF: the whole stream in memory, then its decoder.
std::unique_ptr<PgmRaster> readCoded(std::istream& in, const std::string& subject, std::string& error) {
  std::vector<unsigned char> data;
  while (in) {
    const std::size_t have = data.size();
    data.resize(have + kReadBytes);
    in.read(reinterpret_cast<char*>(data.data() + have), static_cast<std::streamsize>(kReadBytes));
    data.resize(have + static_cast<std::size_t>(in.gcount()));
  }
  using Decode = codecs::Decoded (*)(const unsigned char*, std::size_t, codecs::RowSink&, std::string&);
  Decode decode = nullptr;
  const char* format = nullptr;
  if (codecs::isPng(data.data(), data.size())) {
    decode = codecs::decodePng;
    format = "PNG";
  } else if (codecs::isJpeg(data.data(), data.size())) {
    decode = codecs::decodeJpeg;
    format = "JPEG";
  } else if (codecs::isTiff(data.data(), data.size())) {
    decode = codecs::decodeTiff;
    format = "TIFF";
  } else {
    error = kFormatMessage;
    return nullptr;
  }
  RasterSink sink(subject);
  std::string detail;
  const codecs::Decoded outcome = decode(data.data(), data.size(), sink, detail);
  if (detail.empty()) detail = "no reason given by the decoder";
  switch (outcome) {
    case codecs::Decoded::Done:
      return sink.take();
    case codecs::Decoded::Refused:
      error = sink.message();
      break;
    case codecs::Decoded::Broken:
      error = subject + " is a truncated or corrupt " + format + " file (" + detail + ")";
      break;
    case codecs::Decoded::Unsupported:
      error = subject + " is a " + format + " file of a kind not read here (" + detail + ")";
      break;
  }
  return nullptr;
}

std::unique_ptr<PgmRaster> readAny(std::istream& in, const std::string& subject, std::string& error) {
  // The first byte tells a coded file from a PGM/PPM, whose header starts
  // with white space or "P"; the decoders check the whole signature.
  const int first = in.peek();
  if (first == 0x89 || first == 0xFF || first == 'I' || first == 'M') return readCoded(in, subject, error);
  return readNetpbm(in, subject, error);
}

constexpr char kSubject[] = "Input image";

}  // namespace

std::unique_ptr<PgmRaster> ImLoad::readRaster(std::istream& in, std::string& error) {
  return readAny(in, kSubject, error);
}

std::unique_ptr<PgmRaster> ImLoad::readRaster(const char* filename, std::string& error) {
  std::ifstream in(filename, std::ios::binary);
  // A directory opens like a file but has no bytes to read.
  std::error_code ignored;
  if (!in || std::filesystem::is_directory(filename, ignored)) {
    error = std::string("Sorry, could not open: ") + filename;
    return nullptr;
  }
  return readAny(in, std::string(kSubject) + " " + filename, error);
}

std::unique_ptr<Image> ImLoad::toImage(const PgmRaster& raster) {
  auto image = std::make_unique<Image>(raster.width, raster.height);
  double** rows = image->getPixels();
  if (raster.bytesPerSample == 2) {
    // A chunk holds whole samples; each value is one division.
    const double divisor = static_cast<double>(raster.maxval);
    constexpr std::size_t kPerChunk = kChunkBytes / 2;
    std::size_t k = 0;
    for (int y = 0; y < raster.height; ++y) {
      double* row = rows[y];
      for (int x = 0; x < raster.width; ++x, ++k) {
        std::uint16_t sample = 0;
        std::memcpy(&sample, static_cast<const unsigned char*>(raster.chunks[k / kPerChunk].get()) + 2 * (k % kPerChunk),
                    sizeof sample);
        row[x] = static_cast<double>(sample) / divisor;
      }
    }
    return image;
  }
  const PixelValues value(raster.maxval);
  forEachRun(raster, [&](int y, int x, const unsigned char* byte, std::size_t run) {
    double* row = rows[y] + x;
    for (std::size_t k = 0; k < run; ++k) row[k] = value[byte[k]];
  });
  return image;
}

std::unique_ptr<Image> ImLoad::toIntegral(const PgmRaster& raster) {
  // As the integral constructor of image.h: row 0 and column 0 stay zero,
  // and entry [y + 1][x + 1] = (running sum of row y up to x) + entry [y][x + 1],
  // the running sum taking pixel byte / maxval.
  if (raster.width == std::numeric_limits<int>::max() || raster.height == std::numeric_limits<int>::max())
    throw std::length_error("an integral image is one row and one column larger than an int can count");
  if (raster.bytesPerSample == 2) {   // no fast path: through the image
    std::unique_ptr<Image> image = toImage(raster);
    return std::make_unique<Image>(image.get(), false);
  }
  auto integral = std::make_unique<Image>(raster.width + 1, raster.height + 1);
  double** rows = integral->getPixels();
  const PixelValues value(raster.maxval);
  const std::size_t width = static_cast<std::size_t>(raster.width);
  constexpr std::size_t kChunk = PgmRaster::kChunkBytes;
  const auto bytesAt = [&](std::size_t offset) {
    return static_cast<const unsigned char*>(raster.chunks[offset / kChunk].get()) + offset % kChunk;
  };
  // One row, run by run across the chunks.
  const auto oneRow = [&](int y) {
    double sum = 0.0;
    const double* above = rows[y] + 1;
    double* out = rows[y + 1] + 1;
    for (std::size_t x = 0; x < width;) {
      const std::size_t offset = static_cast<std::size_t>(y) * width + x;
      const std::size_t run = std::min(width - x, kChunk - offset % kChunk);
      const unsigned char* byte = bytesAt(offset);
      for (std::size_t k = 0; k < run; ++k) {
        sum += value[byte[k]];
        out[x + k] = sum + above[x + k];
      }
      x += run;
    }
  };
  // Four rows at a time where they lie in one chunk: their running sums are
  // four independent chains, and each entry is formed as in oneRow.
  constexpr int kRows = 4;
  int y = 0;
  for (; y + kRows <= raster.height; y += kRows) {
    const std::size_t first = static_cast<std::size_t>(y) * width;
    if (width == 0 || first / kChunk != (first + kRows * width - 1) / kChunk) {
      for (int r = y; r < y + kRows; ++r) oneRow(r);
      continue;
    }
    const unsigned char* b0 = bytesAt(first);
    const unsigned char* b1 = b0 + width;
    const unsigned char* b2 = b1 + width;
    const unsigned char* b3 = b2 + width;
    const double* above = rows[y] + 1;
    double* o0 = rows[y + 1] + 1;
    double* o1 = rows[y + 2] + 1;
    double* o2 = rows[y + 3] + 1;
    double* o3 = rows[y + 4] + 1;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t x = 0; x < width; ++x) {
      s0 += value[b0[x]];
      s1 += value[b1[x]];
      s2 += value[b2[x]];
      s3 += value[b3[x]];
      o0[x] = s0 + above[x];
      o1[x] = s1 + o0[x];
      o2[x] = s2 + o1[x];
      o3[x] = s3 + o2[x];
    }
  }
  for (; y < raster.height; ++y) oneRow(y);
  return integral;
}

std::unique_ptr<Image> ImLoad::readImage(std::istream& in, std::string& error) {
  std::unique_ptr<PgmRaster> raster = readRaster(in, error);
  return raster ? toImage(*raster) : nullptr;
}

std::unique_ptr<Image> ImLoad::readImage(const char* filename, std::string& error) {
  std::unique_ptr<PgmRaster> raster = readRaster(filename, error);
  return raster ? toImage(*raster) : nullptr;
}

void ImLoad::saveImage(std::ostream& out, Image* image) {
  const int width = image->getWidth();
  const int height = image->getHeight();
  out << "P5\n" << width << " " << height << " " << kMaxval << "\n";
  if (width <= 0 || height <= 0) return;
  // Rows are converted into one buffer and written a buffer at a time; a
  // row longer than the buffer goes in pieces.
  std::vector<unsigned char> buffer(kWriteBytes);
  std::size_t used = 0;
  const auto flush = [&] {
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(used));
    used = 0;
  };
  double** pixels = image->getPixels();
  for (int y = 0; y < height; ++y) {
    const double* row = pixels[y];
    for (std::size_t x = 0, w = static_cast<std::size_t>(width); x < w;) {
      if (used == kWriteBytes) flush();
      const std::size_t piece = std::min(w - x, kWriteBytes - used);
      pixelBytes(row + x, piece, buffer.data() + used);
      used += piece;
      x += piece;
    }
  }
  flush();
}

namespace {

void greyRow(void* context, int y, unsigned char* row) {
  Image* image = static_cast<Image*>(context);
  pixelBytes(image->getPixels()[y], static_cast<std::size_t>(image->getWidth()), row);
}

// True when the name ends in ".png", in any case.
bool namesPng(const char* filename) {
  const std::size_t length = std::strlen(filename);
  constexpr char kSuffix[] = ".png";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  if (length < kSuffixLength) return false;
  for (std::size_t k = 0; k < kSuffixLength; ++k)
    if (std::tolower(static_cast<unsigned char>(filename[length - kSuffixLength + k])) != kSuffix[k]) return false;
  return true;
}

}  // namespace

void ImLoad::savePng(std::ostream& out, Image* image) {
  codecs::encodePng(out, image->getWidth(), image->getHeight(), greyRow, image);
}

bool ImLoad::saveImage(const char* filename, Image* image, std::string& error) {
  OutputFile file(filename);
  if (!file.isOpen()) {
    error = std::string("Sorry, could not open: ") + filename;
    return false;
  }
  if (namesPng(filename))
    savePng(file.stream(), image);
  else
    saveImage(file.stream(), image);
  if (!file.close()) {
    error = std::string("Sorry, could not write: ") + filename;
    return false;
  }
  return true;
}

}  // namespace kestrel
