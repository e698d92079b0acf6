// descriptor.cpp: the descriptor of a point: the lattice of samples in its
// window (turned by the orientation, or upright), each sample's weighted
// Haar responses spread bilinearly into the grid's cells, and the vector's
// scaling to unit length. The row path's vector kernels are in
// descriptor_kernels.cpp.
//
// Every sum and product below is evaluated in the order written, each
// rounded on its own: descriptors are compared to the last bit.
#include "kestrel.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <memory>

#include "kestrel_internal.h"

namespace kestrel {

using namespace detail;

namespace {

// Descriptor size per scale unit (integral-image pixels).
constexpr double kSizePerScale = 1.65;
// The rotated window reaches this much further than the grid's half side,
// so that its corners are covered at every orientation.
constexpr double kRotatedSpread = 1.4;
constexpr double kUprightSpread = 1.0;

// A sample radius beyond any lattice that can meet an image.
constexpr std::int64_t kRadiusCap = std::int64_t(1) << 40;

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

// --- descriptor rows -------------------------------------------------------
//
// The row path visits the lattice row by row, in the sample order. Within a
// row, rpos and cpos are monotone functions of the lattice column j (every
// rounded step of their formulas is monotone), so the samples that pass the
// window test form one run of columns. A linear model of rx and cx, loosened
// far beyond its rounding error, bounds that run; every sample inside the
// bound still gets the exact test, and the bound is given up for the whole
// row should a sample at one of its ends pass.
//
// The samples are added into a padded copy of the grid, with cells -2 .. n
// in both directions, so that the four cells (ri .. ri + 1, ci .. ci + 1)
// of every sample exist (ri and ci run from -2 to n - 1) and no cell test
// is needed; the margin cells are dropped at the end. A padded cell keeps
// its bins in the order 0, 2, 1, 3 (then 4, 6, 5, 7 when extended): a sample
// adds its value pair to the two bins that its signs select and +0.0 to the
// other two. Adding +0.0 changes no sum, since a sum that starts at +0.0
// never becomes -0.0; so every bin receives the same values in the same
// order as through AddSample and PlaceInIndex.

namespace {

// Largest index size taken by the row path.
constexpr int kRowPathIndexLimit = 64;
// Bound of lattice offsets and positions on the row path (32-bit lanes).
constexpr std::int64_t kLaneReach = std::int64_t(1) << 30;
// Loosening of the linear row model, relative to the size of its terms; the
// rounding error of the exact formulas is below 1e-14 of that size.
constexpr double kModelMargin = 1e-6;

// Rows handed to the row kernels at once.
constexpr int kRowChunk = 64;

// The sample's grid position; true when it passes the window test.
template <bool kTurned>
inline bool windowPosition(const SampleFrame& f, const SampleRow& row, std::int64_t j, double& rx, double& cx,
                           double& rpos, double& cpos) {
  const GridFrame<double> g{f.cosine, f.sine, f.step, f.P, f.Q, f.dc, f.spacing, f.centre, 0.5};
  const double lattice = kTurned ? static_cast<double>(j) : static_cast<double>(j * f.istep);
  gridPosition<kTurned>(g, lattice, row.icos, row.isin, row.rx, row.rpos, rx, cx, rpos, cpos);
  return rpos > -1.0 && rpos < f.n && cpos > -1.0 && cpos < f.n;
}

// Lattice columns j in [ja, jb] of one row, one sample at a time.
template <bool kTurned>
void sampleRowBaseline(const SampleFrame& f, const SampleRow& row, std::int64_t ja, std::int64_t jb) {
  const int h = f.haar;
  const int cellStep = f.bins;
  for (std::int64_t j = ja; j <= jb; ++j) {
    double rx, cx, rpos, cpos;
    if (!windowPosition<kTurned>(f, row, j, rx, cx, rpos, cpos)) continue;
    double d2;
    squaredDistance(rx, cx, d2);
    const double g = descriptorWeight(f.gauss, d2);
    const int c = static_cast<int>(f.ci + j * f.istep);
    double x, y;
    haarResponses(haarReadsAt(row.top, row.centre, row.below, row.bottom, c, h), x, y);
    const double dx = x * g;
    const double dy = y * g;
    double u = dx, v = dy;
    if (kTurned) turnResponses(dx, dy, f.cosine, f.sine, u, v);
    const int ri = rpos >= 0 ? static_cast<int>(rpos) : static_cast<int>(rpos - 1.0);
    const int cj = cpos >= 0 ? static_cast<int>(cpos) : static_cast<int>(cpos - 1.0);
    const double dr = rpos - ri;
    const double dc = cpos - cj;
    const double rowWeight[2] = {1.0 - dr, dr};
    const double colWeight[2] = {1.0 - dc, dc};
    double* cell = f.acc + static_cast<std::ptrdiff_t>(ri + kMarginBefore) * f.rowStride +
                   static_cast<std::ptrdiff_t>(cj + kMarginBefore) * cellStep;
    const bool uPos = u >= 0;
    const bool vPos = v >= 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        double* bins = cell + a * f.rowStride + b * cellStep;
        if (f.bins == 4) {
          bins[uPos ? 2 : 0] += (u * rowWeight[a]) * colWeight[b];
          bins[vPos ? 3 : 1] += (v * rowWeight[a]) * colWeight[b];
        } else {
          bins[vPos ? 2 : 0] += (u * rowWeight[a]) * colWeight[b];
          bins[vPos ? 3 : 1] += (std::fabs(u) * rowWeight[a]) * colWeight[b];
          bins[uPos ? 6 : 4] += (v * rowWeight[a]) * colWeight[b];
          bins[uPos ? 7 : 5] += (std::fabs(v) * rowWeight[a]) * colWeight[b];
        }
      }
    }
  }
}

// Model interval of lattice columns j with |A + B j| < bound (inverse: 1 / B,
// unused when B is 0): narrows [lo, hi]; false when no column can qualify.
bool narrowColumns(double A, double B, double inverse, double bound, double& lo, double& hi) {
  if (B == 0.0) return std::fabs(A) < bound;
  double a = (-bound - A) * inverse;
  double b = (bound - A) * inverse;
  if (a > b) std::swap(a, b);
  lo = std::max(lo, a);
  hi = std::min(hi, b);
  return lo <= hi;
}

}  // namespace

bool Kestrel::sampleRows(const Window& win, bool turned) {
  const int n = _indexSize;
  const int B = _binsPerCell;
  if (n < 1 || n > kRowPathIndexLimit) return false;
  if (win.iFirst > win.iLast || win.jFirst > win.jLast) return true;   // no sample fits the image
  const auto within = [](std::int64_t v) { return v > -kLaneReach && v < kLaneReach; };
  const std::int64_t iReach = std::max(std::abs(win.iFirst), std::abs(win.iLast));
  const std::int64_t jReach = std::max(std::abs(win.jFirst), std::abs(win.jLast));
  if (!(win.spacing > 0.0 && std::isfinite(win.spacing)) || !within(win.step) || !within(win.ri) ||
      !within(win.ci) || !within(iReach * win.step) || !within(jReach * win.step))
    return false;

  SampleFrame f;
  f.step = static_cast<double>(win.step);
  f.istep = win.step;
  f.dr = win.dr;
  f.dc = win.dc;
  f.spacing = win.spacing;
  f.n = n;
  f.centre = f.n * 0.5;
  f.ci = win.ci;
  f.haar = win.haar;
  f.bins = B;
  if (turned) {
    f.cosine = _cosine;
    f.sine = _sine;
    f.P = (win.dr * _cosine) + (win.dc * _sine);
    f.Q = (win.dc * _cosine) - (_sine * win.dr);
    if (!(std::isfinite(f.cosine) && std::isfinite(f.sine) && std::isfinite(f.P) && std::isfinite(f.Q))) return false;
  }

  // The padded grid starts from the accumulator's content.
  const int side = n + kMarginBefore + kMarginAfter + 1;
  f.rowStride = side * B;
  _padded.assign(static_cast<std::size_t>(side) * side * B, 0.0);
  f.acc = _padded.data();
  f.gauss = _descGauss.data();
  // Cell (i, j) of the accumulator and of the padded grid; bins in groups
  // of four, 0, 1, 2, 3 in the one and 0, 2, 1, 3 in the other.
  const auto accumulatorCell = [&](int i, int j) { return _index.data() + (static_cast<std::size_t>(i) * n + j) * B; };
  const auto paddedCell = [&](int i, int j) {
    return _padded.data() + static_cast<std::size_t>(i + kMarginBefore) * f.rowStride +
           static_cast<std::size_t>(j + kMarginBefore) * B;
  };
  // Copies every cell one way or the other; the order of the bins is its
  // own inverse.
  const auto copyCells = [&](bool toPadded) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double* from = toPadded ? accumulatorCell(i, j) : paddedCell(i, j);
        double* to = toPadded ? paddedCell(i, j) : accumulatorCell(i, j);
        for (int k = 0; k < B; k += 4) {
          to[k] = from[k];
          to[k + 1] = from[k + 2];
          to[k + 2] = from[k + 1];
          to[k + 3] = from[k + 3];
        }
      }
  };
  copyCells(true);

  // Row model: rx = Ar + Br j and cx = Ac + Bc j, up to rounding; a sample
  // passes only if both lie within (n + 1) / 2 cells of the point.
  const double halfSide = (f.n + 1.0) * 0.5;
  const double reach = (static_cast<double>(iReach + jReach) * f.step + std::fabs(f.P) + std::fabs(f.Q) +
                        std::fabs(f.dr) + std::fabs(f.dc)) / f.spacing + f.n + 1.0;
  const double bound = halfSide + kModelMargin * reach;
  const double outerBound = bound + kModelMargin * reach;
  // The model's slopes and their inverses; the model's own rounding is far
  // inside its margin, so it may multiply by inverses where the exact
  // formulas divide.
  const double perCell = 1.0 / f.spacing;
  const double rowSlope = (f.sine * f.step) * perCell;
  const double columnSlope = turned ? (f.cosine * f.step) * perCell : f.step * perCell;
  const double rowInverse = rowSlope != 0.0 ? 1.0 / rowSlope : 0.0;
  const double columnInverse = columnSlope != 0.0 ? 1.0 / columnSlope : 0.0;
  f.width = _iwidth;
#ifdef KESTREL_X86
  const bool wide = kestrel::usingWideVectors();
  if (wide && columnRunsApply(win.step, win.haar, win.jLast - win.jFirst + 1)) {
    if (_columnRuns.empty()) _columnRuns.assign(kColumnRuns * kRunLength, 0.0);
    f.runs = _columnRuns.data();
  }
#endif
  double** I = _pixels;
  // Rows are gathered in chunks and handed to the row kernel together.
  SampleRow rows[kRowChunk];
  int rowCount = 0;
  const auto sampleChunk = [&] {
#ifdef KESTREL_X86
    if (wide) {
      if (turned) {
        if (B == 4) sampleRowsWide<true, 4>(f, rows, rowCount);
        else sampleRowsWide<true, 8>(f, rows, rowCount);
      } else {
        if (B == 4) sampleRowsWide<false, 4>(f, rows, rowCount);
        else sampleRowsWide<false, 8>(f, rows, rowCount);
      }
      rowCount = 0;
      return;
    }
#endif
    for (int k = 0; k < rowCount; ++k) {
      if (turned) sampleRowBaseline<true>(f, rows[k], rows[k].ja, rows[k].jb);
      else sampleRowBaseline<false>(f, rows[k], rows[k].ja, rows[k].jb);
    }
    rowCount = 0;
  };
  for (std::int64_t i = win.iFirst; i <= win.iLast; ++i) {
    SampleRow row{};
    double lo = static_cast<double>(win.jFirst);
    double hi = static_cast<double>(win.jLast);
    bool some;
    double rowStart = 0.0, columnStart = -f.dc * perCell;   // the models' values at j = 0
    if (turned) {
      const double di = static_cast<double>(i);
      row.icos = di * f.cosine;
      row.isin = di * f.sine;
      rowStart = ((row.icos * f.step) - f.P) * perCell;
      columnStart = ((-row.isin * f.step) - f.Q) * perCell;
      some = narrowColumns(rowStart, rowSlope, rowInverse, bound, lo, hi) &&
             narrowColumns(columnStart, columnSlope, columnInverse, bound, lo, hi);
    } else {
      row.rx = (static_cast<double>(i * win.step) - win.dr) / win.spacing;
      row.rpos = (row.rx + f.centre) - 0.5;
      some = row.rpos > -1.0 && row.rpos < f.n &&
             narrowColumns(columnStart, columnSlope, columnInverse, bound, lo, hi);
    }
    if (!some) continue;
    // lo and hi lie within [jFirst, jLast], far inside the 64-bit range, so
    // floor and ceiling follow from truncation without a library call. The
    // loosened bound puts every sample before lo or after hi outside the
    // window, so the run starts at the first column from lo and ends at the
    // last one up to hi.
    const std::int64_t loTrunc = static_cast<std::int64_t>(lo);
    const std::int64_t hiTrunc = static_cast<std::int64_t>(hi);
    const std::int64_t loCeiling = loTrunc + (lo > static_cast<double>(loTrunc));
    const std::int64_t hiFloor = hiTrunc - (hi < static_cast<double>(hiTrunc));
    std::int64_t ja = std::max(win.jFirst, loCeiling);
    std::int64_t jb = std::min(win.jLast, hiFloor);
    if (ja > jb) continue;
    const std::int64_t r = win.ri + i * win.step;
    row.top = I[r - win.haar];
    row.centre = I[r];
    row.below = I[r + 1];
    row.bottom = I[r + win.haar + 1];
    // The columns just outside the run fail the exact test by the bound's
    // margin. Each is tested all the same where the models put it near the
    // bound; should one pass, the run extends to the lattice's own end on
    // that side.
    double rx, cx, rpos, cpos;
    const auto passes = [&](std::int64_t j) {
      return turned ? windowPosition<true>(f, row, j, rx, cx, rpos, cpos)
                    : windowPosition<false>(f, row, j, rx, cx, rpos, cpos);
    };
    // An end that the models put beyond the bound by a second margin cannot
    // pass the exact test, so only ends nearer than that are tested.
    const auto near = [&](std::int64_t j) {
      const double dj = static_cast<double>(j);
      return (!turned || std::fabs(rowStart + rowSlope * dj) < outerBound) &&
             std::fabs(columnStart + columnSlope * dj) < outerBound;
    };
    if (ja > win.jFirst && near(ja - 1) && passes(ja - 1)) ja = win.jFirst;
    if (jb < win.jLast && near(jb + 1) && passes(jb + 1)) jb = win.jLast;
    row.ja = ja;
    row.jb = jb;
    rows[rowCount++] = row;
    if (rowCount == kRowChunk) sampleChunk();
  }
  sampleChunk();
  copyCells(false);
  return true;
}

// --- descriptor ------------------------------------------------------------

void Kestrel::makeDescriptor() {
  if (!_ipoint) return;
  Ipoint& p = *_ipoint;
  // Storage attached beforehand (attachDescriptors) is written in place.
  if (!p.ivec) p.ivec = std::make_unique<double[]>(static_cast<std::size_t>(_vectLength));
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
    std::ostringstream line;
    line << " Warning: scale " << s << " detected, changed to 1.";
    note(line.str());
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
  if (!sampleRows(win, true)) sampleLattice(win, true);
}

void Kestrel::createUprightVector(double size, double row, double col) {
  const Window win = openWindow(size, row, col, kUprightSpread);
  if (!sampleRows(win, false)) sampleLattice(win, false);
}

void Kestrel::sampleLattice(const Window& win, bool turned) {
  if (!turned) {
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
    return;
  }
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
  double d2;
  squaredDistance(rx, cx, d2);
  return descriptorWeight(_descGauss.data(), d2);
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

void Kestrel::note(const std::string& line) {
  if (_diagnostics) _diagnostics->push_back(line);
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
    std::ostringstream line;
    line << " Kestrel::normalise: NaN fever. x,y=" << p.x << "," << p.y << ", ori=" << p.ori << ", scale=" << p.scale;
    note(line.str());
    return;
  }
  for (int k = 0; k < L; ++k) v[k] = inv * v[k];
}

}  // namespace kestrel
