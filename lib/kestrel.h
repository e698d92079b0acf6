// kestrel.h: the descriptor engine: orientation and descriptor of a point.
//
// Conventions
//   - Origin top-left; the integral image (image.h) is row-major and read
//     through its row table as I[row][column].
//   - Units: a point's x (column), y (row) and scale are in input-image
//     pixels; the engine multiplies them by f (2 when the integral image is
//     of the doubled input, else 1) to get integral-image pixels. Sample
//     positions inside the descriptor window are in grid cells.
//   - Angles in radians, 0 along increasing column, counterclockwise as seen.
//     The orientation is not reduced: it lies in [-pi, pi + pi/3).
//   - Haar responses of half-size h at integral position (r, c):
//       X: pixel rows r-h..r+h, columns c..c+h minus columns c-h..c
//          (positive where brightness grows with the column);
//       Y: pixel columns c-h..c+h, rows r-h..r minus rows r..r+h
//          (positive where brightness grows upward).
//   - The descriptor is an n x n grid of cells (n = index size), B = 4 bins
//     per cell (8 extended); value (i * n + j) * B + k is bin k of grid row i,
//     grid column j. Stored with unit length, unless the engine notes
//     " Kestrel::normalise: NaN fever. ..." (all-zero, NaN-holding or empty
//     vector), in which case it is stored unscaled.
//   - Notes (diagnostic lines, no newline) go to the list given with
//     setDiagnostics, in the order they arise; without one they are
//     dropped. The engine prints nothing.
//   - Grid frame: the column axis (j) points along the orientation,
//     (cos, -sin) in (column, row) terms; the row axis (i) along (sin, cos).
//   - An index size below 1, or one whose descriptor length does not fit an
//     int, gives an empty grid: descriptor length 0.
//   - A wavelet is used only where it lies wholly inside the integral image;
//     points may lie anywhere and have any scale, including non-finite ones.
//   - The engine does not own the image or the points; a point owns the
//     descriptor the engine gives it. The image must outlive the engine and
//     keep its size.
#ifndef KESTREL_KESTREL_H
#define KESTREL_KESTREL_H

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "ipoint.h"

namespace kestrel {

class Kestrel {
public:
  static constexpr int kOriTableSize = 83;    // orientation weights, by squared distance in sample steps
  static constexpr int kDescTableSize = 40;   // descriptor weights, by squared distance in cells

  // --- construction ---
  Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize);
  Kestrel();                                   // no image: n = 4, B = 4, all flags off
  ~Kestrel();
  Kestrel(const Kestrel&) = delete;
  Kestrel& operator=(const Kestrel&) = delete;
  void createLookups();                        // fills both Gaussian weight tables

  // --- processing ---
  void setIpoint(Ipoint* ipoint);              // the point to work on; must stay valid while used
  void setDiagnostics(std::vector<std::string>* lines) { _diagnostics = lines; }   // where notes go (null: dropped)
  void assignOrientation();                    // sets ori of the point (not in upright mode)
  // The orientation's slide over (angle, weight) pairs in ascending order:
  // the weighted mean angle of the first heaviest window of width pi/3
  // (0 for no pairs); the pairs' shifted copies may be appended to them.
  static double slideWindow(std::vector<std::pair<double, double>>& pairs);
  void makeDescriptor();                       // writes the point's descriptor (ivec) into the storage it holds (getVectLength() values), else into new storage

  // --- descriptor stages (sizes and positions in integral-image pixels) ---
  void createVector(double size, double row, double col);          // samples the window turned by ori
  void createUprightVector(double size, double row, double col);   // samples the image-aligned window
  void AddSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar);         // turned responses
  void AddUprightSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar);  // unturned responses
  void PlaceInIndex(double value1, int bin1, double value2, int bin2, double rpos, double cpos);     // bilinear spread into cells
  void normalise();                            // scales the point's descriptor to unit length

  // --- responses (the wavelet must lie inside the integral image) ---
  double haarX(int row, int col, int half) const;   // X response at (row, col)
  double haarY(int row, int col, int half) const;   // Y response at (row, col)

  // --- access ---
  int getVectLength() const { return _vectLength; }
  double getIndex(int row, int col, int bin) const;   // accumulator bin of grid cell (row, col)

  // --- vector units (every path gives the same bits) ---
  static bool wideVectorsAvailable();          // the processor has 256-bit vector units
  static void useWideVectors(bool on);         // use them when available (the default); off: baseline code only
  static bool usingWideVectors();

private:
  struct Window;   // the sample lattice of one descriptor window

  Window openWindow(double size, double row, double col, double spread);
  void collectResponses(std::int64_t row0, std::int64_t col0, std::int64_t w, std::int64_t step);   // the disc's held responses
  void sortResponses();                                    // their (angle, weight) pairs in ascending order
  void sampleLattice(const Window& win, bool turned);       // every lattice sample, one at a time
  bool sampleRows(const Window& win, bool turned);          // row by row into the padded grid; false when not applicable
  void addSample(int row, int col, double rx, double cx, double rpos, double cpos, int haar, bool turned);
  double descWeight(double rx, double cx) const;
  double factor() const { return _doubled ? 2.0 : 1.0; }
  void note(const std::string& line);          // a diagnostic line

  Ipoint* _ipoint = nullptr;           // the current point; not owned
  std::vector<std::string>* _diagnostics = nullptr;   // notes; not owned
  std::vector<double> _index;          // accumulator: n x n cells of B bins, laid out as the descriptor
  bool _doubled = false;
  bool _upright = false;
  bool _extended = false;
  int _vectLength = 0;                 // B x n x n
  int _indexSize = 0;                  // n
  double _magFactor = 0.0;             // cell side per descriptor size: 12 / n
  int _binsPerCell = 4;                // B
  int _iwidth = 0;                     // W of the integral image
  int _iheight = 0;                    // H of the integral image
  double _sine = 0.0;                  // of the current orientation
  double _cosine = 1.0;
  double** _pixels = nullptr;          // row table of the integral image
  std::array<double, kOriTableSize> _oriGauss{};
  std::array<double, kDescTableSize> _descGauss{};
  std::vector<std::pair<double, double>> _responses;   // orientation work list (angle, weight); room fixed at construction
  std::vector<double> _held;           // the disc's responses: their X, then Y, weights and angles, room for a whole disc each
  std::size_t _heldCount = 0;          // the first _heldCount of each are the current disc's
  std::vector<double> _padded;         // accumulator with two cells of margin before and one after each side (see sampleRows)
  std::vector<double> _columnRuns;     // a row's integral values by lattice column (256-bit row path)
};

}  // namespace kestrel

#endif
