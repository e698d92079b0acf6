// image.h: the raster of doubles, its integral image, and the box filters
// read from an integral image.
//
// Conventions
//   - Origin top-left. x is the column, y the row; row 0 is the top row.
//   - Storage is row-major: one block of width x height doubles, row after
//     row, reached through a row table (getPixels()[y][x]).
//   - Grey images hold byte / maxval, so 0.0 is black and 1.0 white.
//   - An integral image I of a W x H source is (W + 1) x (H + 1): row 0 and
//     column 0 are zero and I[r][c] is the sum of the source pixels in rows
//     < r and columns < c. Its units are integral-image pixels; for an image
//     built doubled, integral-image pixel p is input-image pixel p / 2.
//   - No accessor tests coordinates; callers keep 0 <= x < width and
//     0 <= y < height.
//   - setWidth, setHeight and HalfImage shrink the logical size only; rows
//     keep the stride they were allocated with.
//   - Storage is zero-filled when allocated, and comes from obtainPages
//     (pages.h): large blocks are mapped in large pages.
//   - Images are handled by pointer and never copied.
//
// Box-filter geometry: an array of nine ints, filled by the caller:
//   [0] x centre column   [1] y centre row   [2] g = lobe / 2   [3] 2g
//   [4] 3g   [5] x + lobe   [6] x - lobe   [7] y + lobe   [8] y - lobe
// (integral-image indices). The filters read the entries as stored.
#ifndef KESTREL_IMAGE_H
#define KESTREL_IMAGE_H

#include <cstddef>
#include <memory>
#include <ostream>

#include "pages.h"

namespace kestrel {

class Image {
public:
  // --- construction ---
  Image(int w, int h);                        // owned storage, zero-filled
  Image(double** pixels, int w, int h);       // wraps a caller's row table; frees nothing
  Image(Image* source, bool doubled);         // integral image of source (doubled: of its 2x bilinear enlargement)
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Image* allocPixels(int w, int h);           // (re)sizes storage to w x h, zero-filled; returns this

  // --- processing ---
  void setFrame(unsigned char* frame);        // integral image of an 8-bit frame with row stride 640
  void setFrame(Image* source);               // integral image of source's inner part (source has a 1-pixel border); std::invalid_argument unless source has this image's size
  Image* HalfImage();                         // in-place 2:1 subsampling: value(j, i) = value(2j, 2i)
  double getHessian(int* geom);               // approximated determinant of the Hessian (on an integral image)
  int getTrace(int* geom);                    // +1 when the approximated Laplacian is > 0, else -1

  // --- access ---
  double** getPixels() const { return _pixels; }
  int getWidth() const { return _width; }
  int getHeight() const { return _height; }
  void setWidth(int w) { _width = w; }
  void setHeight(int h) { _height = h; }
  double* getPix(int x, int y) { return &_pixels[y][x]; }
  void setPix(int x, int y, double v) { _pixels[y][x] = v; }

private:
  Pages _block;                       // owned pixel block (empty when wrapping)
  std::unique_ptr<double*[]> _rows;   // owned row table (empty when wrapping)
  double* _data = nullptr;            // the block's first value
  double** _pixels = nullptr;         // the row table in use
  int _height = 0;
  int _width = 0;
  bool _borrowed = false;             // the row table belongs to the creator
};

// Vector units. Code written for 256-bit vector units is used when the
// processor has them (asked once) unless switched off; it performs every
// value's operations in the same order as the baseline code, so both give
// the same bits.
bool wideVectorsAvailable();
void useWideVectors(bool on);   // on: when available (the default); off: baseline code only
bool usingWideVectors();
// Where a kernel also has code for 512-bit vector units, that code replaces
// its 256-bit code when the processor has them (asked once) and the 256-bit
// code is in use, unless switched off; it too gives the same bits.
bool avx512Available();
void useAvx512(bool on);        // on: when available (the default); off: 256-bit code at most
bool usingAvx512();             // false whenever usingWideVectors() is false

// Integer kernels, for building and printing box filters by hand.
// Row-major kernels of size x size shorts; (cx, cy) is the kernel's centre cell.
void setupFilter(short* kernel, int size);
void setFilter(short* kernel, int size, int cx, int cy, int endColumn, int endRow,
               int startColumn, int startRow, int weight);
double dispFilter(short* kernel, int size, std::ostream* print);   // Frobenius norm; writes 'C'+e per entry, a line per row, to print when not null

}  // namespace kestrel

#endif
