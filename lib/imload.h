// imload.h: reading and writing 8-bit binary PGM (P5) images.
//
// File format: the magic "P5", then width, height and maxval as decimal
// numbers, separated by white space, with comment lines ("#" to end of line)
// allowed after the magic, the width and the height; then exactly one
// white-space character and width x height bytes, row 0 first, each row left
// to right. Example (a 3 x 2 image, 17 bytes in all):
//   P5
//   3 2 255\n<6 pixel bytes>
//
// Conventions
//   - Reading stores byte / maxval (double), so 0.0 is black; maxval must be
//     1..255. Writing always writes maxval 255 and the byte of
//     (short)(value x 255.0) & 0xFF: values in [0, 1] map to 0..255, values
//     outside wrap modulo 256 (1.5 gives 126, -0.1 gives 231).
//   - The path forms write their one-line message to standard error and
//     return null (false); the program decides how to end. The stream forms
//     print nothing and hand the message back.
#ifndef KESTREL_IMLOAD_H
#define KESTREL_IMLOAD_H

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "image.h"

namespace kestrel {

class ImLoad {
public:
  // --- reading ---
  std::unique_ptr<Image> readImage(const char* filename);
  static std::unique_ptr<Image> readImage(std::istream& in, std::string& error);

  // --- writing ---
  bool saveImage(const char* filename, Image* image);
  static void saveImage(std::ostream& out, Image* image);
};

// Passes over white space and comment lines ("#" up to 255 characters and a
// newline) between header fields.
void ignoreComments(std::istream& in);

}  // namespace kestrel

#endif
