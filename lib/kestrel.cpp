// kestrel.cpp: the descriptor engine's construction, weight tables, Haar
// responses and choice of vector units. The orientation is assigned in
// orientation.cpp, the descriptor made in descriptor.cpp; their vector
// kernels lie in orientation_kernels.cpp and descriptor_kernels.cpp.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: descriptors are compared to the last bit.
#include "kestrel.h"

#include <climits>
#include <cmath>

#include "kestrel_internal.h"

namespace kestrel {

using namespace detail;

namespace {

// Descriptor grid span in descriptor sizes: the grid is 12 sizes wide.
constexpr double kGridSpan = 12.0;

}  // namespace

Kestrel::Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize)
    : _pixels(iimage ? iimage->getPixels() : nullptr) {
  _doubled = doubleImage;
  _extended = extended;
  _binsPerCell = extended ? 8 : 4;
  const long long length = static_cast<long long>(_binsPerCell) * indexSize * indexSize;
  if (indexSize >= 1 && length <= INT_MAX) {
    _indexSize = indexSize;
    _magFactor = kGridSpan / indexSize;
    _vectLength = static_cast<int>(length);
  }
  _upright = upright;
  // Without an image nothing fits, and no pixel is ever read.
  _iwidth = iimage ? iimage->getWidth() : 0;
  _iheight = iimage ? iimage->getHeight() : 0;
  createLookups();
  _index.assign(static_cast<std::size_t>(_vectLength), 0.0);
  _responses.reserve(2 * kOriSamples);
  _held.resize(4 * kOriSamples);
  _sine = 0.0;
  _cosine = 1.0;
}

Kestrel::Kestrel() {
  _indexSize = 4;
  _magFactor = kGridSpan / _indexSize;
  _binsPerCell = 4;
  _vectLength = _binsPerCell * _indexSize * _indexSize;
  createLookups();
  _index.assign(static_cast<std::size_t>(_vectLength), 0.0);
  _responses.reserve(2 * kOriSamples);
  _held.resize(4 * kOriSamples);
}

Kestrel::~Kestrel() = default;

void Kestrel::createLookups() {
  for (int k = 0; k < kOriTableSize; ++k) _oriGauss[k] = std::exp((k + 0.5) / kOriGaussDivisor);
  for (int k = 0; k < kDescTableSize; ++k) _descGauss[k] = std::exp((k + 0.5) * kDescGaussFactor);
}

void Kestrel::setIpoint(Ipoint* ipoint) { _ipoint = ipoint; }

double Kestrel::getIndex(int row, int col, int bin) const {
  return _index[(static_cast<std::size_t>(row) * _indexSize + col) * _binsPerCell + bin];
}

// --- responses -------------------------------------------------------------

double Kestrel::haarX(int r, int c, int h) const {
  double** I = _pixels;
  // box(r - h, c, r + h + 1, c + h + 1) - box(r - h, c - h, r + h + 1, c + 1),
  // box(r0, c0, r1, c1) = ((I[r1][c1] + I[r0][c0]) - I[r0][c1]) - I[r1][c0].
  const int r0 = r - h, r1 = r + h + 1;
  const double right = ((I[r1][c + h + 1] + I[r0][c]) - I[r0][c + h + 1]) - I[r1][c];
  const double left = ((I[r1][c + 1] + I[r0][c - h]) - I[r0][c + 1]) - I[r1][c - h];
  return right - left;
}

double Kestrel::haarY(int r, int c, int h) const {
  double** I = _pixels;
  // box(r - h, c - h, r + 1, c + h + 1) - box(r, c - h, r + h + 1, c + h + 1).
  const int c0 = c - h, c1 = c + h + 1;
  const double upper = ((I[r + 1][c1] + I[r - h][c0]) - I[r - h][c1]) - I[r + 1][c0];
  const double lower = ((I[r + h + 1][c1] + I[r][c0]) - I[r][c1]) - I[r + h + 1][c0];
  return upper - lower;
}

bool Kestrel::wideVectorsAvailable() { return kestrel::wideVectorsAvailable(); }
void Kestrel::useWideVectors(bool on) { kestrel::useWideVectors(on); }
bool Kestrel::usingWideVectors() { return kestrel::usingWideVectors(); }

}  // namespace kestrel
