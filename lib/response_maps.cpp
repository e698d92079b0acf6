// response_maps.cpp: the response pyramid of FastHessian: the maps'
// storage, the filter computed over each map row (baseline and 256-bit
// lanes), and the octaves, each handed to the extremum search
// (extremum_search.cpp) once its maps are made.
#include "fasthessian.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

// The 256-bit row filter is written with GCC's vector extensions; other
// compilers (clang, for the fuzz build) take the baseline rows, of the same bits.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#include <immintrin.h>
#define KESTREL_X86 1
#endif

// The compiler notes, at the end of the file, that functions taking or
// returning 256-bit lanes have another calling convention where those units
// are missing; here such functions are always inlined into a function that
// has them, so no call ever passes lanes.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kestrel {

namespace {

// Map rows per chunk of a map's computation at least, and chunks per
// thread.
constexpr int kSmallestRowChunk = 8;
constexpr int kRowChunksPerThread = 8;

// Lobe 3 (the 9 x 9 filter) squared: every map is scaled to that filter.
constexpr double kReferenceLobeSquared = 9.0;

// Weight of the centre lobe of Dxx and Dyy, and of Dxy in the determinant,
// as in Image::getHessian.
constexpr double kCentreLobeWeight = -3.0;
constexpr double kMixedWeight = 0.6;

// The integral-image rows that the filter of one map row reads, and the
// column offsets of its boxes from the filter's centre column x. Every
// response is Image::getHessian's, term for term, times the normalisation:
//   A1 = box(y-3g..y, x..x+3g), A2 = box(y..y+3g, x-3g..x),
//   A3 = box(y..y+3g, x..x+3g), A4 = box(y-3g..y, x-3g..x);
//   B1 = box(y-2g..y+2g, x-l-g..x+l+g), B2 = box(y-2g..y+2g, x-g..x+g);
//   C1 = box(y-l-g..y+l+g, x-2g..x+2g), C2 = box(y-g..y+g, x-2g..x+2g).
struct FilterRows {
  const double* up3g;      // y - 3g
  const double* below;     // y + 1
  const double* centre;    // y
  const double* down3g;    // y + 3g + 1
  const double* up2g;      // y - 2g
  const double* down2g;    // y + 2g + 1
  const double* upLobe;    // y - l - g
  const double* downLobe;  // y + l + g + 1
  const double* up1g;      // y - g
  const double* down1g;    // y + g + 1
  int g3;                  // 3g
  int lg;                  // l + g
  int g;
  int g2;                  // 2g
  double normalisation;
};

// The 32 integral-image entries one response reads, four per box in the
// order of the box sums below, as pointers to the entries of the response at
// column x0 (the first of a run); the response at x0 + d reads at[k][d].
constexpr int kFilterReads = 32;
struct FilterReads {
  const double* at[kFilterReads];
  double normalisation;
};

FilterReads filterReads(const FilterRows& f, int x0) {
  const auto entry = [x0](const double* row, int offset) { return row + (x0 + offset); };
  return {{entry(f.up3g, 0), entry(f.below, f.g3 + 1), entry(f.up3g, f.g3 + 1), entry(f.below, 0),
           entry(f.centre, -f.g3), entry(f.down3g, 1), entry(f.centre, 1), entry(f.down3g, -f.g3),
           entry(f.centre, 0), entry(f.down3g, f.g3 + 1), entry(f.centre, f.g3 + 1), entry(f.down3g, 0),
           entry(f.up3g, -f.g3), entry(f.below, 1), entry(f.up3g, 1), entry(f.below, -f.g3),
           entry(f.up2g, -f.lg), entry(f.down2g, f.lg + 1), entry(f.up2g, f.lg + 1), entry(f.down2g, -f.lg),
           entry(f.up2g, -f.g), entry(f.down2g, f.g + 1), entry(f.up2g, f.g + 1), entry(f.down2g, -f.g),
           entry(f.upLobe, -f.g2), entry(f.downLobe, f.g2 + 1), entry(f.upLobe, f.g2 + 1), entry(f.downLobe, -f.g2),
           entry(f.up1g, -f.g2), entry(f.down1g, f.g2 + 1), entry(f.up1g, f.g2 + 1), entry(f.down1g, -f.g2)},
          f.normalisation};
}

// The response of the filter at x0 + d, reading through load(entry, d); T is
// double, or a vector of doubles whose lanes each perform the scalar
// operations.
template <typename T, typename Load>
__attribute__((always_inline)) inline T filterResponse(const FilterReads& r, int d, const Load& load) {
  const auto box = [&](int k) __attribute__((always_inline)) -> T {
    return ((load(r.at[k], d) + load(r.at[k + 1], d)) - load(r.at[k + 2], d)) - load(r.at[k + 3], d);
  };
  const T a1 = box(0);
  const T a2 = box(4);
  const T a3 = box(8);
  const T a4 = box(12);
  const T dxy = (((a1 + a2) - a3) - a4) * kMixedWeight;
  const T b1 = box(16);
  const T b2 = box(20);
  const T dxx = b1 + (kCentreLobeWeight * b2);
  const T c1 = box(24);
  const T c2 = box(28);
  const T dyy = c1 + (kCentreLobeWeight * c2);
  return ((dxx * dyy) - (dxy * dxy)) * r.normalisation;
}

// Cells [first, last) of one map row with grid spacing s, one at a time.
void filterRowBaseline(const FilterRows& f, double* out, int first, int last, int s) {
  if (first >= last) return;
  const FilterReads r = filterReads(f, first * s);
  const auto load = [](const double* entry, int d) { return entry[d]; };
  for (int c = first; c < last; ++c) out[c] = filterResponse<double>(r, (c - first) * s, load);
}

#ifdef KESTREL_X86

// Four doubles, one lane per map cell.
typedef double Lanes __attribute__((vector_size(32)));
typedef long long LaneIndex __attribute__((vector_size(32)));

// Four cells at a time in 256-bit lanes: the lanes read entry[d + k s] for
// k = 0..3, never beyond entry[d + 3 s] (with grid spacing 2, also
// entry[d - 1]).
template <int kSpacing>
__attribute__((target("avx2"))) void filterRowWide(const FilterRows& f, double* out, int first, int last, int s) {
  if (first >= last) return;
  const FilterReads r = filterReads(f, first * s);
  const auto load = [s](const double* entry, int d) __attribute__((always_inline)) {
    const double* p = entry + d;
    Lanes v;
    if (kSpacing == 1) {
      std::memcpy(&v, p, sizeof v);
    } else if (kSpacing == 2) {
      // p[-1..2] and p[3..6], interleaved within their halves: the lanes
      // hold p[0], p[4], p[2], p[6], cells c, c + 2, c + 1, c + 3. Every
      // column read lies right of the row's first: the border keeps each
      // box's left column x - lobe - g at 1 or more.
      Lanes low, high;
      std::memcpy(&low, p - 1, sizeof low);
      std::memcpy(&high, p + 3, sizeof high);
      v = __builtin_shuffle(low, high, LaneIndex{1, 5, 3, 7});
    } else {
      v = Lanes{p[0], p[s], p[2 * s], p[3 * s]};
    }
    return v;
  };
  int c = first;
  for (; c + 4 <= last; c += 4) {
    Lanes response = filterResponse<Lanes>(r, (c - first) * s, load);
    if (kSpacing == 2) response = __builtin_shuffle(response, LaneIndex{0, 2, 1, 3});   // cells in order
    std::memcpy(out + c, &response, sizeof response);
  }
  // Leave the upper lane halves clear, so that the code without 256-bit
  // lanes (the row's last cells, and whatever runs next) runs at full speed.
  _mm256_zeroupper();
  filterRowBaseline(f, out, c, last, s);
}

#endif

}  // namespace

// ---------------------------------------------------------------- construction

FastHessian::FastHessian(Image* iimage, std::vector<Ipoint>& ipts, double threshold, bool doubled,
                         short initialFilterSize, short samplingStep, short octaves)
    : _iimage(iimage),
      _blobThreshold(threshold),
      _doubled(doubled),
      _ipts(&ipts),
      _initLobe(static_cast<short>(initialFilterSize / 3)),
      _nLayers(static_cast<short>(_initLobe + 2)),
      _octaves(octaves),
      _step(samplingStep * (doubled ? 2 : 1)),
      _iwidth(iimage->getWidth()),
      _iheight(iimage->getHeight()) {
  allocateOctave();
}

FastHessian::~FastHessian() = default;

void FastHessian::allocateOctave() {
  const int n = std::max<int>(_nLayers, 0);
  // Without a grid (step < 1) there is nothing to sample: maps stay empty.
  _mapWidth = _step >= 1 ? std::max(0, (_iwidth - 1) / _step) : 0;
  _mapHeight = _step >= 1 ? std::max(0, (_iheight - 1) / _step) : 0;
  _layers = std::make_unique<std::unique_ptr<Image>[]>(static_cast<size_t>(n));
  _storage.reset();
  if (static_cast<long long>(_mapHeight) * n <= INT_MAX) {
    // One zero-filled block for all maps, map i on rows i * height of it;
    // each map wraps its part of the row table.
    _storage = std::make_unique<Image>(_mapWidth, _mapHeight * n);
    for (int i = 0; i < n; ++i)
      _layers[i] = std::make_unique<Image>(_storage->getPixels() + static_cast<std::ptrdiff_t>(i) * _mapHeight,
                                           _mapWidth, _mapHeight);
  } else {
    for (int i = 0; i < n; ++i) _layers[i] = std::make_unique<Image>(_mapWidth, _mapHeight);
  }
  _borders.assign(static_cast<size_t>(n), 0);
  _records.assign(static_cast<size_t>(n), MapRecord());
}

void FastHessian::setIimage(Image* iimage) {
  _iimage = iimage;
  _iwidth = iimage->getWidth();
  _iheight = iimage->getHeight();
  const int width = _step >= 1 ? std::max(0, (_iwidth - 1) / _step) : 0;
  const int height = _step >= 1 ? std::max(0, (_iheight - 1) / _step) : 0;
  if (width > _mapWidth || height > _mapHeight) {
    // The maps cannot hold a larger image: make them anew.
    allocateOctave();
    return;
  }
  for (int i = 0; i < _nLayers; ++i) {
    _layers[i]->setWidth(width);
    _layers[i]->setHeight(height);
  }
}

// ------------------------------------------------------------------ processing

int FastHessian::borderFor(long long lobe, long long s) const {
  const long long border = (lobe * 3 / 2) / s + 1;
  // Any border of at least the larger map side leaves no row or column to
  // compute or scan and no room to move; the cap keeps it, and border + 1,
  // inside an int.
  return static_cast<int>(std::min<long long>(border, std::max(_mapWidth, _mapHeight)));
}

void FastHessian::computeLayer(int i, long long lobe, int border, long long s) {
  Image* map = _layers[i].get();
  const int height = map->getHeight();
  const int width = map->getWidth();
  if (border >= height - border || border >= width - border) return;
  // Some cell is computed, so the filter fits in the integral image:
  // lobe + lobe / 2 < border * s <= iimage size, and every entry is an int.
  const int l = static_cast<int>(lobe);
  const int g = l / 2;
  const double scaled = kReferenceLobeSquared / static_cast<double>(lobe * lobe);
  const double normalisation = scaled * scaled;
  const int spacing = static_cast<int>(s);
  double** cells = map->getPixels();
  double** I = _iimage->getPixels();
  FilterRows common;
  common.g3 = 3 * g;
  common.lg = l + g;
  common.g = g;
  common.g2 = 2 * g;
  common.normalisation = normalisation;
  [[maybe_unused]] const bool wide = usingWideVectors();
  const int rowCount = height - 2 * border;
  // Rows are independent: in chunks of consecutive rows, one thread each.
  const int chunk = std::max(kSmallestRowChunk, (rowCount + _threads * kRowChunksPerThread - 1) /
                                                    (_threads * kRowChunksPerThread));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(_threads) if (_threads > 1 && rowCount > chunk)
  for (int r = border; r < height - border; ++r) {
    FilterRows rows = common;
    const int y = r * spacing;
    rows.up3g = I[y - 3 * g];
    rows.below = I[y + 1];
    rows.centre = I[y];
    rows.down3g = I[y + 3 * g + 1];
    rows.up2g = I[y - 2 * g];
    rows.down2g = I[y + 2 * g + 1];
    rows.upLobe = I[y - l - g];
    rows.downLobe = I[y + l + g + 1];
    rows.up1g = I[y - g];
    rows.down1g = I[y + g + 1];
    double* out = cells[r];
#ifdef KESTREL_X86
    if (wide) {
      if (spacing == 1) filterRowWide<1>(rows, out, border, width - border, spacing);
      else if (spacing == 2) filterRowWide<2>(rows, out, border, width - border, spacing);
      else filterRowWide<0>(rows, out, border, width - border, spacing);
      continue;
    }
#endif
    filterRowBaseline(rows, out, border, width - border, spacing);
  }
}

void FastHessian::getInterestPoints() {
  const int n = _nLayers;
  if (n <= 0 || _octaves <= 0 || _step < 1) return;
  const long long S = _step;

  long long lobe = _initLobe - 2;
  // Octave 0 starts with the border of layer 2's filter (lobe initLobe + 4).
  int border = borderFor(lobe + 6, S);
  int start = 0;
  int octave = 0;
  bool empty = false;   // map 0 has no rows or no columns: nothing more can be computed
  for (;;) {
    if (!empty) {
      const int f = 1 << octave;
      const long long s = S * f;
      Image* first = _layers[0].get();
      for (int i = start; i < n; ++i) {
        _borders[i] = border;   // the border in force before this layer's own
        lobe += 2LL * f;
        if (i > 2) border = borderFor(lobe, s);
        _layers[i]->setWidth(first->getWidth());
        _layers[i]->setHeight(first->getHeight());
        computeLayer(i, lobe, border, s);
        _records[i] = MapRecord{lobe, octave, border};
      }
      findMaximum(_borders.data(), octave, f);
    }

    ++octave;
    if (octave >= _octaves) return;
    // The next octave reuses maps n-3 and n-1 of this one.
    if (n < 3) return;
    if (n > 3) {
      std::swap(_layers[0], _layers[n - 3]);
      std::swap(_records[0], _records[n - 3]);
    }
    std::swap(_layers[1], _layers[n - 1]);
    std::swap(_records[1], _records[n - 1]);
    _layers[0]->HalfImage();
    _layers[1]->HalfImage();
    if (empty) continue;   // only the slots move; the octave factor would overflow
    if (_layers[0]->getWidth() == 0 || _layers[0]->getHeight() == 0) {
      empty = true;
      continue;
    }
    // While map 0 has a cell, 2^octave <= its first-octave side, so the
    // factor and the spacing stay ints.
    const int f = 1 << octave;
    border = borderFor(lobe + 4LL * f, S * f);   // the border of layer 3's filter
    _borders[0] = border;
    _borders[1] = border;
    start = 2;
  }
}

}  // namespace kestrel
