// fasthessian.h: the scale-space response pyramid and the extremum search.
//
// Conventions
//   - Origin top-left; x is the column, y the row. Maps are row-major Images
//     addressed (column, row) like every Image.
//   - Units: the integral image is in integral-image pixels; a response map
//     is in grid cells. Cell (row r, column c) of a map of octave o holds the
//     response of the filter centred on integral-image position
//     (x, y) = (c * s, r * s), with grid spacing s = step * f and octave
//     factor f = 2^o. Points are stored in input-image pixels (an integral
//     image built doubled has two integral-image pixels per input pixel).
//   - A filter is described by its lobe (an int); lobe 3 is the 9 x 9 filter.
//     Responses are scaled by (9 / lobe^2)^2 so every map compares with the
//     9 x 9 filter.
//   - A border b (grid cells): a map computed with border b holds responses
//     in rows b .. H - b - 1 and columns b .. W - b - 1 of its logical size
//     H x W; maps are zero-filled when allocated, so other cells read 0 in
//     the first octave and what an earlier octave left there later on.
//   - Octave 0 computes maps 0 .. n-1 (lobes initLobe + 2i); every later
//     octave reuses the halved maps n-3 and n-1 of the octave before as its
//     maps 0 and 1 and computes maps 2 .. n-1, n = initLobe + 2 maps in all.
//   - Refinement: a candidate's fit gives offsets (scale, row, column); an
//     offset beyond 0.6 moves it one cell (within its map's border entry and
//     never where the next fit would read outside the maps' storage), at
//     most steps times; it is kept when every offset is within 1.5 and the
//     refined response reaches the threshold.
//   - A point's scale is 1.2 * sigma, sigma = (initLobe + (f - 1) n +
//     2f (map + scale offset)) / 3; its Laplacian sign comes from the trace
//     filter, and a point whose trace filter would leave the integral image
//     is dropped.
//   - Points are appended to the caller's vector, octave by octave, block
//     layers upwards, rows downwards, columns left to right.
//   - Threads (setThreads): a map's rows are computed, and a pair of maps'
//     rows of blocks searched, in chunks of consecutive rows on several
//     threads; each chunk's points go to their own list, and the lists are
//     appended in row order, so the points are the same for any count.
//   - Settings that leave nothing to search give no points: octaves <= 0,
//     a sampling step < 1 (no grid), fewer than three maps per octave
//     (initial lobe < 1; then only the first octave is computed).
#ifndef KESTREL_FASTHESSIAN_H
#define KESTREL_FASTHESSIAN_H

#include <memory>
#include <vector>

#include "image.h"
#include "ipoint.h"

namespace kestrel {

class FastHessian {
public:
  // How the map in one slot was made: its filter's lobe, and the octave and
  // border it was computed with (octave -1: not computed yet). A map halved
  // into a later octave keeps its record.
  struct MapRecord {
    long long lobe = 0;
    int octave = -1;
    int border = 0;
  };

  // --- construction ---
  FastHessian(Image* iimage, std::vector<Ipoint>& ipts, double threshold, bool doubled, short initialFilterSize, short samplingStep, short octaves);  // lobe = size / 3; step doubled with doubled
  ~FastHessian();
  FastHessian(const FastHessian&) = delete;
  FastHessian& operator=(const FastHessian&) = delete;
  void allocateOctave();               // (re)creates the maps at first-octave size, zero-filled
  void setIimage(Image* iimage);       // rebinds to another integral image; maps back to first-octave size (made anew if too small)
  void setThreads(int threads) { _threads = threads > 1 ? threads : 1; }   // threads for the maps' rows and the search (default 1)

  // --- processing ---
  void getInterestPoints();            // computes and searches every octave; appends the points

  // --- search (called by getInterestPoints) ---
  void findMaximum(int* borders, int octave, int factor);   // scans the current octave's blocks; refines each candidate
  void interpFeature(int layer, int row, int column, Image* unused, int octave, int factor, int steps, int* borders);  // fits, moves up to steps times, keeps or drops
  int fitQuadrat(int layer, int row, int column, double& response);   // 0 with offset() and response set; -1 singular
  void makeIpoint(double column, double row, double sigma, double response);   // appends the point if its trace filter fits

  // --- access ---
  Image* layer(int i) const { return _layers[i].get(); }    // map i of the current octave
  int layerCount() const { return _nLayers; }              // maps per octave, initial lobe + 2
  const MapRecord& record(int i) const { return _records[i]; }
  const int* borders() const { return _borders.data(); }    // border array of the last search
  const double* offset() const { return _offset; }          // (scale, row, column) of the last fit
  int step() const { return _step; }                        // first-octave grid spacing, integral-image pixels

private:
  // The search's steps on the caller's storage: offset receives (scale, row,
  // column) of the fit, points the point made. They only read the maps and
  // the integral image, so that threads may run them at once.
  int fit(int layer, int row, int column, double& response, double* offset) const;
  void refine(int layer, int row, int column, int factor, int steps, const int* borders,
              std::vector<Ipoint>& points) const;
  // One row of blocks k of maps i and i + 1 (lower, upper; below and above
  // them the neighbouring maps), border B, candidate threshold t.
  void searchRow(double** lower, double** upper, double** below, double** above, int i, int k, int B, double t,
                 bool wide, int factor, const int* borders, std::vector<Ipoint>& points) const;
  void appendPoint(double column, double row, double sigma, double response, std::vector<Ipoint>& points) const;
  // Fills map i of an octave with grid spacing s for the given lobe and border.
  void computeLayer(int i, long long lobe, int border, long long s);
  // A border from a lobe and a grid spacing, capped where it would leave
  // nothing of any map (so it stays an int without changing any test on it).
  int borderFor(long long lobe, long long s) const;

  Image* _iimage;
  std::unique_ptr<Image> _storage;     // the block that holds every map (when their rows fit one image)
  std::unique_ptr<std::unique_ptr<Image>[]> _layers;
  double _blobThreshold;
  bool _doubled;
  std::vector<Ipoint>* _ipts;
  short _initLobe;
  short _nLayers;
  short _octaves;
  int _step;                           // int: twice a large step must not wrap
  int _iwidth;
  int _iheight;
  double _offset[3] = {};
  int _threads = 1;
  int _mapWidth = 0;                   // allocated size of every map
  int _mapHeight = 0;
  std::vector<int> _borders;           // one per map, rewritten every octave
  std::vector<MapRecord> _records;     // one per slot, moved with its map
};

// Crout decomposition with implicit partial pivoting of a 3 x 3 matrix, in
// place; indx receives the row exchanges, parity +-1. 0, or -1 for a zero row.
int LU(double (*a)[3], int* indx, double& parity);
// Solves a x = b in place of b (a is overwritten by its decomposition).
// 0, or -1 when LU fails (b unchanged).
int SolveLinearSystem(double* b, double (*a)[3]);

}  // namespace kestrel

#endif
