// imagecodecs.cpp: PNG, JPEG and TIFF through their libraries.
//
// libpng and libjpeg report errors by longjmp. Each decode is therefore split
// in two: an outer function that owns the library objects and frees them
// whatever happens, and an inner one that calls setjmp and works only on a
// plain job record the outer one holds, with no C++ object alive in the
// frames a jump may leave. The sink's calls return normally (noexcept).
#include "imagecodecs.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <tiffio.h>

namespace kestrel {
namespace codecs {

namespace {

constexpr std::size_t kDetailBytes = 200;   // longest detail kept, terminator included
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// PNG stores 16-bit samples high byte first; runPng has them swapped when this is true, so the
// sink gets them in the machine's order.
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

// Cuts the text to fit and always terminates it. The text goes through "%s" so that a percent sign
// in a library's message is not taken as a format.
void setDetail(char* detail, const char* text) {
  std::snprintf(detail, kDetailBytes, "%s", text);
}

// A library's message as one line: each run of line breaks, tabs and other
// control characters becomes one blank, and none is left at either end.
std::string oneLine(const char* text) {
  std::string line;
  bool gap = false;
  for (const char* c = text; *c; ++c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative and pass for control characters.
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
      gap = true;
      continue;
    }
    // The blank is written only once a later printable character arrives and the line has begun,
    // so runs at either end vanish: "\na\r\n\tb\n" becomes "a b".
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += *c;
  }
  return line;
}

// Packs a row of `stride`-byte pixels into `channels` samples of `bytes`
// bytes each, in place: the first channels of each pixel are kept.
void packRow(unsigned char* row, std::size_t width, std::size_t stride, int channels, int bytes) {
  const std::size_t keep = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bytes);
  if (keep == stride) return;
  // Going left to right, each pixel lands at or before its old place, so no unread pixel is
  // overwritten. With 8-bit RGBA kept as RGB, pixel 1 moves from bytes 4..6 to 3..5; such overlaps
  // are why this is memmove.
  for (std::size_t x = 0; x < width; ++x) std::memmove(row + x * keep, row + x * stride, keep);
}

// ---------------------------------------------------------------------------
// PNG
// ---------------------------------------------------------------------------

struct PngJob {
  const unsigned char* data;
  std::size_t size;
  // Never exceeds size, which keeps the subtraction in pngRead from wrapping.
  std::size_t offset;
  RowSink* sink;
  png_structp png;
  png_infop info;
  // Held here and not in a local of runPng, so that decodePng can free it after a jump.
  unsigned char* buffer;   // one row, or the whole image when interlaced
  // Starts as Broken and changes only on refusal or full success, so a jump or early return needs
  // no assignment of its own.
  Decoded result;
  char detail[kDetailBytes];
};

// libpng requires that its error handler not return. The message is copied into the job first,
// then control goes back to the setjmp in runPng.
void pngError(png_structp png, png_const_charp message) {
  PngJob* job = static_cast<PngJob*>(png_get_error_ptr(png));
  setDetail(job->detail, message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}   // ancillary trouble: the pixels are unaffected

void pngRead(png_structp png, png_bytep out, std::size_t count) {
  PngJob* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding count to offset, which could overflow. png_error
  // does not return, so the copy below is never reached with too large a count.
  if (count > job->size - job->offset) png_error(png, "file ends early");
  std::memcpy(out, job->data + job->offset, count);
  job->offset += count;
}

void runPng(PngJob* job) {
  // Reached a second time, with a nonzero value, when pngError jumps. Only returning is done then:
  // locals changed since setjmp would have indeterminate values, while the job keeps all that
  // decodePng needs.
  if (setjmp(png_jmpbuf(job->png))) return;   // job->result and detail say why
  png_structp png = job->png;
  png_infop info = job->info;
  png_set_read_fn(png, job, pngRead);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colour = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  const bool palette = colour == PNG_COLOR_TYPE_PALETTE;
  if (palette) png_set_palette_to_rgb(png);
  // Unpacks without scaling, so a 2-bit grey sample arrives as 0..3, which agrees with the maxval
  // of 3 computed below.
  if (!palette && depth < 8) png_set_packing(png);   // one unscaled sample per byte
  if (depth == 16 && kLittleEndian) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  // Must follow every transformation requested above and come before the queries below, which then
  // describe the rows as delivered, not as stored in the file.
  png_read_update_info(png, info);
  const int delivered = png_get_channels(png, info);   // alpha still in
  const std::size_t rowBytes = png_get_rowbytes(png, info);

  RowLayout layout;
  layout.width = width;
  layout.height = height;
  // Grey (1) and grey with alpha (2) give one channel; RGB (3) and RGBA (4) give three. packRow
  // later drops the alpha.
  layout.channels = delivered >= 3 ? 3 : 1;
  layout.bytesPerSample = depth == 16 ? 2 : 1;
  // Palette entries are 8 bits deep whatever the depth of the indices, so depth must not be used
  // for them. Otherwise depth 4 gives 15 and depth 16 gives 65535.
  layout.maxval = palette ? 255 : (1 << depth) - 1;
  // The sink sees the size before any pixel buffer is allocated, so it can turn down an image by
  // its dimensions alone.
  if (!job->sink->start(layout)) {
    job->result = Decoded::Refused;
    return;
  }
  const std::size_t stride = static_cast<std::size_t>(delivered) * static_cast<std::size_t>(layout.bytesPerSample);
  // packRow reads width pixels of stride bytes from the row buffer; this makes sure the buffer is
  // at least that long.
  if (rowBytes < stride * width) png_error(png, "row size does not match the header");
  const std::size_t rows = passes > 1 ? height : 1;
  // Interlaced rows are complete only after the last pass, so the whole image has to be held. The
  // buffer's size comes from the header, so it is first weighed against the file's size times
  // kInflateRatio. The result stays Broken here.
  if (passes > 1 && rowBytes * rows / kInflateRatio > job->size) {
    std::snprintf(job->detail, kDetailBytes, "%zu bytes of file cannot hold %lu x %lu interlaced pixels", job->size,
                  static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    return;
  }
  job->buffer = static_cast<unsigned char*>(std::malloc(rowBytes * rows));
  if (!job->buffer) png_error(png, "out of memory");
  if (passes > 1) {
    // Each pass fills in more pixels of the same rows, so the buffer must keep its contents
    // between passes and no row may be packed or passed on before the last one ends.
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, job->buffer + rowBytes * y, nullptr);
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    // Without interlacing all rows share one buffer, so the row given to the sink is overwritten
    // by the next read.
    unsigned char* row = job->buffer + (passes > 1 ? rowBytes * y : 0);
    if (passes == 1) png_read_row(png, row, nullptr);
    packRow(row, width, stride, layout.channels, layout.bytesPerSample);
    if (!job->sink->row(row)) {
      job->result = Decoded::Refused;
      return;
    }
  }
  // An error raised here still leaves the result Broken, although the sink has by then received
  // every row.
  png_read_end(png, nullptr);   // the rest of the data, its checksum, the end chunk
  job->result = Decoded::Done;
}

// ---------------------------------------------------------------------------
// JPEG
// ---------------------------------------------------------------------------

struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  std::jmp_buf jump;
  // Set once jpeg_create_decompress has returned; decodeJpeg destroys the decompressor only then.
  bool created;
  const unsigned char* data;
  std::size_t size;
  RowSink* sink;
  Decoded result;
  char detail[kDetailBytes];
};

// Replaces libjpeg's error_exit, which must not return. It finds the job through client_data, so
// decodeJpeg sets that before any library call that can fail.
void jpegFail(j_common_ptr cinfo) {
  JpegJob* job = static_cast<JpegJob*>(cinfo->client_data);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  // The library raises this code when it would go beyond max_memory_to_use and has no temporary
  // files to turn to, so the message names the limit set in runJpeg.
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE)
    std::snprintf(job->detail, kDetailBytes, "it needs more memory than its %zu bytes justify", job->size);
  else
    setDetail(job->detail, text);
  std::longjmp(job->jump, 1);
}

// Warnings (level -1) mean the library is making up data for what it could
// not decode: they end the decode too, except those about metadata.
void jpegMessage(j_common_ptr cinfo, int level) {
  // Levels from 0 up are trace messages, not signs of damaged data.
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC) return;
  jpegFail(cinfo);
}

void jpegQuiet(j_common_ptr) {}

void runJpeg(JpegJob* job) {
  if (setjmp(job->jump)) return;
  jpeg_decompress_struct* cinfo = &job->cinfo;
  jpeg_create_decompress(cinfo);
  job->created = true;
  cinfo->client_data = job;
  const std::size_t perByte = kJpegBytesPerFileByte;
  const std::size_t most = static_cast<std::size_t>(std::numeric_limits<long>::max());
  // The limit grows with the file: a base plus perByte for each byte. The comparison divides
  // instead of multiplying, so the sum is computed only when it fits in a long; larger files get
  // the largest long.
  cinfo->mem->max_memory_to_use = static_cast<long>(
      job->size > (most - kJpegBaseMemory) / perByte ? most : kJpegBaseMemory + job->size * perByte);
  jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(cinfo, TRUE);
  // Fills in the output size without starting to decompress, so the sink can refuse before the
  // costly work and its allocations begin.
  jpeg_calc_output_dimensions(cinfo);   // the library's default output: grey or RGB
  if (cinfo->out_color_space != JCS_GRAYSCALE && cinfo->out_color_space != JCS_RGB) {
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK)
      setDetail(job->detail, "CMYK colour");
    else
      std::snprintf(job->detail, kDetailBytes, "colour space %d with %d components",
                    static_cast<int>(cinfo->jpeg_color_space), cinfo->num_components);
    job->result = Decoded::Unsupported;
    return;
  }
  RowLayout layout;
  layout.width = cinfo->output_width;
  layout.height = cinfo->output_height;
  layout.channels = cinfo->out_color_space == JCS_RGB ? 3 : 1;
  layout.bytesPerSample = 1;
  layout.maxval = 255;
  if (!job->sink->start(layout)) {
    job->result = Decoded::Refused;
    return;
  }
  jpeg_start_decompress(cinfo);
  const JDIMENSION stride = cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components);
  // Taken from the library's image pool, which it releases itself, so nothing has to be freed here
  // even when an error jumps away.
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, stride, 1);
  while (cinfo->output_scanline < cinfo->output_height) {
    // A call that yields no row does not advance output_scanline, and the loop would then never
    // end.
    if (jpeg_read_scanlines(cinfo, row, 1) != 1) {
      setDetail(job->detail, "no scanline decoded");
      return;
    }
    packRow(row[0], cinfo->output_width, static_cast<std::size_t>(cinfo->output_components), layout.channels, 1);
    if (!job->sink->row(row[0])) {
      job->result = Decoded::Refused;
      return;
    }
  }
  // Can still report an error, which is why the result becomes Done only afterwards.
  jpeg_finish_decompress(cinfo);
  job->result = Decoded::Done;
}

// ---------------------------------------------------------------------------
// TIFF
// ---------------------------------------------------------------------------

struct TiffJob {
  const unsigned char* data;
  toff_t size;
  toff_t offset;
  bool warned;   // a warning that fails the read
  // An empty string means that no error has been recorded yet; readTiff tests for this so as not
  // to replace libtiff's own reason with a more general one.
  char detail[kDetailBytes];
};

tmsize_t tiffRead(thandle_t handle, void* out, tmsize_t count) {
  TiffJob* job = static_cast<TiffJob*>(handle);
  // tiffSeek may place the offset beyond the end; such a read gives 0 bytes, and the subtraction
  // below cannot wrap.
  if (count <= 0 || job->offset >= job->size) return 0;
  const toff_t left = job->size - job->offset;
  // A read across the end is shortened: with size 100, offset 90 and count 20 it copies 10 bytes,
  // and libtiff sees the short count.
  const toff_t take = static_cast<toff_t>(count) < left ? static_cast<toff_t>(count) : left;
  std::memcpy(out, job->data + job->offset, static_cast<std::size_t>(take));
  job->offset += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  TiffJob* job = static_cast<TiffJob*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = job->offset;
  if (whence == SEEK_END) base = job->size;
  // toff_t is unsigned, so the sum could wrap to a small offset; it is tested before adding, and a
  // failed seek leaves the offset where it was.
  if (offset > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
  job->offset = base + offset;
  return job->offset;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffJob*>(handle)->size; }
// Returning 0 says that mapping is not available, which makes libtiff fetch everything through
// tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// Returning 1 tells libtiff that the message has been dealt with, so it is not passed on to the
// library's global handler.
int tiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  TiffJob* job = static_cast<TiffJob*>(user);
  if (job->detail[0] == '\0') {   // the first error is the cause
    int prefix = module ? std::snprintf(job->detail, kDetailBytes, "%s: ", module) : 0;
    // snprintf returns the length it wanted, not the length written. A module name that filled the
    // buffer would put the next write past its end, so the message then starts at 0 and replaces
    // the name.
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= kDetailBytes) prefix = 0;
    std::vsnprintf(job->detail + prefix, kDetailBytes - static_cast<std::size_t>(prefix), format, args);
  }
  return 1;
}

// Most of libtiff's warnings concern metadata (unknown tags and the like)
// and are ignored. Those that mean the pixels would be made up fail the
// read: what its JPEG codec passes on from libjpeg (as in decodeJpeg), and
// the directory repairs where libtiff guesses a missing or wrong field (strip
// and tile sizes recalculated, counts trimmed or padded, a photometric
// interpretation, bits or samples per pixel assumed).
int tiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[kDetailBytes];
  va_list copy;
  // Formatting uses up an argument list, and tiffError needs args again below, so the search text
  // is made from a copy.
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  static const char* const kGuesses[] = {"assum", "calculating", "trimmed", "padded", "Bogus"};
  bool fails = module && std::strstr(module, "JPEGLib");
  // Matches parts of words, so "assum" covers both "assuming" and "assumed". The match is
  // case-sensitive.
  for (const char* guess : kGuesses) fails = fails || std::strstr(text, guess);
  if (!fails) return 1;
  TiffJob* job = static_cast<TiffJob*>(user);
  // libtiff carries on after a warning and may deliver every row; decodeTiff uses this flag to
  // turn such a Done into Broken.
  job->warned = true;
  return tiffError(nullptr, user, module, format, args);
}

// The largest allocation libtiff may make for one file.
constexpr tmsize_t kTiffSingleAlloc = tmsize_t(256) << 20;

// Settles everything about the format before calling sink.start, then delivers rows from scanlines
// or from bands of tiles. line and band refer to the caller's pointers, so decodeTiff frees the
// buffers whichever return is taken.
Decoded readTiff(TIFF* tif, TiffJob& job, RowSink& sink, unsigned char*& line, unsigned char*& band) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    if (job.detail[0] == '\0') setDetail(job.detail, "no image size");
    return Decoded::Broken;
  }
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
                compression = COMPRESSION_NONE;
  // The Defaulted calls supply the standard value for an absent tag, such as one sample per pixel.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    setDetail(job.detail, "no photometric interpretation");
    return Decoded::Unsupported;
  }
  if (format != SAMPLEFORMAT_UINT) {
    std::snprintf(job.detail, kDetailBytes, "sample format %u (not unsigned integers)", unsigned(format));
    return Decoded::Unsupported;
  }
  if (bits != 8 && bits != 16) {
    std::snprintf(job.detail, kDetailBytes, "%u bits per sample", unsigned(bits));
    return Decoded::Unsupported;
  }
  if (!TIFFIsCODECConfigured(compression)) {
    std::snprintf(job.detail, kDetailBytes, "compression %u", unsigned(compression));
    return Decoded::Unsupported;
  }
  // Stays 0 for any combination not listed below, which is then reported as unsupported. Extra
  // samples, such as alpha, are allowed for grey and RGB and are dropped by packRow.
  int channels = 0;
  if (photometric == PHOTOMETRIC_MINISBLACK && samples >= 1) channels = 1;
  if (photometric == PHOTOMETRIC_RGB && samples >= 3) channels = 3;
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && samples == 3 && bits == 8) {
    // Changes the size of decoded rows and tiles, so it has to come before TIFFScanlineSize and
    // TIFFTileSize are asked.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);   // the codec delivers RGB
    channels = 3;
  }
  if (channels == 0) {
    std::snprintf(job.detail, kDetailBytes, "photometric interpretation %u with %u samples per pixel",
                  unsigned(photometric), unsigned(samples));
    return Decoded::Unsupported;
  }
  // packRow expects a pixel's samples side by side, whereas separate planes would give rows of a
  // single sample each. With one sample per pixel the two arrangements are the same.
  if (samples > 1 && planar != PLANARCONFIG_CONTIG) {
    setDetail(job.detail, "colour planes stored apart");
    return Decoded::Unsupported;
  }
  RowLayout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = channels;
  layout.bytesPerSample = bits / 8;
  layout.maxval = bits == 8 ? 255 : 65535;
  if (!sink.start(layout)) return Decoded::Refused;
  // From here on width and height are within the sink's limits.
  const std::size_t pixelBytes = std::size_t(samples) * std::size_t(layout.bytesPerSample);
  const std::size_t rowBytes = std::size_t(width) * pixelBytes;

  if (!TIFFIsTiled(tif)) {
    const tmsize_t scanline = TIFFScanlineSize(tif);
    // packRow goes through rowBytes bytes of the line, so a shorter scanline is rejected. A longer
    // one is accepted, and its excess is ignored.
    if (scanline <= 0 || static_cast<std::size_t>(scanline) < rowBytes) {
      if (job.detail[0] == '\0') setDetail(job.detail, "scanline size does not match the image size");
      return Decoded::Broken;
    }
    line = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(scanline)));
    if (!line) {
      setDetail(job.detail, "out of memory");
      return Decoded::Broken;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line, y, 0) < 0) {
        if (job.detail[0] == '\0') std::snprintf(job.detail, kDetailBytes, "row %lu unreadable", (unsigned long)y);
        return Decoded::Broken;
      }
      packRow(line, width, pixelBytes, channels, layout.bytesPerSample);
      if (!sink.row(line)) return Decoded::Refused;
    }
    return Decoded::Done;
  }

  std::uint32_t tileWidth = 0;
  std::uint32_t tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  // Both sizes are used below as a divisor or a loop step, so zero must stop here.
  if (tileWidth == 0 || tileHeight == 0) {
    setDetail(job.detail, "tiles of no size");
    return Decoded::Broken;
  }
  // Rounds up, in 64 bits so that the addition cannot wrap: a width of 100 with tiles 64 wide
  // gives (100 + 63) / 64 = 2 tiles.
  const std::uint64_t across = (std::uint64_t(width) + tileWidth - 1) / tileWidth;
  const std::uint64_t tileRowBytes = std::uint64_t(tileWidth) * pixelBytes;
  // A band row covers whole tiles, including padding on the right: 2 tiles of 64 RGB pixels at 8
  // bits take 384 bytes, of which an image 100 wide uses 300.
  const std::uint64_t bandRowBytes = across * tileRowBytes;
  // Each factor is below 2^32 and the first two are bounded: no overflow.
  if (tileHeight > kTiffBandLimit || bandRowBytes > kTiffBandLimit ||
      bandRowBytes * tileHeight > kTiffBandLimit) {
    std::snprintf(job.detail, kDetailBytes, "tiles of %lu x %lu pixels, whose rows of tiles exceed %zu bytes",
                  (unsigned long)tileWidth, (unsigned long)tileHeight, kTiffBandLimit);
    return Decoded::Unsupported;
  }
  const tmsize_t tileSize = TIFFTileSize(tif);
  // The copy below takes tileHeight full rows from the tile buffer, so the library's tile must
  // hold at least that much.
  if (tileSize <= 0 || std::uint64_t(tileSize) < tileRowBytes * tileHeight) {
    if (job.detail[0] == '\0') setDetail(job.detail, "tile size does not match the tile's pixels");
    return Decoded::Broken;
  }
  // For tiled files this buffer holds one whole tile, not one row.
  line = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(tileSize)));
  band = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bandRowBytes * tileHeight)));
  if (!line || !band) {
    setDetail(job.detail, "out of memory");
    return Decoded::Broken;
  }
  for (std::uint32_t y0 = 0; y0 < height; y0 += tileHeight) {
    for (std::uint64_t tx = 0; tx < across; ++tx) {
      if (TIFFReadTile(tif, line, static_cast<std::uint32_t>(tx * tileWidth), y0, 0, 0) < 0) {
        if (job.detail[0] == '\0')
          std::snprintf(job.detail, kDetailBytes, "tile at row %lu unreadable", (unsigned long)y0);
        return Decoded::Broken;
      }
      // Sets the tile's rows beside those of its neighbours, so that once all tiles across are
      // read each band row is one continuous image row.
      for (std::uint32_t r = 0; r < tileHeight; ++r)
        std::memcpy(band + r * bandRowBytes + tx * tileRowBytes, line + r * tileRowBytes, tileRowBytes);
    }
    // The last band may reach below the image: with height 100 and tiles 64 high it has 36 rows to
    // deliver, and the padding rows are skipped.
    const std::uint32_t rows = height - y0 < tileHeight ? height - y0 : tileHeight;
    for (std::uint32_t r = 0; r < rows; ++r) {
      unsigned char* row = band + r * bandRowBytes;
      packRow(row, width, pixelBytes, channels, layout.bytesPerSample);
      if (!sink.row(row)) return Decoded::Refused;
    }
  }
  return Decoded::Done;
}

}  // namespace

bool isPng(const unsigned char* data, std::size_t size) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size is tested first, so shorter data is never compared.
  return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

bool isJpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool isTiff(const unsigned char* data, std::size_t size) {
  if (size < 4) return false;
  // Classic (42) and big (43) TIFF, in either byte order.
  const bool little = data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0;
  const bool big = data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43);
  return little || big;
}

Decoded decodePng(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail) {
  // Zeroing makes the buffer pointer null and the detail empty, so the clean-up below also works
  // when runPng stopped before allocating.
  PngJob job{};
  job.data = data;
  job.size = size;
  job.sink = &sink;
  job.result = Decoded::Broken;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
  if (job.png) job.info = png_create_info_struct(job.png);
  if (!job.png || !job.info) {
    png_destroy_read_struct(job.png ? &job.png : nullptr, nullptr, nullptr);
    detail = "out of memory";
    return Decoded::Broken;
  }
  runPng(&job);
  // runPng comes back here both normally and after a jump, so this one place releases everything.
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  std::free(job.buffer);
  detail = oneLine(job.detail);
  return job.result;
}

Decoded decodeJpeg(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail) {
  // Not value-initialised by {}: jmp_buf; every field used is set here.
  JpegJob* job = static_cast<JpegJob*>(std::calloc(1, sizeof(JpegJob)));
  if (!job) {
    detail = "out of memory";
    return Decoded::Broken;
  }
  job->data = data;
  job->size = size;
  job->sink = &sink;
  job->result = Decoded::Broken;
  // Must be in place before runJpeg, because creating the decompressor can itself fail and then
  // reports through these handlers.
  job->cinfo.err = jpeg_std_error(&job->errors);
  job->errors.error_exit = jpegFail;
  job->errors.emit_message = jpegMessage;
  job->errors.output_message = jpegQuiet;
  job->cinfo.client_data = job;
  runJpeg(job);
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  detail = oneLine(job->detail);
  // Copied out because the job that holds it is freed before returning.
  const Decoded result = job->result;
  std::free(job);
  return result;
}

Decoded decodeTiff(const unsigned char* data, std::size_t size, RowSink& sink, std::string& detail) {
  TiffJob job{};
  job.data = data;
  job.size = size;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    detail = "out of memory";
    return Decoded::Broken;
  }
  // The handlers belong to this file's handle and receive its own job, so decodes do not mix their
  // messages. They are set before opening so that header errors are recorded too.
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &job);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &job);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffSingleAlloc);
  // "m": read through the procedures, never mapped.
  TIFF* tif = TIFFClientOpenExt("image", "rm", &job, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, options);
  TIFFOpenOptionsFree(options);
  if (!tif) {
    detail = job.detail[0] ? oneLine(job.detail) : "no readable header";
    return Decoded::Broken;
  }
  unsigned char* line = nullptr;
  unsigned char* band = nullptr;
  Decoded result = readTiff(tif, job, sink, line, band);
  if (result == Decoded::Done && job.warned) result = Decoded::Broken;
  std::free(line);
  std::free(band);
  TIFFClose(tif);
  detail = oneLine(job.detail);
  return result;
}

// ---------------------------------------------------------------------------
// PNG writing
// ---------------------------------------------------------------------------

namespace {

// Keeps what must outlast a jump out of libpng; encodePng owns it and does the freeing.
struct PngWriteJob {
  std::ostream* out;
  png_structp png;
  png_infop info;
  unsigned char* row;
  int width;
  int height;
  GreyRows rows;
  void* context;
  bool done;
};

// The message is dropped: the caller learns of a failure only through done, which stays false.
void pngWriteError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void pngWrite(png_structp png, png_bytep bytes, std::size_t count) {
  PngWriteJob* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  job->out->write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  // Turns a failed stream into a libpng error, so that writing stops at once instead of going on
  // through the remaining rows.
  if (!*job->out) png_error(png, "write failed");
}

void pngFlush(png_structp) {}

void runPngWrite(PngWriteJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return;
  png_set_write_fn(job->png, job, pngWrite, pngFlush);
  png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(job->width), static_cast<png_uint_32>(job->height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Pictures are written once and viewed: fast deflate, one filter for all rows.
  png_set_compression_level(job->png, 1);
  png_set_filter(job->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(job->png, job->info);
  for (int y = 0; y < job->height; ++y) {
    // The callback has to fill width bytes, one grey value per pixel, for row y; the same buffer
    // is used again for the next row.
    job->rows(job->context, y, job->row);
    png_write_row(job->png, job->row);
  }
  png_write_end(job->png, nullptr);
  job->done = true;
}

}  // namespace

bool encodePng(std::ostream& out, int width, int height, GreyRows rows, void* context) {
  PngWriteJob job{};
  job.out = &out;
  job.width = width;
  job.height = height;
  job.rows = rows;
  job.context = context;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, pngWriteError, pngWarning);
  if (job.png) job.info = png_create_info_struct(job.png);
  // Asks for at least one byte, so that a null pointer means lack of memory. A width or height of
  // 0 or less is rejected later by png_set_IHDR, and the call then returns false.
  job.row = static_cast<unsigned char*>(std::malloc(width > 0 ? static_cast<std::size_t>(width) : 1));
  if (job.png && job.info && job.row) runPngWrite(&job);
  png_destroy_write_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr);
  std::free(job.row);
  // Also covers failures that never touched the stream, such as lack of memory. Part of the
  // picture may already have been written by then.
  if (!job.done) out.setstate(std::ios::failbit);
  return job.done;
}

}  // namespace codecs
}  // namespace kestrel
