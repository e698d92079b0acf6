// Bad inputs, end to end: every program is run on files and command lines
// that are wrong in the ways users get them wrong, and must end with a clear
// one-line message and status 1: never a crash, a hang or silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "test_support.h"

using kestrel_test::RunResult;

namespace {

constexpr int kFailed = 1;   // the exit status of every failure

// One bad run: the program, its arguments (run in the fixture directory),
// and the first line of standard error it must write. Where a program writes
// a progress line before its error, lastLine names the error line, which
// then ends standard error.
struct BadInput {
  std::string name;
  // The name of the program, handed to kestrel_test::run and also put at the front of the test's
  // name.
  std::string program;
  std::vector<std::string> args;
  std::string firstLine;
  // Left empty, it means that the last line of standard error is not checked. In the table only
  // the coversearch output rows set it.
  std::string lastLine = "";
};

// The files the rows name, made once for the whole suite.
class BadInputs : public testing::TestWithParam<BadInput> {
public:
  static void SetUpTestSuite() {
    dir = new kestrel_test::TempDir;
    // The contents arrive as std::string, so a literal would end at its first zero byte. That is
    // why the pixel bytes written as literals are \1, \2 and so on, never \0. The lambda needs no
    // capture because dir is a static member.
    auto write = [](const std::string& name, const std::string& bytes) { kestrel_test::writeFile(dir->file(name), bytes); };
    std::vector<unsigned char> pixels;
    // 16 * 12 gives 192 pixels with values 0 to 191, so the cast loses nothing. This is the good
    // image that the rows use wherever something other than the image is meant to fail.
    for (int k = 0; k < 16 * 12; ++k) pixels.push_back(static_cast<unsigned char>(k));
    write("img.pgm", kestrel_test::pgm(16, 12, pixels));
    // A directory under an ordinary name. It is passed as an image, a point file, a region file, a
    // matrix and an output file, and is expected to be reported as something that could not be
    // opened.
    std::filesystem::create_directory(dir->file("adir"));
    write("empty", "");
    // The header promises 16 * 12 = 192 bytes and three follow, which gives the "3 of 192" in the
    // expected message.
    write("truncated.pgm", "P5\n16 12 255\nabc");
    write("maxval0.pgm", "P5\n2 2 0\n\1\1\1\1");
    // One more than 65535, the largest maxval PGM allows. Eight pixel bytes follow, enough for 2 x
    // 2 pixels of two bytes, so the maxval is what has to be refused and not the length.
    write("maxval65536.pgm", "P5\n2 2 65536\n\1\1\1\1\1\1\1\1");
    write("p2.pgm", "P2\n2 2 255\n1 2 3 4\n");
    // A maxval above 255 means two bytes per pixel, so 2 x 2 pixels need 8 bytes and 5 are given.
    write("short16.pgm", "P5\n2 2 65535\n\1\1\1\1\1");
    write("short.ppm", "P6\n2 2 255\n\1\2\3");
    // Each side is within the 1000000 limit but the product, 10^10, is above 1073741824. huge.ppm
    // tests the other limit: 1000001 x 1 is few pixels but one side is too long. Both files hold
    // only four pixel bytes, so a reader that looked at the length before the size would give
    // another message than the one expected.
    write("huge.pgm", "P5\n100000 100000 255\n\1\2\3\4");
    write("huge.ppm", "P6\n1000001 1 65535\n\1\2\3\4");
    writeCodedFiles(write);
    // Point files: two points with two descriptor values each, and broken kin.
    write("points.kestrel", "3\n2\n1 1 0.04 0 0.04 1 0.1 0.2\n5 4 0.04 0 0.04 1 0.3 0.4\n");
    // A point file starts with the number of values that follow the five region values, then the
    // number of points. With 3 in the header a record has 5 + 3 = 8 values, the last two of them
    // the descriptor. Here the second record stops after three of its eight.
    write("ends_early.kestrel", "3\n2\n1 1 0.04 0 0.04 1 0.1 0.2\n5 4 0.04");
    // Values are counted from 1 within a record, so the word "one" is value 6 of point 2, as the
    // expected message says.
    write("not_a_number.kestrel", "3\n2\n1 1 0.04 0 0.04 1 0.1 0.2\n5 4 0.04 0 0.04 one 0.3 0.4\n");
    // 4294967295 is 2^32 - 1, the largest 32-bit count. One record follows, and the message must
    // tell the announced number from the one found.
    write("four_billion.kestrel", "3\n4294967295\n1 1 0.04 0 0.04 1 0.1 0.2\n");
    // A header of 0 is an error when a matcher reads the file, but the region files below, read by
    // kestrel -p1, have it too and are expected to fail for other reasons.
    write("header_zero.kestrel", "0\n1\n1 1 0.04 0 0.04\n");
    // Sound in itself: 5 in the header means four descriptor values. It is given as a second -k2
    // after points.kestrel, whose descriptors have two, so the error lies in the combination of
    // files.
    write("long.kestrel", "5\n1\n1 1 0.04 0 0.04 1 0.1 0.2 0.3 0.4\n");
    // Region files for kestrel -p1: five values per point.
    write("regions_early.txt", "0\n2\n5 6 0.04 0 0.04\n8 4");
    // The word stands fourth in the record, hence "value 4 of point 1" in the expected message.
    write("regions_word.txt", "0\n1\n5 6 0.04 zero 0.04\n");
    write("regions_4bn.txt", "0\n4294967295\n5 6 0.04 0 0.04\n");
    // Search regions that admit everything, and ones with a record too few.
    const std::string box = "0 0 1 0 1 1 -100 100 -100 100\n";
    // The records follow the point file layout: five region values, then as many as the header
    // says. A strip has 5 + 9 = 14 values and a box 5 + 5 = 10, so the headers below must stay 9
    // and 5 if these strings are kept.
    const std::string strip = "0 0 1 0 1 1 1 0 0 1 -50 -50 200 100\n";
    write("boxes.kestrel", "5\n2\n" + box + box);
    write("boxes_short.kestrel", "5\n1\n" + box);
    write("strips.kestrel", "9\n2\n" + strip + strip);
    write("strips_short.kestrel", "9\n1\n" + strip);
    // Fundamental matrices.
    write("f_eight", "1 2 3\n4 5 6\n7 8\n");
    // Nine entries with a word as the fifth, where f_eight has only numbers but one too few. Both
    // must end in the same message about nine numbers.
    write("f_word", "1 2 3\n4 five 6\n7 8 9\n");
  }
  // PNG, JPEG and TIFF files made whole by the libraries, then cut short,
  // damaged or made to announce huge sizes.
  template <class Write>
  static void writeCodedFiles(Write write) {
    kestrel_test::Samples s;
    s.width = 16;
    s.height = 12;
    s.channels = 3;
    // 53 is odd, so k * 53 % 256 passes through all 256 values before it repeats: 0, 53, 106, 159,
    // 212, 9 and so on.
    for (int k = 0; k < 16 * 12 * 3; ++k) s.values.push_back(static_cast<std::uint16_t>(k * 53 % 256));
    const std::string png = kestrel_test::pngFile(s);
    const std::string jpeg = kestrel_test::jpegFile(s);
    const std::string tiff = kestrel_test::tiffFile(s, 8, 12);   // deflate, one strip
    write("truncated.png", png.substr(0, png.size() / 2));
    write("truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    write("truncated.tif", tiff.substr(0, tiff.size() - 20));   // the directory comes last
    // A flipped byte in the pixel data: its chunk's checksum fails.
    std::string corrupt = png;
    // After the four letters of the chunk type come two bytes of zlib header, so offset 10 is the
    // fifth byte of the deflate data. The change makes the deflate stream itself invalid, which is
    // what the expected message reports.
    corrupt[png.find("IDAT") + 10] ^= 0x55;
    write("corrupt.png", corrupt);
    // The pixel data of the JPEG overwritten with markers.
    corrupt = jpeg;
    // In coded JPEG data a 0xFF byte is followed by a zero or a restart marker, so this pair
    // cannot turn up among the pixels and the last match is a real scan header. With three
    // components that header takes 14 bytes, marker included, so offset 20 is already inside the
    // coded data.
    const std::size_t scan = jpeg.rfind("\xff\xda");
    for (std::size_t k = scan + 20; k < scan + 40; ++k) corrupt[k] = '\xff';
    write("corrupt.jpg", corrupt);
    corrupt = tiff;   // the compressed pixels come first, after the 8-byte header
    // Starting at 10 also leaves the two-byte zlib header whole, so the decoder accepts the stream
    // and fails on the blocks inside it. XOR with a nonzero constant is sure to change each of the
    // twenty bytes.
    for (std::size_t k = 10; k < 30; ++k) corrupt[k] ^= 0x5A;
    write("corrupt.tif", corrupt);
    // JPEG inside TIFF: the JPEG decoder's warning fails the read there too.
    corrupt = kestrel_test::tiffFile(s, 7, 16);
    const std::size_t tiffScan = corrupt.find("\xff\xda");
    for (std::size_t k = tiffScan + 20; k < tiffScan + 40; ++k) corrupt[k] = '\xff';
    write("corrupt_jpeg.tif", corrupt);
    // Sizes: PNG 100000 x 100000 (with its header checksum made right),
    // JPEG 60000 x 60000, TIFF 40000 x 40000.
    std::string huge = png;
    for (int k = 0; k < 2; ++k) {
      const std::uint32_t side = 100000;
      // PNG numbers are big-endian: 100000 is 0x000186A0 and is stored as 00 01 86 A0. The width
      // starts at byte 16, after the 8-byte signature, the chunk length and the chunk type; the
      // height follows at 20.
      for (int b = 0; b < 4; ++b) huge[16 + 4 * k + b] = static_cast<char>(side >> (24 - 8 * b));
    }
    // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is
    // stored right behind them at 29. Left as it was, it would make the reader stop at a damaged
    // header before the size was looked at.
    const std::uint32_t crc = crc32(huge.substr(12, 17));
    for (int b = 0; b < 4; ++b) huge[29 + b] = static_cast<char>(crc >> (24 - 8 * b));
    write("huge.png", huge);
    huge = jpeg;
    // The baseline frame header has the marker, a two-byte length and a one-byte precision before
    // the height, so the height is at offset 5 and the width at 7, both big-endian. 60000 is
    // 0xEA60. These fields end at 65535, so a JPEG can break the limit on the total, here 3.6 *
    // 10^9, but not the one per side.
    const std::size_t frame = jpeg.find("\xff\xc0");
    for (const std::size_t at : {frame + 5, frame + 7}) {
      huge[at] = static_cast<char>(60000 >> 8);
      huge[at + 1] = static_cast<char>(60000 & 0xFF);
    }
    write("huge.jpg", huge);
    // Tags 256 and 257 are the image width and length. 40000 still fits a two-byte field, and
    // 40000 * 40000 = 1.6 * 10^9 is above the limit on the total.
    write("huge.tif", withTiffFields(tiff, {{256, 40000}, {257, 40000}}));
    // An uncompressed strip whose byte count is too small: libtiff would
    // recompute it and take what follows for pixels.
    kestrel_test::Samples g = s;
    g.channels = 1;
    // The copy still has the 576 values of three channels; one channel needs the first 192.
    g.values.resize(16 * 12);
    // Tag 279 is StripByteCounts. The single strip holds 16 * 12 = 192 bytes uncompressed, and the
    // file now claims 100.
    write("guessed.tif", withTiffFields(kestrel_test::tiffFile(g, 1, 12), {{279, 100}}));
    s.channels = 4;
    write("cmyk.jpg", kestrel_test::jpegFile(s));
    write("float.tif", kestrel_test::tiffFloatFile(4, 3));
  }
  // PNG's chunk checksum.
  static std::uint32_t crc32(const std::string& bytes) {
    // CRC-32 computed bit by bit without a table: the register starts as all ones and is inverted
    // at the end. An empty string gives 0, and "123456789" gives the standard's check value
    // 0xCBF43926.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
      // Without the cast a byte above 127 could be a negative char, and its sign bits would spoil
      // the upper 24 bits of the register.
      crc ^= static_cast<unsigned char>(c);
      // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is applied exactly when a one is shifted out. The polynomial is in its
      // bit-reversed form because the register shifts right.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
  }
  // A little-endian TIFF whose first directory gives other values to some
  // one-value fields: (tag, value) pairs.
  static std::string withTiffFields(std::string tiff, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& fields) {
    // Reads a little-endian number by starting at its highest byte: the bytes 10 27 give 0x2710,
    // or 10000. It reads the function's own copy of the file, so the caller's string stays as it
    // was.
    auto at = [&](std::size_t k, int bytes) {
      std::uint32_t v = 0;
      for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(tiff[k + b]);
      return v;
    };
    // Bytes 4 to 7 of the header hold the position of the first directory. That begins with a
    // two-byte entry count, followed by entries of 12 bytes: tag, type, number of values, and the
    // value at offset 8.
    const std::size_t ifd = at(4, 4);
    for (std::uint32_t e = 0; e < at(ifd, 2); ++e) {
      const std::size_t entry = ifd + 2 + 12 * e;
      const std::uint32_t tag = at(entry, 2);
      const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == tag; });
      // Entries not asked for stay unchanged. A requested tag that the directory lacks is passed
      // over silently, since no entry is ever added.
      if (field == fields.end()) continue;
      const std::uint32_t value = field->second;
      // Type 3 is SHORT. Such a field takes the low two bytes of the value, so a number above
      // 65535 would be cut. Writing at offset 8 is right only for fields with one value; with more
      // than fit in four bytes, that place holds a file position instead.
      const int bytes = at(entry + 2, 2) == 3 ? 2 : 4;   // SHORT or LONG
      for (int b = 0; b < bytes; ++b) tiff[entry + 8 + b] = static_cast<char>(value >> (8 * b));
    }
    return tiff;
  }
  static void TearDownTestSuite() {
    delete dir;
    // With the pointer cleared, a repeated run of the suite starts afresh in SetUpTestSuite.
    dir = nullptr;
  }

protected:
  // Static because GoogleTest makes a new fixture object for each test, while the directory has to
  // outlive them all.
  static kestrel_test::TempDir* dir;
};

kestrel_test::TempDir* BadInputs::dir = nullptr;

// A newline at the end adds no empty last line: "a\nb" and "a\nb\n" both give two lines. The check
// of lastLine relies on this, as it looks at lines.back(). Blank lines in between are kept, and
// empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Valid arguments that the matcher rows build on, so that what a row adds to them is the one thing
// wrong.
const std::vector<std::string> kPoints = {"-k1", "points.kestrel", "-k2", "points.kestrel"};
const std::vector<std::string> kImages = {"-im1", "img.pgm", "-im2", "img.pgm"};

// Takes a by value and appends to that copy, so kPoints and kImages are never changed. The order
// is kept, which matters where b repeats an option of a or must end the command line.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kMatchers = {"mutualsearch",       "boxsearch",   "stripsearch",
                                            "stripsearch-limits", "coversearch", "epipolarsearch"};

// The options that take a value, of each program.
std::vector<std::string> valueOptions(const std::string& program) {
  if (program == "kestrel") return {"-i", "-o", "-thres", "-ms", "-oc", "-ss", "-in", "-p1", "-t"};
  // What the matchers have in common. A program that none of the tests below names, such as
  // mutualsearch, gets just these. Each option returned here becomes one run in missingValueRows,
  // so an option that takes no value must not be listed.
  std::vector<std::string> options = {"-k1", "-k2", "-im1", "-im2", "-o", "-t"};
  if (program == "boxsearch") return join(options, {"-S1", "-S2"});
  if (program == "stripsearch") return join(options, {"-S1", "-S2", "-RS1", "-RS2"});
  if (program == "stripsearch-limits" || program == "coversearch")
    return join(options, {"-S1", "-S2", "-RS1", "-RS2", "-abs", "-ratio"});
  if (program == "epipolarsearch") return join(options, {"-F"});
  return options;
}

std::string loadError(const std::string& file, const std::string& reason) {
  return "ERROR in loadIpoints(): file '" + file + "' " + reason;
}

std::vector<BadInput> imageRows() {
  // The messages are compared whole. Where one ends in parentheses it can carry the text of zlib,
  // libjpeg or libtiff, so a library that words the same damage differently makes its row fail.
  const std::vector<std::pair<std::string, std::string>> images = {
      {"none.pgm", "Sorry, could not open: none.pgm"},
      {"adir", "Sorry, could not open: adir"},
      {"empty", "Input image has to be PGM format"},
      {"truncated.pgm", "Input image ends after 3 of 192 pixel bytes"},
      {"maxval0.pgm", "Input image has maxval 0, so its pixels have no values"},
      {"maxval65536.pgm", "Input image has to be PGM format"},
      {"p2.pgm", "Input image has to be PGM format"},
      {"short16.pgm", "Input image ends after 5 of 8 pixel bytes"},
      {"short.ppm", "Input image ends after 3 of 12 pixel bytes"},
      {"huge.pgm", "Input image huge.pgm is 100000 x 100000 pixels; at most 1000000 per side and 1073741824 in all are read"},
      {"huge.ppm", "Input image huge.ppm is 1000001 x 1 pixels; at most 1000000 per side and 1073741824 in all are read"},
      {"huge.png", "Input image huge.png is 100000 x 100000 pixels; at most 1000000 per side and 1073741824 in all are read"},
      {"huge.jpg", "Input image huge.jpg is 60000 x 60000 pixels; at most 1000000 per side and 1073741824 in all are read"},
      {"huge.tif", "Input image huge.tif is 40000 x 40000 pixels; at most 1000000 per side and 1073741824 in all are read"},
      {"truncated.png", "Input image truncated.png is a truncated or corrupt PNG file (file ends early)"},
      {"corrupt.png", "Input image corrupt.png is a truncated or corrupt PNG file (IDAT: invalid distance too far back)"},
      {"truncated.jpg", "Input image truncated.jpg is a truncated or corrupt JPEG file (Premature end of JPEG file)"},
      {"corrupt.jpg",
       "Input image corrupt.jpg is a truncated or corrupt JPEG file (Corrupt JPEG data: premature end of data segment)"},
      {"cmyk.jpg", "Input image cmyk.jpg is a JPEG file of a kind not read here (CMYK colour)"},
      {"truncated.tif",
       "Input image truncated.tif is a truncated or corrupt TIFF file (TIFFFetchDirectory: image: Can not read TIFF directory)"},
      {"corrupt.tif", "Input image corrupt.tif is a truncated or corrupt TIFF file (ZIPDecode: Decoding error at "
                      "scanline 0, invalid stored block lengths)"},
      {"corrupt_jpeg.tif", "Input image corrupt_jpeg.tif is a truncated or corrupt TIFF file (JPEGLib: Corrupt JPEG "
                           "data: premature end of data segment)"},
      {"guessed.tif", "Input image guessed.tif is a truncated or corrupt TIFF file (TIFFReadDirectory: Bogus "
                      "\"StripByteCounts\" field, ignoring and calculating from imagelength)"},
      {"float.tif", "Input image float.tif is a TIFF file of a kind not read here (sample format 3 (not unsigned integers))"},
  };
  std::vector<BadInput> rows;
  // Each file is tried twice, as the image of kestrel and as the second image of mutualsearch next
  // to a good first one. Both programs must give the same message.
  for (const auto& [file, message] : images) {
    rows.push_back({"image " + file, "kestrel", {"-i", file}, message});
    rows.push_back({"image " + file, "mutualsearch", join(kPoints, {"-im1", "img.pgm", "-im2", file}), message});
  }
  return rows;
}

std::vector<BadInput> pointFileRows() {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"none.kestrel", "ERROR in loadIpoints(): Couldn't open file 'none.kestrel'!"},
      {"adir", "ERROR in loadIpoints(): Couldn't open file 'adir'!"},
      {"empty", loadError("empty", "ends before its header is complete")},
      {"ends_early.kestrel", loadError("ends_early.kestrel", "ends inside point 2")},
      {"not_a_number.kestrel", loadError("not_a_number.kestrel", "has no readable number at value 6 of point 2")},
      {"four_billion.kestrel", loadError("four_billion.kestrel", "announces 4294967295 points but holds 1")},
      {"header_zero.kestrel", loadError("header_zero.kestrel", "gives 0 values per point; it needs at least 1")},
  };
  // Each broken file is given as -k2 behind a good -k1, so the error has to be found in the second
  // file read. The loop over the matchers below puts the broken file first instead.
  std::vector<BadInput> rows;
  for (const auto& [file, message] : files)
    rows.push_back({"point file " + file, "mutualsearch", {"-k1", "points.kestrel", "-k2", file}, message});
  // Every matcher reads its point files through the same reader.
  for (const std::string& program : kMatchers)
    rows.push_back({"point file ends early", program, {"-k1", "ends_early.kestrel", "-k2", "points.kestrel"},
                    loadError("ends_early.kestrel", "ends inside point 2")});
  // A later file announces longer descriptors than the point files hold.
  for (const std::string& program : kMatchers)
    rows.push_back({"descriptors shorter than the last header", program, join(kPoints, {"-k2", "long.kestrel"}),
                    "ERROR: the descriptors in 'points.kestrel' have 2 values, fewer than the 4 of the last file read"});
  return rows;
}

std::vector<BadInput> regionFileRows() {
  const std::string img = "img.pgm";
  std::vector<BadInput> rows = {
      {"region file missing", "kestrel", {"-i", img, "-p1", "none.txt"},
       "ERROR in loadIpoints(): Couldn't open file 'none.txt'!"},
      {"region file a directory", "kestrel", {"-i", img, "-p1", "adir"},
       "ERROR in loadIpoints(): Couldn't open file 'adir'!"},
      {"region file empty", "kestrel", {"-i", img, "-p1", "empty"},
       loadError("empty", "ends before its header is complete")},
      {"region file ends early", "kestrel", {"-i", img, "-p1", "regions_early.txt"},
       loadError("regions_early.txt", "ends inside point 2")},
      {"region file not a number", "kestrel", {"-i", img, "-p1", "regions_word.txt"},
       loadError("regions_word.txt", "has no readable number at value 4 of point 1")},
      {"region file of 4 billion", "kestrel", {"-i", img, "-p1", "regions_4bn.txt"},
       loadError("regions_4bn.txt", "announces 4294967295 points but holds 1")},
      // Search regions with fewer records than their point files.
      {"boxes short", "boxsearch", join({"-S1", "boxes_short.kestrel", "-S2", "boxes.kestrel", "-s"}, kPoints),
       "ERROR: search region file 'boxes_short.kestrel' has 1 records, fewer than the 2 points of 'points.kestrel'"},
      {"strips short", "stripsearch", join({"-S1", "strips.kestrel", "-S2", "strips_short.kestrel", "-s"}, kPoints),
       "ERROR: search region file 'strips_short.kestrel' has 1 records, fewer than the 2 points of 'points.kestrel'"},
  };
  for (const std::string program : {"stripsearch-limits", "coversearch"}) {
    // Here -S1 and -S2 take strips and -RS1 and -RS2 take boxes. One of the four files is a record
    // short, the second box file in this row and the first strip file in the next, and the message
    // must name that one.
    rows.push_back({"boxes short", program,
                    join({"-S1", "strips.kestrel", "-S2", "strips.kestrel", "-RS1", "boxes.kestrel", "-RS2",
                          "boxes_short.kestrel", "-s"},
                         kPoints),
                    "ERROR: search region file 'boxes_short.kestrel' has 1 records, fewer than the 2 points of "
                    "'points.kestrel'"});
    rows.push_back({"strips short", program,
                    join({"-S1", "strips_short.kestrel", "-S2", "strips.kestrel", "-RS1", "boxes.kestrel", "-RS2",
                          "boxes.kestrel", "-s"},
                         kPoints),
                    "ERROR: search region file 'strips_short.kestrel' has 1 records, fewer than the 2 points of "
                    "'points.kestrel'"});
  }
  return rows;
}

std::vector<BadInput> matrixRows() {
  // The colon is followed directly by the message, without a space, and the comparison is exact.
  const std::string prefix = "ERROR in readingFundamentalMatrix:";
  return {
      {"matrix missing", "epipolarsearch", join(kPoints, {"-F", "none"}), prefix + "Couldn't open file 'none'!"},
      {"matrix a directory", "epipolarsearch", join(kPoints, {"-F", "adir"}), prefix + "Couldn't open file 'adir'!"},
      {"matrix empty", "epipolarsearch", join(kPoints, {"-F", "empty"}),
       prefix + "Couldn't read nine numbers from file 'empty'!"},
      {"matrix of eight numbers", "epipolarsearch", join(kPoints, {"-F", "f_eight"}),
       prefix + "Couldn't read nine numbers from file 'f_eight'!"},
      {"matrix with a word", "epipolarsearch", join(kPoints, {"-F", "f_word"}),
       prefix + "Couldn't read nine numbers from file 'f_word'!"},
  };
}

std::vector<BadInput> outputRows() {
  std::vector<BadInput> rows;
  // Two ways in which an output file cannot be opened: its directory does not exist, or the name
  // belongs to a directory.
  for (const std::string output : {"nodir/out", "adir"}) {
    rows.push_back({"output " + output, "kestrel", {"-i", "img.pgm", "-q", "-o", output},
                    "ERROR in loadIpoints(): Couldn't open file '" + output + "'!"});
    for (const std::string& program : kMatchers) {
      BadInput row{"output " + output, program, join(join(kPoints, kImages), {"-o", output}),
                   "Sorry, could not open: " + output};
      if (program == "coversearch") {   // it names its mode first
        // The error has to be copied to lastLine before firstLine is overwritten, or it would be
        // lost.
        row.lastLine = row.firstLine;
        row.firstLine = "Use findMatches";
      }
      rows.push_back(row);
    }
  }
  return rows;
}

std::vector<BadInput> missingValueRows() {
  std::vector<BadInput> rows;
  // The option comes last on the command line, so nothing is left that could be taken for its
  // value. Some are thereby given twice, such as -i here, the first time correctly.
  for (const std::string& option : valueOptions("kestrel"))
    rows.push_back({"value missing " + option, "kestrel", {"-i", "img.pgm", option}, "Option " + option + " needs a value"});
  for (const std::string& program : kMatchers)
    for (const std::string& option : valueOptions(program))
      rows.push_back({"value missing " + option, program, join(kPoints, {option}),
                      "ERROR: option " + option + " needs a value"});
  return rows;
}

// A negative thread count, and one that is no number (-1 as the programs
// read it, strtod for the matchers), before or after the other options.
std::vector<BadInput> threadRows() {
  std::vector<BadInput> rows;
  // kestrel's message shows the number it read and not the text: "-3x" is reported as -3, which
  // std::atoi reproduces here. The matchers' message repeats "-1" or "nan" as given.
  for (const std::string count : {"-1", "-3x"})
    rows.push_back({"threads " + count, "kestrel", {"-t", count, "-i", "img.pgm"},
                    "Thread count -t " + std::to_string(std::atoi(count.c_str())) +
                        " is unusable: it must be 0 (all processors) or more"});
  for (const std::string& program : kMatchers)
    for (const std::string count : {"-1", "nan"})
      rows.push_back({"threads " + count, program, join(kPoints, {"-s", "-t", count}),
                      "ERROR: thread count -t " + count + " is unusable: it must be 0 (all processors) or more"});
  return rows;
}

std::vector<BadInput> allRows() {
  std::vector<BadInput> rows;
  // The list compiles because all these functions have the same type; a new group of rows needs
  // the same signature. Its place in the list decides the index of its rows, and so their test
  // names.
  for (auto part : {imageRows, pointFileRows, regionFileRows, matrixRows, outputRows, missingValueRows, threadRows}) {
    const std::vector<BadInput> more = part();
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique.
// Replacing the other characters can make two names alike, so the index is added: the first row
// becomes kestrel_image_none_pgm_0. Inserting a row changes the names of those after it.
std::string testName(const testing::TestParamInfo<BadInput>& info) {
  std::string name = info.param.program + " " + info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_" + std::to_string(info.index);
}

}  // namespace

TEST_P(BadInputs, EndWithAClearMessageAndStatusOne) {
  const BadInput& row = GetParam();
  // Run inside the directory, so the rows can use bare file names and the messages that quote them
  // do not depend on where the directory lies.
  const RunResult r = kestrel_test::run(row.program, row.args, dir->path());
  EXPECT_EQ(r.status, kFailed) << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  // An ASSERT, unlike the checks around it, because front() and back() of an empty vector are
  // undefined.
  ASSERT_FALSE(lines.empty()) << "nothing on standard error";
  EXPECT_EQ(lines.front(), row.firstLine) << r.err;
  if (!row.lastLine.empty()) {
    EXPECT_EQ(lines.back(), row.lastLine) << r.err;
  }
}

// The rows are built before SetUpTestSuite has made the directory, so they may hold file names but
// must not use dir.
INSTANTIATE_TEST_SUITE_P(Table, BadInputs, testing::ValuesIn(allRows()), testName);
