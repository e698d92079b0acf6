// imload.cpp: the P5 PGM reader and writer.
#include "imload.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "outfile.h"
#include "pages.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define KESTREL_X86 1
#endif

namespace kestrel {

namespace {

constexpr int kMaxval = 255;                         // largest maxval of an 8-bit PGM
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

std::unique_ptr<PgmRaster> ImLoad::readRaster(std::istream& in, std::string& error) {
  char p = 0;
  char five = 0;
  in >> p >> five;
  int width = 0;
  int height = 0;
  int maxval = -1;
  ignoreComments(in);
  in >> width;
  ignoreComments(in);
  in >> height;
  ignoreComments(in);
  in >> maxval;
  if (!in || p != 'P' || five != '5' || width <= 0 || height <= 0 || maxval < 0 || maxval > kMaxval) {
    error = kFormatMessage;
    return nullptr;
  }
  if (maxval == 0) {
    error = "Input image has maxval 0, so its pixels have no values";
    return nullptr;
  }

  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  auto raster = std::make_unique<PgmRaster>();
  raster->width = width;
  raster->height = height;
  raster->maxval = maxval;
  std::size_t got = 0;
  // Exactly one character separates maxval from the raster.
  if (in.get() != std::char_traits<char>::eof()) got = readBytes(in, *raster, count);
  if (got < count) {
    error = "Input image ends after " + std::to_string(got) + " of " + std::to_string(count) + " pixel bytes";
    return nullptr;
  }
  return raster;
}

std::unique_ptr<PgmRaster> ImLoad::readRaster(const char* filename) {
  std::ifstream in(filename, std::ios::binary);
  // A directory opens like a file but has no bytes to read.
  std::error_code ignored;
  if (!in || std::filesystem::is_directory(filename, ignored)) {
    std::cerr << "Sorry, could not open: " << filename << std::endl;
    return nullptr;
  }
  std::string error;
  std::unique_ptr<PgmRaster> raster = readRaster(in, error);
  if (!raster) std::cerr << error << std::endl;
  return raster;
}

std::unique_ptr<Image> ImLoad::toImage(const PgmRaster& raster) {
  auto image = std::make_unique<Image>(raster.width, raster.height);
  double** rows = image->getPixels();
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

std::unique_ptr<Image> ImLoad::readImage(const char* filename) {
  std::unique_ptr<PgmRaster> raster = readRaster(filename);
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

bool ImLoad::saveImage(const char* filename, Image* image) {
  OutputFile file(filename);
  if (!file.isOpen()) {
    std::cerr << "Sorry, could not open: " << filename << std::endl;
    return false;
  }
  saveImage(file.stream(), image);
  if (!file.close()) {
    std::cerr << "Sorry, could not write: " << filename << std::endl;
    return false;
  }
  return true;
}

}  // namespace kestrel
