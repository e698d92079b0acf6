// bindings.cpp: the extension module kestrel._kestrel, the library's public
// API (include/kestrel/) for Python.
//
// Conventions
//   - Positions as in the library: x = column, y = row, origin top-left,
//     pixels of the input image.
//   - Features cross the boundary as kestrel.Features (python/kestrel/
//     _features.py, numpy arrays); convert() turns them into the library's
//     Features and back, value for value (no rounding).
//   - Arrays are checked before anything is computed: a wrong shape, dtype
//     or value raises ValueError. A failed Status raises OSError for files
//     that cannot be read or written, ValueError for refused settings and
//     inputs; its message is the library's line.
//   - The GIL is released while the library computes; the arguments it reads
//     are owned by this module's locals (or by the caller's arrays, which
//     stay referenced) for the whole call.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <kestrel/kestrel.h>

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr int kBoxColumns = 4;
constexpr int kStripColumns = 8;
constexpr int kRegionColumns = 5;   // x y a b c
constexpr int kMatrixValues = 9;

// --- failures ---

[[noreturn]] void throwValue(const std::string& message) { throw py::value_error(message); }

void checkFile(const kestrel::Status& status) {
  if (!status) {
    PyErr_SetString(PyExc_OSError, status.message().c_str());
    throw py::error_already_set();
  }
}

void checkValue(const kestrel::Status& status) {
  if (!status) throwValue(status.message());
}

void checkThreads(int threads) {
  if (threads < 0) throwValue("threads must be 0 (all processors) or more, not " + std::to_string(threads));
}

// The diagnostics of a run as Python warnings (RuntimeWarning), in order.
void warn(const std::vector<std::string>& diagnostics) {
  for (const std::string& line : diagnostics) {
    std::string text = line;
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  }
}

// --- arrays ---

std::string dtypeName(const py::dtype& dtype) { return dtype.attr("name").cast<std::string>(); }

// A float64 C-contiguous copy (or view) of `object`, refused unless it has
// `ndim` dimensions and, where `columns` >= 0, that many columns.
DoubleArray doubles(const py::handle& object, const char* name, int ndim, py::ssize_t columns = -1) {
  py::array any = py::array::ensure(object);
  if (!any) throwValue(std::string(name) + " must be an array of numbers");
  const char kind = any.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throwValue(std::string(name) + " must hold real numbers, not dtype " + dtypeName(any.dtype()));
  if (any.ndim() != ndim) {
    throwValue(std::string(name) + " must have " + std::to_string(ndim) + " dimension(s), not " +
               std::to_string(any.ndim()));
  }
  if (columns >= 0 && any.shape(1) != columns) {
    throwValue(std::string(name) + " must have " + std::to_string(columns) + " columns, not " +
               std::to_string(any.shape(1)));
  }
  return DoubleArray::ensure(any);
}

void requireFinite(const DoubleArray& a, const char* name) {
  const double* v = a.data();
  for (py::ssize_t k = 0; k < a.size(); ++k) {
    if (!std::isfinite(v[k])) throwValue(std::string(name) + " holds a value that is not finite");
  }
}

// A caller's 2-D image as a view of its samples, or of `copy` when its
// layout needs one. `keep` holds the array the view points into.
kestrel::ImageView imageView(const py::handle& object, py::array& keep) {
  py::array image = py::array::ensure(object);
  if (!image) throwValue("image must be a 2-D array");
  if (image.ndim() != 2) throwValue("image must be a 2-D array, not " + std::to_string(image.ndim()) + "-D");
  const py::dtype dtype = image.dtype();
  kestrel::SampleType type;
  if (dtype.kind() == 'u' && dtype.itemsize() == 1) {
    type = kestrel::SampleType::U8;
  } else if (dtype.kind() == 'u' && dtype.itemsize() == 2) {
    type = kestrel::SampleType::U16;
    image = py::array_t<std::uint16_t, py::array::forcecast>::ensure(image);   // native byte order
  } else if (dtype.kind() == 'f') {
    type = kestrel::SampleType::F64;
    image = DoubleArray::ensure(image);   // float16/32/longdouble as double
  } else {
    throwValue("image must be uint8, uint16 or float, not dtype " + dtypeName(dtype));
  }
  if (image.shape(0) > INT32_MAX || image.shape(1) > INT32_MAX) throwValue("image is too large");
  // Rows may lie anywhere (a positive stride); samples within a row must be
  // adjacent. Anything else is copied to C order.
  const py::ssize_t item = image.itemsize();
  if (image.shape(0) > 0 && image.shape(1) > 0 &&
      (image.strides(1) != item || image.strides(0) < item * image.shape(1))) {
    image = py::array::ensure(image, py::array::c_style);
  }
  keep = image;
  kestrel::ImageView view;
  view.data = image.data();
  view.height = static_cast<int>(image.shape(0));
  view.width = static_cast<int>(image.shape(1));
  view.rowStride = image.shape(1) > 0 ? image.strides(0) : 0;
  if (view.rowStride == 0) view.rowStride = item * image.shape(1);
  view.type = type;
  view.maxval = 0;
  return view;
}

// A path argument: str, bytes or os.PathLike.
std::string pathOf(const py::object& path) {
  return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// --- features ---

py::object featuresClass() { return py::module_::import("kestrel._features").attr("Features"); }

py::object convert(const kestrel::Features& f) {
  const auto n = static_cast<py::ssize_t>(f.size());
  const py::ssize_t length = f.length;
  py::array_t<double> xy({n, py::ssize_t{2}});
  py::array_t<double> scale(n), orientation(n), strength(n);
  py::array_t<std::int8_t> laplace(n);
  py::array_t<double> descriptors({n, length});
  auto pxy = xy.mutable_unchecked<2>();
  auto ps = scale.mutable_unchecked<1>();
  auto po = orientation.mutable_unchecked<1>();
  auto pt = strength.mutable_unchecked<1>();
  auto pl = laplace.mutable_unchecked<1>();
  for (py::ssize_t k = 0; k < n; ++k) {
    const kestrel::Keypoint& p = f.keypoints[static_cast<std::size_t>(k)];
    pxy(k, 0) = p.x;
    pxy(k, 1) = p.y;
    ps(k) = p.scale;
    po(k) = p.orientation;
    pt(k) = p.strength;
    pl(k) = static_cast<std::int8_t>(p.laplace);
  }
  if (n > 0 && length > 0)
    std::memcpy(descriptors.mutable_data(), f.descriptors.data(), f.descriptors.size() * sizeof(double));
  return featuresClass()(py::arg("xy") = xy, py::arg("scale") = scale, py::arg("orientation") = orientation,
                         py::arg("strength") = strength, py::arg("laplace") = laplace,
                         py::arg("descriptors") = descriptors);
}

kestrel::Features convert(const py::handle& object, const char* name) {
  if (!py::isinstance(object, featuresClass()))
    throw py::type_error(std::string(name) + " must be kestrel.Features");
  const DoubleArray xy = doubles(object.attr("xy"), "xy", 2, 2);
  const py::ssize_t n = xy.shape(0);
  const DoubleArray scale = doubles(object.attr("scale"), "scale", 1);
  const DoubleArray orientation = doubles(object.attr("orientation"), "orientation", 1);
  const DoubleArray strength = doubles(object.attr("strength"), "strength", 1);
  const auto laplace = py::array_t<int, py::array::c_style | py::array::forcecast>::ensure(object.attr("laplace"));
  const DoubleArray descriptors = doubles(object.attr("descriptors"), "descriptors", 2);
  if (!laplace || laplace.ndim() != 1) throwValue("laplace must be a 1-D integer array");
  if (scale.shape(0) != n || orientation.shape(0) != n || strength.shape(0) != n || laplace.shape(0) != n ||
      descriptors.shape(0) != n)
    throwValue(std::string(name) + ": its arrays must have one row per point");
  if (descriptors.shape(1) > INT32_MAX) throwValue("descriptors are too long");
  kestrel::Features f;
  f.length = static_cast<int>(descriptors.shape(1));
  f.keypoints.resize(static_cast<std::size_t>(n));
  for (py::ssize_t k = 0; k < n; ++k) {
    kestrel::Keypoint& p = f.keypoints[static_cast<std::size_t>(k)];
    p.x = xy.at(k, 0);
    p.y = xy.at(k, 1);
    p.scale = scale.at(k);
    p.orientation = orientation.at(k);
    p.strength = strength.at(k);
    p.laplace = laplace.at(k);
  }
  f.descriptors.assign(descriptors.data(), descriptors.data() + descriptors.size());
  return f;
}

// --- options ---

kestrel::DetectorOptions detectorOptions(double threshold, bool doubled, int lobe, int octaves, int step,
                                         bool upright, bool extended, int indexSize, int threads) {
  kestrel::DetectorOptions o;
  o.threads = threads;
  o.threshold = threshold;
  o.doubled = doubled;
  o.lobe = lobe;
  o.octaves = octaves;
  o.samplingStep = step;
  o.upright = upright;
  o.extended = extended;
  o.indexSize = indexSize;
  return o;
}

kestrel::MatchOptions matchOptions(const py::object& length, int threads = 0) {
  kestrel::MatchOptions o;
  o.threads = threads;
  if (!length.is_none()) {
    o.length = length.cast<int>();
    if (o.length < 0) throwValue("length must be None or at least 0");
  }
  return o;
}

// --- matching ---

py::array_t<std::int64_t> pairsArray(const kestrel::MatchResult& result) {
  py::array_t<std::int64_t> pairs({static_cast<py::ssize_t>(result.pairs.size()), py::ssize_t{2}});
  auto p = pairs.mutable_unchecked<2>();
  for (std::size_t k = 0; k < result.pairs.size(); ++k) {
    p(static_cast<py::ssize_t>(k), 0) = result.pairs[k].index1;
    p(static_cast<py::ssize_t>(k), 1) = result.pairs[k].index2;
  }
  return pairs;
}

bool mutualMode(const std::string& mode) {
  if (mode == "mutual") return true;
  if (mode == "oneway") return false;
  throwValue("mode must be \"mutual\" or \"oneway\", not \"" + mode + "\"");
}

// A regions table of one row per point, `columns` values each, finite.
struct Regions {
  DoubleArray values;
  kestrel::RegionRows rows() const {
    return {values.data(), static_cast<std::size_t>(values.shape(0)), static_cast<std::size_t>(values.shape(1))};
  }
};

Regions regions(const py::handle& object, const char* name, int columns, const kestrel::Features& f) {
  Regions r{doubles(object, name, 2, columns)};
  if (static_cast<std::size_t>(r.values.shape(0)) != f.size()) {
    throwValue(std::string(name) + " must have one row per point (" + std::to_string(f.size()) + "), not " +
               std::to_string(r.values.shape(0)));
  }
  return r;
}

kestrel::MatchLimits limits(double absolute, double ratio) {
  if (!std::isfinite(absolute) || !std::isfinite(ratio)) throwValue("limits must be finite");
  return {absolute, ratio};
}

// --- the module's functions ---

py::array_t<double> readImage(const py::object& pathObject) {
  const std::string path = pathOf(pathObject);
  kestrel::GreyImage image;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::readImage(path, image);
  }
  checkFile(status);
  py::array_t<double> out({static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width)});
  if (!image.values.empty()) std::memcpy(out.mutable_data(), image.values.data(), image.values.size() * sizeof(double));
  return out;
}

py::object detect(const py::object& image, double threshold, bool doubled, int lobe, int octaves, int step,
                  bool upright, bool extended, int indexSize, int threads) {
  checkThreads(threads);
  py::array keep;
  const kestrel::ImageView view = imageView(image, keep);
  const kestrel::DetectorOptions options =
      detectorOptions(threshold, doubled, lobe, octaves, step, upright, extended, indexSize, threads);
  kestrel::Features features;
  std::vector<std::string> diagnostics;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::detect(view, options, features, &diagnostics);
  }
  checkValue(status);
  warn(diagnostics);
  return convert(features);
}

py::object describe(const py::object& image, const py::object& regionTable, bool doubled, bool upright,
                    bool extended, int indexSize, int threads) {
  checkThreads(threads);
  py::array keep;
  const kestrel::ImageView view = imageView(image, keep);
  const DoubleArray table = doubles(regionTable, "regions", 2, kRegionColumns);
  requireFinite(table, "regions");
  std::vector<kestrel::Keypoint> points;
  points.reserve(static_cast<std::size_t>(table.shape(0)));
  for (py::ssize_t k = 0; k < table.shape(0); ++k) {
    points.push_back(kestrel::regionKeypoint(table.at(k, 0), table.at(k, 1), table.at(k, 2), table.at(k, 3),
                                             table.at(k, 4)));
    const kestrel::Keypoint& p = points.back();
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.scale) || !(p.scale > 0)) {
      throwValue("regions: row " + std::to_string(k) + " is not an ellipse with a finite, positive scale");
    }
  }
  kestrel::DetectorOptions options = detectorOptions(4.0, doubled, 3, 4, 2, upright, extended, indexSize, threads);
  kestrel::Features features;
  std::vector<std::string> diagnostics;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::describe(view, points, options, features, &diagnostics);
  }
  checkValue(status);
  warn(diagnostics);
  return convert(features);
}

py::object readPoints(const py::object& pathObject) {
  const std::string path = pathOf(pathObject);
  kestrel::Features features;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::readPointFile(path, features);
  }
  checkFile(status);
  return convert(features);
}

void writePoints(const py::object& pathObject, const py::object& object, bool laplace) {
  const std::string path = pathOf(pathObject);
  const kestrel::Features features = convert(object, "features");
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::writePointFile(path, features, laplace);
  }
  checkFile(status);
}

py::array_t<std::int64_t> match(const py::object& o1, const py::object& o2, const std::string& mode, int threads,
                                const py::object& length) {
  checkThreads(threads);
  const bool mutual = mutualMode(mode);
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const kestrel::MatchOptions options = matchOptions(length, threads);
  kestrel::MatchResult result;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = mutual ? kestrel::matchMutual(f1, f2, result, options) : kestrel::matchOneSided(f1, f2, result, options);
  }
  checkValue(status);
  return pairsArray(result);
}

py::array_t<double> distances(const py::object& o1, const py::object& o2, const py::object& length) {
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const kestrel::MatchOptions options = matchOptions(length);
  std::vector<double> matrix;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::allDistances(f1, f2, matrix, options);
  }
  checkValue(status);
  py::array_t<double> out({static_cast<py::ssize_t>(f1.size()), static_cast<py::ssize_t>(f2.size())});
  if (!matrix.empty()) std::memcpy(out.mutable_data(), matrix.data(), matrix.size() * sizeof(double));
  return out;
}

py::array_t<std::int64_t> matchBoxes(const py::object& o1, const py::object& o2, const py::object& b1,
                                     const py::object& b2, int threads, const py::object& length) {
  checkThreads(threads);
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const Regions boxes1 = regions(b1, "boxes1", kBoxColumns, f1), boxes2 = regions(b2, "boxes2", kBoxColumns, f2);
  const kestrel::MatchOptions options = matchOptions(length, threads);
  kestrel::MatchResult result;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::matchBoxes(f1, f2, boxes1.rows(), boxes2.rows(), result, options);
  }
  checkValue(status);
  return pairsArray(result);
}

py::array_t<std::int64_t> matchStrips(const py::object& o1, const py::object& o2, const py::object& s1,
                                      const py::object& s2, int threads, const py::object& length) {
  checkThreads(threads);
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const Regions strips1 = regions(s1, "strips1", kStripColumns, f1),
                strips2 = regions(s2, "strips2", kStripColumns, f2);
  const kestrel::MatchOptions options = matchOptions(length, threads);
  kestrel::MatchResult result;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = kestrel::matchStrips(f1, f2, strips1.rows(), strips2.rows(), result, options);
  }
  checkValue(status);
  return pairsArray(result);
}

// matchLimits and matchClaims take the same arguments.
using LimitedSearch = kestrel::Status(const kestrel::Features&, const kestrel::Features&, const kestrel::RegionRows&,
                                      const kestrel::RegionRows&, const kestrel::RegionRows&,
                                      const kestrel::RegionRows&, const kestrel::MatchLimits&, kestrel::MatchResult&,
                                      const kestrel::MatchOptions&);
py::object limitedSearch(LimitedSearch* search, bool withRatios, const py::object& o1, const py::object& o2,
                         const py::object& s1, const py::object& s2, const py::object& b1, const py::object& b2,
                         double absolute, double ratio, int threads, const py::object& length) {
  checkThreads(threads);
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const Regions strips1 = regions(s1, "strips1", kStripColumns, f1),
                strips2 = regions(s2, "strips2", kStripColumns, f2);
  const Regions boxes1 = regions(b1, "boxes1", kBoxColumns, f1), boxes2 = regions(b2, "boxes2", kBoxColumns, f2);
  const kestrel::MatchLimits bounds = limits(absolute, ratio);
  const kestrel::MatchOptions options = matchOptions(length, threads);
  kestrel::MatchResult result;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = search(f1, f2, strips1.rows(), strips2.rows(), boxes1.rows(), boxes2.rows(), bounds, result, options);
  }
  checkValue(status);
  if (!withRatios) return pairsArray(result);
  py::array_t<double> ratios(static_cast<py::ssize_t>(result.pairs.size()));
  for (std::size_t k = 0; k < result.pairs.size(); ++k) ratios.mutable_at(static_cast<py::ssize_t>(k)) = result.pairs[k].ratio;
  return py::make_tuple(pairsArray(result), ratios);
}

py::array_t<std::int64_t> matchEpipolar(const py::object& o1, const py::object& o2, const py::object& matrix,
                                        const std::string& mode, int threads, const py::object& length) {
  checkThreads(threads);
  const bool mutual = mutualMode(mode);
  const kestrel::Features f1 = convert(o1, "f1"), f2 = convert(o2, "f2");
  const DoubleArray table = doubles(matrix, "F", 2, 3);
  if (table.shape(0) != 3) throwValue("F must be 3 x 3");
  requireFinite(table, "F");
  double F[kMatrixValues];
  std::memcpy(F, table.data(), sizeof F);
  const kestrel::MatchOptions options = matchOptions(length, threads);
  kestrel::MatchResult result;
  kestrel::Status status;
  {
    py::gil_scoped_release release;
    status = mutual ? kestrel::matchEpipolar(f1, f2, F, result, options)
                    : kestrel::matchEpipolarOneSided(f1, f2, F, result, options);
  }
  checkValue(status);
  return pairsArray(result);
}

}  // namespace

PYBIND11_MODULE(_kestrel, m) {
  m.doc() = "The kestrel library's functions; import them from the package kestrel.";

  m.def("read_image", &readImage, py::arg("path"),
        R"(Read a grey image file (PGM) as an H x W float64 array.

The values are those the programs detect on: sample / maxval (an 8-bit
file with maxval 255 gives byte / 255). Row 0 is the top row.
Raises OSError with the reader's message when the file cannot be read.)");

  m.def("detect", &detect, py::arg("image"), py::kw_only(), py::arg("threshold") = 4.0, py::arg("double") = false,
        py::arg("initial_lobe") = 3, py::arg("octaves") = 4, py::arg("step") = 2, py::arg("upright") = false,
        py::arg("extended") = false, py::arg("index_size") = 4, py::arg("threads") = 0,
        R"(Find interest points in a 2-D grey image and describe them.

image: an H x W array, uint8 (s / 255), uint16 (s / 65535) or any float
dtype (used as it is, as float64); any strides.
threshold: the detector's response threshold (the program's -thres / 10000).
double: work on the image enlarged to twice its size (-d).
initial_lobe, octaves, step: the filter ladder (-ms, -oc, -ss).
upright: no orientation (-u); extended: 8 values per cell (-e);
index_size: cells per side of the descriptor grid (-in).
threads: 0 (one per processor the process may run on) or more; the
result is the same for every count.

Returns kestrel.Features, the points in the order the program writes them
and with the same values. Diagnostics (a scale below 1, a descriptor that
cannot be scaled) come as RuntimeWarning. Raises ValueError for a refused
setting or image.)");

  m.def("describe", &describe, py::arg("image"), py::arg("regions"), py::kw_only(), py::arg("double") = false,
        py::arg("upright") = false, py::arg("extended") = false, py::arg("index_size") = 4, py::arg("threads") = 0,
        R"(Describe given regions of an image: what the program does with -p1.

regions: an N x 5 array of x y a b c per region (the ellipse
a dx^2 + 2 b dx dy + c dy^2 = 1 around (x, y)), each made a point as a
region file's record is (values through single precision, scale from the
ellipse). Other arguments as for detect. Returns kestrel.Features with
strength 0. Raises ValueError for a non-finite or degenerate region.)");

  m.def("read_points", &readPoints, py::arg("path"),
        R"(Read an interest point file (with its laplace column) as kestrel.Features.

Raises OSError with the reader's message for a file that cannot be opened
or is malformed.)");

  m.def("write_points", &writePoints, py::arg("path"), py::arg("features"), py::arg("laplace") = true,
        R"(Write features as an interest point file, the same bytes the program writes.

laplace: write the laplace column (the program's default). The file is
replaced only once it is complete. Raises OSError when it cannot be written.)");

  m.def("match", &match, py::arg("f1"), py::arg("f2"), py::kw_only(), py::arg("mode") = "mutual",
        py::arg("threads") = 0, py::arg("length") = py::none(),
        R"(Pair the points of two feature sets by their descriptors.

mode: "mutual" (each other's nearest, both passing the ratio test; the
matcher's -s) or "oneway" (each image-1 point's nearest when its distance is
below 0.7 x the second-nearest; the matcher's default).
length: descriptor values compared (None: both sets' length, which must be
equal). A matcher program compares as many as the last point file it read
has, so a region file read after the point files makes it 4 (boxes) or 8
(strips): pass that length to reproduce such a run.
threads: 0 (one per processor) or more; the same pairs for every count.

Returns an M x 2 int64 array of (index in f1, index in f2), in the order
the matcher reports them.)");

  m.def("distances", &distances, py::arg("f1"), py::arg("f2"), py::kw_only(), py::arg("length") = py::none(),
        R"(Every pair's distance as an N1 x N2 float64 array: the squared Euclidean
distance of the descriptors, whatever the laplace (the values -d lists).)");

  m.def("match_boxes", &matchBoxes, py::arg("f1"), py::arg("f2"), py::arg("boxes1"), py::arg("boxes2"),
        py::kw_only(), py::arg("threads") = 0, py::arg("length") = py::none(),
        R"(Mutual matching among the pairs the boxes admit (boxsearch -s).

boxes1: N1 x 4 (xmin xmax ymin ymax) per image-1 point, where its partner
may lie in image 2; boxes2 likewise, N2 x 4. A pair is admitted when either
point lies in the other's box (bounds inclusive). Returns M x 2 pairs.)");

  m.def("match_strips", &matchStrips, py::arg("f1"), py::arg("f2"), py::arg("strips1"), py::arg("strips2"),
        py::kw_only(), py::arg("threads") = 0, py::arg("length") = py::none(),
        R"(Mutual matching among the pairs the strips admit (stripsearch -s).

strips: N x 8 per point, dirX dirY normalX normalY originX originY length
halfWidth, in the other image's pixels. Returns M x 2 pairs.)");

  auto limitsSearch = [](const py::object& o1, const py::object& o2, const py::object& s1, const py::object& s2,
                         const py::object& b1, const py::object& b2, double absolute, double ratio, int threads,
                         const py::object& length) {
    return limitedSearch(
        &kestrel::matchLimits, false, o1, o2, s1, s2,
        b1, b2, absolute, ratio, threads, length);
  };
  m.def("match_limits", limitsSearch, py::arg("f1"), py::arg("f2"), py::arg("strips1"), py::arg("strips2"),
        py::arg("boxes1"), py::arg("boxes2"), py::kw_only(), py::arg("absolute") = 0.3, py::arg("ratio") = 0.7,
        py::arg("threads") = 0, py::arg("length") = py::none(),
        R"(Mutual matching among pairs admitted by the boxes and then the strips,
dropping a nearest candidate above `absolute` or above `ratio` x the
second-nearest (stripsearch-limits -s, its -abs and -ratio). Returns M x 2
pairs.)");

  auto claimsSearch = [](const py::object& o1, const py::object& o2, const py::object& s1, const py::object& s2,
                         const py::object& b1, const py::object& b2, double absolute, double ratio, int threads,
                         const py::object& length, bool withRatios) {
    return limitedSearch(
        &kestrel::matchClaims, withRatios, o1, o2, s1,
        s2, b1, b2, absolute, ratio, threads, length);
  };
  m.def("match_claims", claimsSearch, py::arg("f1"), py::arg("f2"), py::arg("strips1"), py::arg("strips2"),
        py::arg("boxes1"), py::arg("boxes2"), py::kw_only(), py::arg("absolute") = 0.3, py::arg("ratio") = 0.7,
        py::arg("threads") = 0, py::arg("length") = py::none(), py::arg("ratios") = false,
        R"(As match_limits, then resolved by claims (coversearch -s): pairs of
image-2 claims first in image-1 order, then the image-1 claims that still
stand in image-2 order. Returns M x 2 pairs, or (pairs, ratios) with
ratios=True: each claim's second-nearest / nearest distance.)");

  m.def("match_epipolar", &matchEpipolar, py::arg("f1"), py::arg("f2"), py::arg("F"), py::kw_only(),
        py::arg("mode") = "mutual", py::arg("threads") = 0, py::arg("length") = py::none(),
        R"(Matching among pairs whose image-2 point lies within 0.5 of the epipolar
line F (x1, y1, 1) of its image-1 point (epipolarsearch; an all-zero F
admits every pair). F: 3 x 3, finite. mode "mutual" (-s: each side keeps
its nearest when at most 0.8 x the second-nearest) or "oneway" (the 0.7
test). Returns M x 2 pairs.)");
}
