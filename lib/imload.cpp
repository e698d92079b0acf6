// imload.cpp: the P5 PGM reader and writer.
#include "imload.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "pages.h"

namespace kestrel {

namespace {

constexpr int kMaxval = 255;                         // largest maxval of an 8-bit PGM
constexpr std::size_t kChunkBytes = std::size_t(1) << 20;   // raster read granularity
constexpr std::streamsize kCommentLimit = 256;      // characters a comment line may take, newline included
constexpr char kFormatMessage[] = "Input image has to be PGM format";

// The raster bytes as read: blocks of kChunkBytes in order (pages.h, so
// that they arrive in large pages), the last one possibly partly filled.
struct Raster {
  std::vector<Pages> chunks;
  std::size_t size = 0;
  const unsigned char* chunk(std::size_t k) const { return static_cast<const unsigned char*>(chunks[k].get()); }
};

// Reads count bytes into raster, a chunk at a time, so that memory grows only
// with what the stream really holds. Returns the number of bytes read.
std::size_t readRaster(std::istream& in, Raster& raster, std::size_t count) {
  while (raster.size < count) {
    const std::size_t want = std::min(kChunkBytes, count - raster.size);
    raster.chunks.push_back(obtainPages(want));
    in.read(static_cast<char*>(raster.chunks.back().get()), static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    raster.size += got;
    if (got < want) break;
  }
  return raster.size;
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

std::unique_ptr<Image> ImLoad::readImage(std::istream& in, std::string& error) {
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
  Raster raster;
  std::size_t got = 0;
  // Exactly one character separates maxval from the raster.
  if (in.get() != std::char_traits<char>::eof()) got = readRaster(in, raster, count);
  if (got < count) {
    error = "Input image ends after " + std::to_string(got) + " of " + std::to_string(count) + " pixel bytes";
    return nullptr;
  }

  auto image = std::make_unique<Image>(width, height);
  double** rows = image->getPixels();
  const double divisor = static_cast<double>(maxval);
  // Pixel k is byte k % kChunkBytes of chunk k / kChunkBytes; a row may
  // continue in the next chunk.
  std::size_t chunk = 0;
  std::size_t offset = 0;
  for (int y = 0; y < height; ++y) {
    double* row = rows[y];
    int x = 0;
    while (x < width) {
      if (offset == kChunkBytes) {
        ++chunk;
        offset = 0;
      }
      const std::size_t run = std::min(static_cast<std::size_t>(width - x), kChunkBytes - offset);
      const unsigned char* byte = raster.chunk(chunk) + offset;
      for (std::size_t k = 0; k < run; ++k) row[x + k] = static_cast<double>(byte[k]) / divisor;
      x += static_cast<int>(run);
      offset += run;
    }
  }
  return image;
}

std::unique_ptr<Image> ImLoad::readImage(const char* filename) {
  std::ifstream in(filename, std::ios::binary);
  // A directory opens like a file but has no bytes to read.
  std::error_code ignored;
  if (!in || std::filesystem::is_directory(filename, ignored)) {
    std::cerr << "Sorry, could not open: " << filename << std::endl;
    return nullptr;
  }
  std::string error;
  std::unique_ptr<Image> image = readImage(in, error);
  if (!image) std::cerr << error << std::endl;
  return image;
}

void ImLoad::saveImage(std::ostream& out, Image* image) {
  const int width = image->getWidth();
  const int height = image->getHeight();
  out << "P5\n" << width << " " << height << " " << kMaxval << "\n";
  std::vector<char> row(static_cast<std::size_t>(width > 0 ? width : 0));
  double** pixels = image->getPixels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<char>(pixelByte(pixels[y][x]));
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

bool ImLoad::saveImage(const char* filename, Image* image) {
  std::ofstream out(filename, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "Sorry, could not open: " << filename << std::endl;
    return false;
  }
  saveImage(out, image);
  out.close();
  if (!out) {
    std::cerr << "Sorry, could not write: " << filename << std::endl;
    return false;
  }
  return true;
}

}  // namespace kestrel
