// kestrel.cpp: orientation assignment and descriptor vectors.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: descriptors are compared to the last bit.
#include "kestrel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>

namespace kestrel {

namespace {

// Descriptor grid span in descriptor sizes: the grid is 12 sizes wide.
constexpr double kGridSpan = 12.0;
// Descriptor size per scale unit (integral-image pixels).
constexpr double kSizePerScale = 1.65;
// The rotated window reaches this much further than the grid's half side,
// so that its corners are covered at every orientation.
constexpr double kRotatedSpread = 1.4;
constexpr double kUprightSpread = 1.0;

// Orientation: samples at -9..9 steps in both directions, inside the disc
// i^2 + j^2 < 81.5 (253 positions).
constexpr int kOriReach = 9;
constexpr double kOriDisc = 81.5;
constexpr int kOriSamples = 253;
// Wavelet half-size 2S + 1.6 and sample step S + 0.8, both truncated.
constexpr double kOriWaveletBias = 1.6;
constexpr double kOriStepBias = 0.8;
// Orientation weights exp((k + 0.5) / -12.5): sigma 2.5 steps.
constexpr double kOriGaussDivisor = -12.5;
// Descriptor weights exp((k + 0.5) * -0.125): sigma 2 cells.
constexpr double kDescGaussFactor = -0.125;
// The sliding window is pi/3 wide; the copies of the responses are shifted
// by the single-precision value of 2 pi, widened.
constexpr double kWindowWidth = 1.0471975511965976;
constexpr double kTwoPiSingle = 6.2831854820251465;

// Bound for truncating doubles to 64-bit integers: values beyond it (and
// non-finite ones) are treated as lying outside every image, and sums of
// such integers with image-sized offsets cannot overflow.
constexpr double kIntegerReach = 4611686018427387904.0;   // 2^62
// A sample radius beyond any lattice that can meet an image.
constexpr std::int64_t kRadiusCap = std::int64_t(1) << 40;

// Truncates v toward zero into out; false when v is NaN or |v| >= 2^62.
bool truncate(double v, std::int64_t& out) {
  if (!(v > -kIntegerReach && v < kIntegerReach)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Quotients rounded down and up, for a positive divisor.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

}  // namespace

// The sample lattice of one descriptor window: the pixel nearest to the point
// as origin, the step between samples, the cell side, the wavelet size, and
// the lattice rows i and columns j to visit: those within the window's radius
// whose wavelet fits the integral image (an empty range when none does).
struct Kestrel::Window {
  std::int64_t step = 1;
  std::int64_t ri = 0;
  std::int64_t ci = 0;
  double dr = 0.0;          // the point's offset from the origin
  double dc = 0.0;
  double spacing = 0.0;     // cell side
  int haar = 1;
  std::int64_t iFirst = 0;
  std::int64_t iLast = -1;
  std::int64_t jFirst = 0;
  std::int64_t jLast = -1;
};

Kestrel::Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize)
    : _iimage(iimage), _pixels(iimage ? iimage->getPixels() : nullptr) {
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

// --- orientation -----------------------------------------------------------

void Kestrel::assignOrientation() {
  if (_upright || !_ipoint) return;
  Ipoint& p = *_ipoint;
  const double f = factor();
  const double S = f * p.scale;

  _responses.clear();
  std::int64_t col0 = 0, row0 = 0, w = 0, step = 0;
  // A sample fits when w <= row < H - w - 2 (and likewise for columns), so
  // no sample fits when 2w + 2 >= H; a negative half-size fits nowhere.
  // Positions far outside the image, and non-finite values, fit nowhere.
  const bool some = truncate(f * p.x + 0.5, col0) && truncate(f * p.y + 0.5, row0) &&
                    truncate((S + S) + kOriWaveletBias, w) && truncate(S + kOriStepBias, step) && w >= 0 &&
                    w < _iheight && w < _iwidth && 2 * w + 2 < _iheight && 2 * w + 2 < _iwidth;
  if (some) {
    // Here w < 2^30 and 0 <= step <= w / 2 + 1, so no position overflows.
    for (int i = -kOriReach; i <= kOriReach; ++i) {
      for (int j = -kOriReach; j <= kOriReach; ++j) {
        const std::int64_t row = row0 + i * step;
        const std::int64_t col = col0 + j * step;
        const int d2 = i * i + j * j;
        if (!(row + w + 2 < _iheight && col + w + 2 < _iwidth && row - w >= 0 && col - w >= 0 && d2 < kOriDisc))
          continue;
        const double g = _oriGauss[d2];
        const double hx = haarX(static_cast<int>(row), static_cast<int>(col), static_cast<int>(w));
        const double hy = haarY(static_cast<int>(row), static_cast<int>(col), static_cast<int>(w));
        const double mag = std::sqrt((hx * hx) + (hy * hy));
        if (mag > 0) _responses.emplace_back(std::atan2(hy, hx), g * mag);
      }
    }
  }
  if (_responses.empty()) {
    p.ori = 0.0;
    return;
  }

  std::sort(_responses.begin(), _responses.end());
  const std::size_t m = _responses.size();
  for (std::size_t k = 0; k < m; ++k) {
    const std::pair<double, double> pair = _responses[k];
    _responses.emplace_back(pair.first + kTwoPiSingle, pair.second);
  }

  // Slide a window of width pi/3 over the angles, keeping the running sum of
  // weights T and of weighted angles A; the first window with the largest sum
  // gives the weighted mean angle.
  const auto& a = _responses;
  std::size_t s = 0, e = 0;
  double T = a[0].second;
  double A = a[0].second * a[0].first;
  double best = 0.0, result = 0.0;
  for (;;) {
    bool end = false;
    while (a[e].first - a[s].first < kWindowWidth) {
      if (T > best) {
        result = A / T;
        best = T;
      }
      ++e;
      if (e == 2 * m) {
        end = true;
        break;
      }
      T = T + a[e].second;
      A = A + (a[e].second * a[e].first);
    }
    if (end) break;
    T = T - a[s].second;
    A = A - (a[s].second * a[s].first);
    ++s;
    if (s == m) break;
  }
  p.ori = result;
}

// --- descriptor ------------------------------------------------------------

void Kestrel::makeDescriptor() {
  if (!_ipoint) return;
  Ipoint& p = *_ipoint;
  p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(_vectLength));
  std::fill(_index.begin(), _index.end(), 0.0);

  const double f = factor();
  const double size = (f * kSizePerScale) * p.scale;
  const double row = f * p.y;
  const double col = f * p.x;
  if (_upright) {
    createUprightVector(size, row, col);
  } else {
    _sine = std::sin(p.ori);
    _cosine = std::cos(p.ori);
    createVector(size, row, col);
  }
  // The accumulator has the descriptor's layout.
  std::copy(_index.begin(), _index.end(), p.ivec.get());
  normalise();
}

Kestrel::Window Kestrel::openWindow(double s, double r, double c, double spread) {
  Window win;
  bool fits = _indexSize > 0;   // some sample may fit the image

  std::int64_t step = 1;
  const double half = s * 0.5 + 0.5;
  if (!(half < 1.0)) fits = truncate(half, step) && fits;   // a NaN or vast step fits nowhere
  win.step = fits ? step : 1;

  if (!truncate(r + 0.5, win.ri) || !truncate(c + 0.5, win.ci)) {
    fits = false;
    win.ri = win.ci = 0;
  }
  win.dr = r - static_cast<double>(win.ri);
  win.dc = c - static_cast<double>(win.ci);
  win.spacing = s * _magFactor;

  const double reach = ((((win.spacing * spread) * (_indexSize + 1)) * 0.5) / static_cast<double>(win.step)) + 0.5;
  std::int64_t radius = -1;                       // no samples for NaN and reach <= -1
  if (reach >= static_cast<double>(kRadiusCap)) radius = kRadiusCap;
  else if (reach > -1.0) radius = static_cast<std::int64_t>(reach);

  if (1.0 > s) {
    std::cerr << " Warning: scale " << s << " detected, changed to 1." << std::endl;
    s = 1.0;
  }

  // A sample fits when haar + 1 <= row < H - haar - 1 (and likewise for
  // columns): none does when 2 haar + 2 >= H. Limiting the lattice to the
  // rows and columns that fit drops only samples that would be rejected,
  // and keeps the order of the others.
  std::int64_t haar = 0;
  fits = truncate(s, haar) && haar < _iheight && haar < _iwidth && 2 * haar + 2 < _iheight &&
         2 * haar + 2 < _iwidth && fits;
  if (!fits) return win;
  win.haar = static_cast<int>(haar);
  const std::int64_t lo = haar + 1;
  win.iFirst = std::max(-radius, ceilDiv(lo - win.ri, win.step));
  win.iLast = std::min(radius, floorDiv((_iheight - haar - 2) - win.ri, win.step));
  win.jFirst = std::max(-radius, ceilDiv(lo - win.ci, win.step));
  win.jLast = std::min(radius, floorDiv((_iwidth - haar - 2) - win.ci, win.step));
  return win;
}

void Kestrel::createVector(double size, double row, double col) {
  const Window win = openWindow(size, row, col, kRotatedSpread);
  const double P = (win.dr * _cosine) + (win.dc * _sine);
  const double Q = (win.dc * _cosine) - (_sine * win.dr);
  const double step = static_cast<double>(win.step);
  const double n = _indexSize;
  const double centre = n * 0.5;
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    const double di = static_cast<double>(i);
    const int sampleRow = static_cast<int>(win.ri + i * win.step);
    for (std::int64_t j = win.jFirst; j <= win.jLast; ++j) {
      const double dj = static_cast<double>(j);
      const double rx = ((((di * _cosine) + (dj * _sine)) * step) - P) / win.spacing;
      const double cx = ((((dj * _cosine) - (di * _sine)) * step) - Q) / win.spacing;
      const double rpos = (rx + centre) - 0.5;
      const double cpos = (cx + centre) - 0.5;
      if (rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)
        AddSample(sampleRow, static_cast<int>(win.ci + j * win.step), rx, cx, rpos, cpos, win.haar);
    }
  }
}

void Kestrel::createUprightVector(double size, double row, double col) {
  const Window win = openWindow(size, row, col, kUprightSpread);
  const double n = _indexSize;
  const double centre = n * 0.5;
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    const double rx = (static_cast<double>(i * win.step) - win.dr) / win.spacing;
    const double rpos = (rx + centre) - 0.5;
    const int sampleRow = static_cast<int>(win.ri + i * win.step);
    for (std::int64_t j = win.jFirst; j <= win.jLast; ++j) {
      const double cx = (static_cast<double>(j * win.step) - win.dc) / win.spacing;
      const double cpos = (cx + centre) - 0.5;
      if (rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)
        AddUprightSample(sampleRow, static_cast<int>(win.ci + j * win.step), rx, cx, rpos, cpos, win.haar);
    }
  }
}

void Kestrel::AddSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar) {
  addSample(row, col, rx, cx, rpos, cpos, haar, true);
}

void Kestrel::AddUprightSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar) {
  addSample(row, col, rx, cx, rpos, cpos, haar, false);
}

void Kestrel::addSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar, bool turned) {
  // The wavelet covers pixel rows row - haar..row + haar and pixel columns
  // col - haar..col + haar; it must lie inside the image and leave out its
  // first pixel row and column.
  const std::int64_t h = haar;
  if (h < 0 || !(h + 1 <= row && row < _iheight - h - 1 && h + 1 <= col && col < _iwidth - h - 1)) return;
  const double g = descWeight(rx, cx);
  const double dx = haarX(row, col, haar) * g;
  const double dy = haarY(row, col, haar) * g;
  double u = dx, v = dy;
  if (turned) {
    u = (dx * _cosine) + (dy * _sine);
    v = (dx * _sine) - (dy * _cosine);
  }
  if (!_extended) {
    PlaceInIndex(u, u >= 0 ? 1 : 0, v, v >= 0 ? 3 : 2, rpos, cpos);
  } else {
    PlaceInIndex(u, v >= 0 ? 1 : 0, std::fabs(u), v >= 0 ? 3 : 2, rpos, cpos);
    PlaceInIndex(v, u >= 0 ? 5 : 4, std::fabs(v), u >= 0 ? 7 : 6, rpos, cpos);
  }
}

double Kestrel::descWeight(double rx, double cx) const {
  const double d2 = (rx * rx) + (cx * cx);
  if (d2 < kDescTableSize) return _descGauss[static_cast<int>(d2)];
  // Beyond the table (grids of 8 cells and more): the table's own formula.
  return std::exp((std::trunc(d2) + 0.5) * kDescGaussFactor);
}

void Kestrel::PlaceInIndex(double value1, int bin1, double value2, int bin2, double rpos, double cpos) {
  const double n = _indexSize;
  // Outside -1 < pos < n no cell is touched.
  if (!(rpos > -1.0 && rpos < n && cpos > -1.0 && cpos < n)) return;
  if (bin1 < 0 || bin1 >= _binsPerCell || bin2 < 0 || bin2 >= _binsPerCell) return;
  const int ri = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
  const int ci = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
  const double dr = rpos - ri;
  const double dc = cpos - ci;
  const double rowWeight[2] = {1.0 - dr, dr};
  const double colWeight[2] = {1.0 - dc, dc};
  for (int a = 0; a < 2; ++a) {
    const int cellRow = ri + a;
    if (cellRow < 0 || cellRow >= _indexSize) continue;
    for (int b = 0; b < 2; ++b) {
      const int cellCol = ci + b;
      if (cellCol < 0 || cellCol >= _indexSize) continue;
      double* cell = &_index[(static_cast<std::size_t>(cellRow) * _indexSize + cellCol) * _binsPerCell];
      cell[bin1] = cell[bin1] + ((value1 * rowWeight[a]) * colWeight[b]);
      cell[bin2] = cell[bin2] + ((value2 * rowWeight[a]) * colWeight[b]);
    }
  }
}

void Kestrel::normalise() {
  if (!_ipoint || !_ipoint->ivec) return;
  Ipoint& p = *_ipoint;
  double* v = p.ivec.get();
  const int L = _vectLength;
  double sum = 0.0;
  for (int k = 0; k < L; ++k) sum = sum + (v[k] * v[k]);
  const double len = L == 0 ? 0.0 : std::sqrt(sum);
  const double inv = 1.0 / len;
  // An empty vector cannot be scaled to unit length; it is reported like an
  // all-zero one.
  if (L == 0 || std::isnan(inv * v[0])) {
    std::cerr << " Kestrel::normalise: NaN fever. x,y=" << p.x << "," << p.y << ", ori=" << p.ori
              << ", scale=" << p.scale << std::endl;
    return;
  }
  for (int k = 0; k < L; ++k) v[k] = inv * v[k];
}

}  // namespace kestrel
