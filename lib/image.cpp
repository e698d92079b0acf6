// image.cpp: storage, integral images and halving of Image.
#include "image.h"

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

namespace kestrel {

namespace {

bool detectWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool detectAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

const bool kWideVectorsAvailable = detectWideVectors();
const bool kAvx512Available = detectAvx512();
bool gUseWideVectors = kWideVectorsAvailable;
bool gUseAvx512 = kAvx512Available;

}  // namespace

bool wideVectorsAvailable() { return kWideVectorsAvailable; }
void useWideVectors(bool on) { gUseWideVectors = on && kWideVectorsAvailable; }
bool usingWideVectors() { return gUseWideVectors; }
bool avx512Available() { return kAvx512Available; }
void useAvx512(bool on) { gUseAvx512 = on && kAvx512Available; }
bool usingAvx512() { return gUseAvx512 && gUseWideVectors; }

Image::Image(int w, int h) { allocPixels(w, h); }

Image::Image(double** pixels, int w, int h)
    : _pixels(pixels), _height(h), _width(w), _borrowed(true) {}

Image::~Image() = default;

Image* Image::allocPixels(int w, int h) {
  if (w < 0 || h < 0) throw std::invalid_argument("image size is negative");
  const std::size_t cells = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (h != 0 && cells / static_cast<std::size_t>(h) != static_cast<std::size_t>(w))
    throw std::bad_alloc();
  if (cells > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  _block = obtainPages(cells * sizeof(double));
  _rows.reset(new double*[h == 0 ? 1 : h]);
  _data = static_cast<double*>(_block.get());
  for (int y = 0; y < h; ++y) _rows[y] = _data + static_cast<std::size_t>(y) * w;
  _pixels = _rows.get();
  _width = w;
  _height = h;
  _borrowed = false;
  return this;
}

Image::Image(Image* source, bool doubled) {
  const int W = source->getWidth();
  const int H = source->getHeight();
  double** S = source->getPixels();
  if (!doubled) {
    if (W == std::numeric_limits<int>::max() || H == std::numeric_limits<int>::max())
      throw std::length_error("an integral image is one row and one column larger than an int can count");
    allocPixels(W + 1, H + 1);
    // Row 0 and column 0 stay zero from allocation.
    for (int r = 1; r <= H; ++r) {
      const double* src = S[r - 1];
      const double* above = _pixels[r - 1];
      double* out = _pixels[r];
      double sum = 0.0;
      for (int c = 1; c <= W; ++c) {
        sum += src[c - 1];
        out[c] = sum + above[c];
      }
    }
    return;
  }

  // Doubled: integral image of the bilinear 2x enlargement U, which puts
  // source pixel (i, j) at (2i, 2j) and has 2H - 2 rows and 2W - 2 columns.
  if (W < 2 || H < 2) throw std::invalid_argument("a doubled image needs a source of at least 2 x 2 pixels");
  if (W > std::numeric_limits<int>::max() / 2 + 1 || H > std::numeric_limits<int>::max() / 2 + 1)
    throw std::length_error("a doubled integral image is larger than an int can count");
  allocPixels(2 * W - 1, 2 * H - 1);
  // Rows of U in pairs (2i from source row i, 2i + 1 between rows i and
  // i + 1) and columns in pairs likewise: every entry is
  // ((U + above) + left) - above-left, and the two rows' running chains
  // interleave.
  for (int i = 0; i + 1 < H; ++i) {
    const double* s0 = S[i];
    const double* s1 = S[i + 1];
    const double* above = _pixels[2 * i];
    double* even = _pixels[2 * i + 1];
    double* odd = _pixels[2 * i + 2];
    for (int j = 0; j + 1 < W; ++j) {
      const int c = 2 * j + 1;
      const double evenFirst = s0[j];
      const double evenSecond = (s0[j] + s0[j + 1]) * 0.5;
      const double oddFirst = (s0[j] + s1[j]) * 0.5;
      const double oddSecond = (((s0[j] + s1[j]) + s0[j + 1]) + s1[j + 1]) * 0.25;
      even[c] = ((evenFirst + above[c]) + even[c - 1]) - above[c - 1];
      even[c + 1] = ((evenSecond + above[c + 1]) + even[c]) - above[c];
      odd[c] = ((oddFirst + even[c]) + odd[c - 1]) - even[c - 1];
      odd[c + 1] = ((oddSecond + even[c + 1]) + odd[c]) - even[c];
    }
  }
}

void Image::setFrame(unsigned char* frame) {
  constexpr int kFrameStride = 640;
  for (int r = 0; r < _height; ++r) _pixels[r][0] = 0.0;
  for (int c = 1; c < _width; ++c) _pixels[0][c] = 0.0;
  // Columns beyond the frame's stride have no frame pixels; they repeat the
  // last covered column so that no byte outside a row is read.
  const int coveredWidth = _width - 1 < kFrameStride ? _width - 1 : kFrameStride;
  for (int r = 1; r < _height; ++r) {
    const unsigned char* row = frame + static_cast<std::size_t>(kFrameStride) * (r - 1);
    double sum = 0.0;
    for (int c = 1; c < _width; ++c) {
      if (c <= coveredWidth) sum += row[c - 1] / 255.0;
      _pixels[r][c] = sum + _pixels[r - 1][c];
    }
  }
}

void Image::setFrame(Image* source) {
  const int wi = source->getWidth();
  const int hi = source->getHeight();
  // A size mismatch would read outside the source: refused, in every build.
  if (!(wi == _width && hi == _height))
    throw std::invalid_argument("setFrame: the source is not the image's size (wi==_width && hi==_height fails)");
  double** T = source->getPixels();
  for (int r = 0; r < _height; ++r) _pixels[r][0] = 0.0;
  for (int c = 1; c < _width; ++c) _pixels[0][c] = 0.0;
  for (int r = 1; r < _height; ++r) {
    double sum = 0.0;
    for (int c = 1; c < _width; ++c) {
      sum += T[r][c];
      _pixels[r][c] = sum + _pixels[r - 1][c];
    }
  }
}

Image* Image::HalfImage() {
  const int w = _width / 2;
  const int h = _height / 2;
  for (int i = 0; i < h; ++i) {
    const double* src = _pixels[2 * i];
    double* dst = _pixels[i];
    for (int j = 0; j < w; ++j) dst[j] = src[2 * j];
  }
  _width = w;
  _height = h;
  return this;
}

}  // namespace kestrel
