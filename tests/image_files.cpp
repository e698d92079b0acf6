// image_files.cpp: see image_files.h. These run only on the tests' own small
// images; libpng and libjpeg errors end the process (they are test bugs).
#include "image_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <png.h>
#include <jpeglib.h>
#include <tiffio.h>

namespace kestrel_test {

namespace {

// Encodes sample arrays as PNG, TIFF, JPEG or PGM/PPM bytes in memory, and decodes JPEG and grey
// PNG bytes back to samples. No disk file is involved: libpng and libtiff write through callbacks,
// libjpeg into a memory buffer. Both PNG writers pack rows with pngRow and hand them to writePng;
// both TIFF writers share TiffMemory and its callbacks. Codec calls follow a fixed order of setup,
// header fields, pixel rows and finish, and the output is complete only after the finish.
void pngAppend(png_structp png, png_bytep bytes, std::size_t count) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(bytes), count);
}
// A real function is passed because libpng replaces a null flush with its default, which would
// treat the string pointer as a FILE*.
void pngNoFlush(png_structp) {}
// libpng requires that its error handler not return; aborting meets that without a setjmp in
// writePng.
void pngFatal(png_structp, png_const_charp message) {
  std::fprintf(stderr, "test PNG writer: %s\n", message);
  std::abort();
}

// Packs samples of a row into PNG's layout (bits packed, 16-bit big-endian).
std::vector<png_byte> pngRow(const std::vector<std::uint16_t>& values, std::size_t first, std::size_t count, int depth) {
  std::vector<png_byte> row;
  if (depth == 16) {
    for (std::size_t k = 0; k < count; ++k) {
      row.push_back(static_cast<png_byte>(values[first + k] >> 8));
      row.push_back(static_cast<png_byte>(values[first + k] & 0xFF));
    }
  } else if (depth == 8) {
    for (std::size_t k = 0; k < count; ++k) row.push_back(static_cast<png_byte>(values[first + k]));
  } else {
    // Rounds up to whole bytes: 5 samples of depth 2 need (10 + 7) / 8 = 2. The zero fill matters
    // because samples are ORed in below, and it leaves the padding bits clear.
    row.assign((count * depth + 7) / 8, 0);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t bit = k * depth;
      // The leftmost sample takes the highest bits. At depth 2, sample 1 has bit = 2 and shift 8 -
      // 2 - 2 = 4, so value 3 becomes 0x30. A value of 2^depth or more would spill into its left
      // neighbour.
      row[bit / 8] |= static_cast<png_byte>(values[first + k] << (8 - depth - bit % 8));
    }
  }
  return row;
}

// Expects one already packed row per image line; palette is null except for palette images.
std::string writePng(int width, int height, int depth, int colourType, const std::vector<std::vector<png_byte>>& rows,
                     const std::vector<std::uint8_t>* palette, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFatal, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, pngAppend, pngNoFlush);
  png_set_IHDR(png, info, width, height, depth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> entries;
  if (palette) {
    // Takes whole RGB triples only: 7 bytes give 2 entries and the last byte is ignored.
    for (std::size_t k = 0; k + 2 < palette->size(); k += 3)
      entries.push_back({(*palette)[k], (*palette)[k + 1], (*palette)[k + 2]});
    png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
  }
  std::vector<png_bytep> pointers;
  for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
  // libpng keeps these pointers without copying the pixels, so rows and pointers must both live
  // until png_write_png returns. Rows are full width even for Adam7; libpng splits them into
  // passes itself.
  png_set_rows(png, info, pointers.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string pngFile(const Samples& s, bool interlaced) {
  // Indexed by channel count, so channels must be 1 to 4; slot 0 is a filler.
  static const int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<std::vector<png_byte>> rows;
  const std::size_t perRow = static_cast<std::size_t>(s.width) * s.channels;
  for (int y = 0; y < s.height; ++y) rows.push_back(pngRow(s.values, y * perRow, perRow, s.depth));
  return writePng(s.width, s.height, s.depth, kTypes[s.channels], rows, nullptr, interlaced);
}

std::string palettePngFile(int width, int height, int depth, const std::vector<std::uint8_t>& indices,
                           const std::vector<std::uint8_t>& rgbEntries) {
  // Widened to 16 bits so that pngRow can pack indices just like samples.
  const std::vector<std::uint16_t> values(indices.begin(), indices.end());
  std::vector<std::vector<png_byte>> rows;
  for (int y = 0; y < height; ++y) rows.push_back(pngRow(values, static_cast<std::size_t>(y) * width, width, depth));
  return writePng(width, height, depth, PNG_COLOR_TYPE_PALETTE, rows, &rgbEntries, false);
}

namespace {

// A growable file with one cursor for reads and writes. libtiff holds its address as the client
// handle, so it must outlive the TIFF*.
struct TiffMemory {
  std::string bytes;
  toff_t at = 0;
};
tmsize_t tiffRead(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  // Shortens a read at the end: with 10 bytes and the cursor at 8, a request for 4 returns 2. At
  // or past the end it returns 0.
  const toff_t take = std::min<toff_t>(static_cast<toff_t>(n), m->at < m->bytes.size() ? m->bytes.size() - m->at : 0);
  std::memcpy(out, m->bytes.data() + m->at, take);
  m->at += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiffWrite(thandle_t h, void* in, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  // Grows only when the write passes the end, so libtiff can seek back and patch earlier bytes
  // without changing the length. A gap left by a seek beyond the end is filled with zeros.
  if (m->bytes.size() < m->at + n) m->bytes.resize(m->at + n);
  std::memcpy(&m->bytes[m->at], in, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  m->at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->bytes.size()) + off;
  return m->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 0 tells libtiff that mapping is unavailable, so it uses the read and seek callbacks.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

}  // namespace

// A positive tileSize selects tiles and leaves rowsPerStrip unused. Tile sides must be multiples
// of 16, as libtiff requires when writing.
std::string tiffFile(const Samples& s, int compression, int rowsPerStrip, int tileSize) {
  TiffMemory memory;
  TIFF* tif = TIFFClientOpen("test", "w", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                             tiffUnmap);
  if (!tif) throw std::runtime_error("TIFFClientOpen failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.depth);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.channels);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  const std::size_t bytes = s.depth / 8;
  const std::size_t pixel = bytes * s.channels;
  auto sampleAt = [&](int x, int y, unsigned char* out) {
    for (int c = 0; c < s.channels; ++c) {
      const std::uint16_t v = s.values[(static_cast<std::size_t>(y) * s.width + x) * s.channels + c];
      if (bytes == 1)
        out[c] = static_cast<unsigned char>(v);
      else
        std::memcpy(out + 2 * c, &v, 2);   // native order, as libtiff expects
    }
  };
  bool ok = true;
  if (tileSize > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSize);
    std::vector<unsigned char> tile(static_cast<std::size_t>(tileSize) * tileSize * pixel);
    for (int ty = 0; ty < s.height; ty += tileSize)
      for (int tx = 0; tx < s.width; tx += tileSize) {
        // The buffer is reused, and edge tiles are written at full size. With height 20 and
        // tileSize 16, the second tile row has 4 image rows; clearing keeps the previous tile's
        // pixels out of the other 12.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = ty; y < std::min(s.height, ty + tileSize); ++y)
          for (int x = tx; x < std::min(s.width, tx + tileSize); ++x)
            sampleAt(x, y, &tile[((y - ty) * static_cast<std::size_t>(tileSize) + (x - tx)) * pixel]);
        // After one failure the && skips the remaining writes; the error is thrown only once the
        // handle is closed.
        ok = ok && TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<unsigned char> row(s.width * pixel);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) sampleAt(x, y, &row[x * pixel]);
      ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
  }
  // Closing flushes pending data and writes the directory, so memory.bytes is a complete file only
  // from here on.
  TIFFClose(tif);
  if (!ok) throw std::runtime_error("TIFF writing failed");
  return memory.bytes;
}

std::string tiffFloatFile(int width, int height) {
  TiffMemory memory;
  TIFF* tif = TIFFClientOpen("test", "w", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                             tiffUnmap);
  if (!tif) throw std::runtime_error("TIFFClientOpen failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Without this tag readers would take the 32-bit samples for unsigned integers.
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  std::vector<float> row(width, 0.5f);
  for (int y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  TIFFClose(tif);
  return memory.bytes;
}

std::string jpegFile(const Samples& s, int quality, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);   // errors end the process: test bug
  jpeg_create_compress(&cinfo);
  // A null buffer and zero size make jpeg_mem_dest allocate and grow its own memory, which the
  // caller must release with free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.input_components = s.channels;
  cinfo.in_color_space = s.channels == 4 ? JCS_CMYK : s.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Defaults depend on in_color_space, so that is set first; quality and progression come
  // afterwards because this call would overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(s.width) * s.channels);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the source
  // row.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (std::size_t k = 0; k < row.size(); ++k)
      row[k] = static_cast<JSAMPLE>(s.values[cinfo.next_scanline * row.size() + k]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Buffer and size are final only after jpeg_finish_compress; destroying the compressor does not
  // free the buffer.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string netpbmFile(const Samples& s, int maxval) {
  std::string out = std::string(s.channels == 3 ? "P6" : "P5") + "\n" + std::to_string(s.width) + " " +
                    std::to_string(s.height) + "\n" + std::to_string(maxval) + "\n";
  for (std::uint16_t v : s.values) {
    // With maxval 65535, 0x1234 is written as 0x12 then 0x34; up to 255 only the low byte is
    // written.
    if (maxval > 255) out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

Samples decodeJpegDefault(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);   // errors end the process: test bug
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Output size and component count are settled by this call, so they are read after it. The
  // result's depth stays at its default of 8.
  jpeg_start_decompress(&cinfo);
  Samples s;
  s.width = static_cast<int>(cinfo.output_width);
  s.height = static_cast<int>(cinfo.output_height);
  s.channels = cinfo.output_components;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(s.width) * s.channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    s.values.insert(s.values.end(), row.begin(), row.end());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return s;
}

std::vector<std::uint8_t> decodeGreyPng(const std::string& bytes, int& width, int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw std::runtime_error(std::string("not a PNG: ") + image.message);
  // The format comes from the header, so alpha, colour and 16-bit files are rejected before pixels
  // are decoded. Leaving between begin and finish requires an explicit png_image_free.
  if (image.format != PNG_FORMAT_GRAY) {
    png_image_free(&image);
    throw std::runtime_error("not an 8-bit grey PNG");
  }
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Row stride 0 means tightly packed rows. png_image_finish_read releases the image's resources
  // even when it fails, so this throw needs no free.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    throw std::runtime_error(std::string("PNG decoding failed: ") + image.message);
  // Set last, so the caller's width and height are unchanged when an exception is thrown.
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}

}  // namespace kestrel_test
