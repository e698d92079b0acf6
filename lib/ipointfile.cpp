// ipointfile.cpp: the interest point file writer and its two readers.
#include "ipointfile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "numtext.h"
#include "outfile.h"
#include "textout.h"
#include "threads.h"

using kestrel::Ipoint;
using kestrel::kTextChunk;
using kestrel::StreamSink;
using kestrel::TextSink;
using kestrel::writesLikeNumtext;


namespace {

constexpr double kRegionRadiusFactor = 2.5;   // region radius = 2.5 x scale
constexpr char kOpenPrefix[] = "ERROR in loadIpoints(): ";

// Numbers a source of unknown size is first given room for.
constexpr std::size_t kUnknownRoom = std::size_t(1) << 16;

// The most numbers a text of the given characters can hold: each takes one
// character and is parted from the next by one.
std::size_t numbersIn(std::size_t characters) { return characters / 2 + 1; }

// What one attempt to extract a number found.
enum class Read { Value, End, NoNumber };

// Every number of the file passes through next(): white space is skipped
// first, so that the end of the file is told apart from a word that is no
// number; then the value is extracted like operator>> does. Two sources
// give the numbers: a stream, by operator>> itself, and text in memory, by
// the scanners of numtext.h, which take and convert exactly what the stream
// takes and converts in the classic locale.
class StreamNumbers {
public:
  explicit StreamNumbers(std::istream& in) : _in(in) {}

  // A stream does not tell how much it holds: room for a start, to grow from.
  std::size_t room() const { return kUnknownRoom; }

  // Numbers in bulk: none here, next() takes them all.
  template <class Real>
  std::size_t reals(Real*, std::size_t) {
    return 0;
  }

  template <class T>
  Read next(T& value) {
    _in >> std::ws;
    if (_in.eof()) return Read::End;
    _in >> value;
    return _in.fail() ? Read::NoNumber : Read::Value;
  }

private:
  std::istream& _in;
};


// The text comes whole, or from a stream a chunk at a time; a number that
// reaches the end of a chunk is scanned again once the next chunk is there.
class TextNumbers {
public:
  explicit TextNumbers(std::string_view text)
      : _room(numbersIn(text.size())), _next(text.data()), _last(text.data() + text.size()) {}
  // characters: the stream's size when known, else 0.
  TextNumbers(std::istream& in, std::size_t characters)
      : _in(&in),
        _buffer(new char[kTextChunk]),
        _capacity(kTextChunk),
        _room(characters > 0 ? numbersIn(characters) : kUnknownRoom),
        _next(_buffer.get()),
        _last(_next) {}

  // How many numbers the source may hold, from its size when known.
  std::size_t room() const { return _room; }

  // Up to count reals in bulk, as next() would give them; stops where
  // next() has to decide (no number, or the end of the text in memory).
  template <class Real>
  std::size_t reals(Real* out, std::size_t count) {
    return kestrel::scanNumbers(_next, _last, out, count);
  }

  template <class T>
  Read next(T& value) {
    _next = kestrel::skipSpace(_next, _last);
    while (_next == _last) {
      if (!more()) return Read::End;
      refill();
      _next = kestrel::skipSpace(_next, _last);
    }
    for (;;) {
      const kestrel::Scanned scanned = kestrel::scanNumber(_next, _last, value);
      if (scanned.next == _last && more()) {
        refill();
        continue;
      }
      _next = scanned.next;
      return scanned.number ? Read::Value : Read::NoNumber;
    }
  }

private:
  // Whether the stream may hold more characters.
  bool more() const { return _in && _in->good(); }

  // Keeps [_next, _last) at the front of the buffer (twice as large when it
  // fills more than half of it) and appends what the stream gives.
  void refill() {
    const std::size_t kept = static_cast<std::size_t>(_last - _next);
    if (2 * kept > _capacity) {
      std::unique_ptr<char[]> larger(new char[2 * _capacity]);
      std::copy(_next, _last, larger.get());
      _buffer = std::move(larger);
      _capacity *= 2;
    } else {
      std::copy(_next, _last, _buffer.get());
    }
    _in->read(_buffer.get() + kept, static_cast<std::streamsize>(_capacity - kept));
    _next = _buffer.get();
    _last = _next + kept + static_cast<std::size_t>(_in->gcount());
  }

  std::istream* _in = nullptr;
  std::unique_ptr<char[]> _buffer;
  std::size_t _capacity = 0;
  std::size_t _room;
  const char* _next;
  const char* _last;
};

template <class Numbers, class T>
bool headerValue(Numbers& in, int position, T& value, std::string& error) {
  switch (in.next(value)) {
    case Read::Value: return true;
    case Read::End: error = "ends before its header is complete"; return false;
    case Read::NoNumber: break;
  }
  error = "has no readable number at header value " + std::to_string(position);
  return false;
}

constexpr std::size_t kRegionValues = 5;   // x, y and the region's a, b, c, each record's first values

// The layout of one record after its five region values.
struct RecordLayout {
  bool laplace = false;               // an int laplacian column follows
  unsigned long descriptorValues = 0;  // then this many reals
  bool region = false;                // the region must describe a usable circle for the detector
};

// The descriptor values of a file, record after record, in one block that
// becomes the records' shared descriptor storage (ipoint.h). The block
// starts with the room the file can need and doubles when full. Its values
// are written in order before any is read (records get them only once all
// were read), so it comes unfilled.
class DescriptorValues {
public:
  explicit DescriptorValues(std::size_t room)
      : _capacity(std::max<std::size_t>(room, 1)),
        _block(kestrel::newDescriptorBlock(_capacity, kestrel::Fill::Unfilled)) {}

  void push(double value) {
    if (_size == _capacity) grow();
    _block[_size++] = value;
  }

  // Up to count values from the source's bulk scanner, as far as the block
  // has room for them; returns how many it took.
  template <class Numbers>
  std::size_t take(Numbers& in, std::size_t count) {
    const std::size_t taken = in.reals(_block.get() + _size, std::min(count, _capacity - _size));
    _size += taken;
    return taken;
  }

  // Record k gets values [k x length, (k + 1) x length).
  void attach(std::vector<Ipoint>& records, std::size_t length) const {
    for (std::size_t k = 0; k < records.size(); ++k)
      records[k].ivec = std::shared_ptr<double[]>(_block, _block.get() + k * length);
  }

private:
  void grow() {
    std::shared_ptr<double[]> larger = kestrel::newDescriptorBlock(2 * _capacity, kestrel::Fill::Unfilled);
    std::copy(_block.get(), _block.get() + _size, larger.get());
    _block = std::move(larger);
    _capacity *= 2;
  }

  std::size_t _capacity;
  std::size_t _size = 0;
  std::shared_ptr<double[]> _block;
};

// The regions (a b; b c) of a file's records, kept while the records are
// read, so that their scales are found together once all were read: four
// at a time in the lanes of SSE registers, each lane the same operations,
// rounded alike, as regionScale's (without the records' long chains of
// roots and divisions among the reading). A lane whose scale is NaN is
// found again by regionScale itself, so that even its bits are the same.
class RegionShapes {
public:
  explicit RegionShapes(std::size_t room) {
    _a.reserve(room);
    _b.reserve(room);
    _c.reserve(room);
  }
  void push(float a, float b, float c) {
    _a.push_back(a);
    _b.push_back(b);
    _c.push_back(c);
  }
  // records[k].scale for every region k.
  void setScales(std::vector<Ipoint>& records) const {
    const std::size_t n = _a.size();
    std::size_t k = 0;
#if defined(__SSE2__)
    alignas(16) double scales[4];
    for (; k + 4 <= n; k += 4) {
      fourScales(_a.data() + k, _b.data() + k, _c.data() + k, scales);
      for (std::size_t j = 0; j < 4; ++j)
        records[k + j].scale =
            std::isnan(scales[j]) ? regionScale(_a[k + j], _b[k + j], _c[k + j]) : scales[j];
    }
#endif
    for (; k < n; ++k) records[k].scale = regionScale(_a[k], _b[k], _c[k]);
  }

private:
#if defined(__SSE2__)
  // float sqrt through double, as regionScale takes it: two lanes at a time.
  static __m128 sqrtThroughDouble(__m128 v) {
    const __m128d low = _mm_sqrt_pd(_mm_cvtps_pd(v));
    const __m128d high = _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  }
  static void fourScales(const float* a, const float* b, const float* c, double* scales) {
    const __m128 va = _mm_loadu_ps(a), vb = _mm_loadu_ps(b), vc = _mm_loadu_ps(c);
    const __m128 difference = _mm_sub_ps(va, vc);
    const __m128 sum =
        _mm_add_ps(_mm_mul_ps(difference, difference), _mm_mul_ps(_mm_set1_ps(4.0f), _mm_mul_ps(vb, vb)));
    const __m128 t = sqrtThroughDouble(sum);
    const __m128 trace = _mm_add_ps(va, vc);
    const __m128 lambda1 = _mm_mul_ps(_mm_add_ps(trace, t), _mm_set1_ps(0.5f));
    const __m128 lambda2 = _mm_mul_ps(_mm_sub_ps(trace, t), _mm_set1_ps(0.5f));
    const __m128 r1 = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(lambda1));
    const __m128 r2 = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(lambda2));
    const __m128 s = _mm_sqrt_ps(_mm_mul_ps(r1, r2));
    const __m128d factor = _mm_set1_pd(kRegionRadiusFactor);
    _mm_store_pd(scales, _mm_div_pd(_mm_cvtps_pd(s), factor));
    _mm_store_pd(scales + 2, _mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(s, s)), factor));
  }
#endif
  std::vector<float> _a, _b, _c;
};

// Reads count records of the given layout into a fresh vector that grows
// with what the source holds; hands it over only when all were read.
template <class Numbers>
bool readRecords(Numbers& in, unsigned long count, const RecordLayout& layout, std::vector<Ipoint>& ipts,
                 std::string& error) {
  // Room for what the header announces, as far as the source can hold it.
  const std::size_t room = in.room();
  const std::size_t recordValues = kRegionValues + (layout.laplace ? 1 : 0) + layout.descriptorValues;
  std::vector<Ipoint> records;
  records.reserve(std::min<std::size_t>(count, room / recordValues + 1));
  std::unique_ptr<DescriptorValues> values;
  if (layout.descriptorValues > 0)
    values = std::make_unique<DescriptorValues>(std::min<std::size_t>(count * layout.descriptorValues, room));
  // A region file's scales are checked record by record; a point file's
  // are found together at the end.
  std::unique_ptr<RegionShapes> shapes;
  if (!layout.region) shapes = std::make_unique<RegionShapes>(records.capacity());
  for (unsigned long k = 1; k <= count; ++k) {
    unsigned long position = 0;   // 1-based index of the value being read
    Read result = Read::Value;
    auto failed = [&](Read r) {
      if (r == Read::End && position == 1)
        error = "announces " + std::to_string(count) + " points but holds " + std::to_string(k - 1);
      else if (r == Read::End)
        error = "ends inside point " + std::to_string(k);
      else
        error = "has no readable number at value " + std::to_string(position) + " of point " + std::to_string(k);
      return false;
    };

    float region[kRegionValues] = {};
    std::size_t j = in.reals(region, kRegionValues);
    position += j;
    for (; j < kRegionValues; ++j) {
      ++position;
      if ((result = in.next(region[j])) != Read::Value) return failed(result);
    }
    Ipoint point;
    point.x = region[0];
    point.y = region[1];
    if (shapes) shapes->push(region[2], region[3], region[4]);
    else point.scale = regionScale(region[2], region[3], region[4]);
    if (layout.region) {
      if (!(std::isfinite(point.scale) && point.scale > 0.0)) {
        error = "has a region that is no ellipse at point " + std::to_string(k);
        return false;
      }
      if (std::fabs(point.x) > kRegionLimit || std::fabs(point.y) > kRegionLimit || point.scale > kRegionLimit) {
        std::ostringstream limit;
        limit << kRegionLimit;
        error = "has a region beyond " + limit.str() + " pixels at point " + std::to_string(k);
        return false;
      }
    }
    if (layout.laplace) {
      ++position;
      if ((result = in.next(point.laplace)) != Read::Value) return failed(result);
    }
    if (layout.descriptorValues > 0) {
      unsigned long j = values->take(in, layout.descriptorValues);
      position += j;
      for (; j < layout.descriptorValues; ++j) {
        double v = 0.0;
        ++position;
        if ((result = in.next(v)) != Read::Value) return failed(result);
        values->push(v);
      }
    }
    records.push_back(std::move(point));
  }
  // Descriptors are attached, and scales found, once every value was read.
  if (values) values->attach(records, layout.descriptorValues);
  if (shapes) shapes->setScales(records);
  ipts.swap(records);
  return true;
}

// The index (from 0) of the first point that lacks a descriptor it should
// have, or -1.
long missingDescriptor(const std::vector<Ipoint>& ipts, int vectorLength) {
  if (vectorLength <= 0) return -1;
  for (std::size_t i = 0; i < ipts.size(); ++i)
    if (!ipts[i].ivec) return static_cast<long>(i);
  return -1;
}

// A directory opens like a file but has nothing to read: it counts as a
// file that cannot be opened.
bool opened(const std::ifstream& in, const std::string& filename) {
  std::error_code ignored;
  return in && !std::filesystem::is_directory(filename, ignored);
}

// The size of a regular file, else 0 (unknown).
std::size_t fileSize(const std::string& filename) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(filename, failed);
  return failed ? 0 : static_cast<std::size_t>(size);
}

std::string openFailure(const std::string& filename) {
  return std::string(kOpenPrefix) + "Couldn't open file '" + filename + "'!";
}

std::string readFailure(const std::string& filename, const std::string& reason) {
  return std::string(kOpenPrefix) + "file '" + filename + "' " + reason;
}

template <class Numbers>
bool readRegionFile(Numbers& in, std::vector<Ipoint>& ipts, std::string& error) {
  double unused = 0.0;
  unsigned int count = 0;
  if (!headerValue(in, 1, unused, error) || !headerValue(in, 2, count, error)) return false;
  RecordLayout layout;
  layout.region = true;
  return readRecords(in, count, layout, ipts, error);
}

template <class Numbers>
bool readPointFile(Numbers& in, std::vector<Ipoint>& ipts, unsigned int& length, std::string& error) {
  unsigned int columns = 0;
  unsigned int count = 0;
  if (!headerValue(in, 1, columns, error) || !headerValue(in, 2, count, error)) return false;
  if (columns == 0) {
    error = "gives 0 values per point; it needs at least 1";
    return false;
  }
  RecordLayout layout;
  layout.laplace = true;
  layout.descriptorValues = columns - 1;
  if (!readRecords(in, count, layout, ipts, error)) return false;
  length = columns;
  return true;
}

// A stream reads numbers as the scanners of numtext.h do when its locale is
// the classic one.
bool readsLikeNumtext(const std::istream& in) { return in.getloc() == std::locale::classic(); }

// --- writing ---

template <class Sink>
void layOutHeader(Sink& sink, const std::vector<Ipoint>& ipts, int vectorLength, bool laplace) {
  const long long columns = laplace ? static_cast<long long>(vectorLength) + 1 : vectorLength;
  sink.number(columns);
  sink.put('\n');
  sink.number(static_cast<unsigned long long>(ipts.size()));
  sink.put('\n');
}

// Records [begin, end).
template <class Sink>
void layOutRecords(Sink& sink, const std::vector<Ipoint>& ipts, std::size_t begin, std::size_t end, int vectorLength,
                   bool laplace) {
  for (std::size_t k = begin; k < end; ++k) {
    const Ipoint& p = ipts[k];
    const double s = kRegionRadiusFactor * p.scale;
    const double s2 = s * s;
    const double a = 1.0 / s2;
    for (double v : {p.x, p.y, a, 0.0}) {
      sink.number(v);
      sink.put(' ');
    }
    sink.number(a);
    if (laplace) {
      sink.put(' ');
      sink.number(static_cast<long long>(p.laplace));
    }
    if (vectorLength > 0) sink.spacedNumbers(p.ivec.get(), static_cast<std::size_t>(vectorLength));
    sink.put('\n');
  }
}

template <class Sink>
void layOut(Sink& sink, const std::vector<Ipoint>& ipts, int vectorLength, bool laplace) {
  layOutHeader(sink, ipts, vectorLength, laplace);
  layOutRecords(sink, ipts, 0, ipts.size(), vectorLength, laplace);
}

// Values per chunk of records formatted by one thread (a chunk holds at
// least one record), and chunks formatted per thread before they are
// written (which bounds the text held in memory).
constexpr std::size_t kChunkValues = std::size_t(1) << 16;
constexpr std::size_t kRecordChunksPerRound = 2;

// The records' text on several threads: rounds of chunks of consecutive
// records, each formatted into its own buffer, the buffers written in order.
void layOutInParallel(std::ostream& out, const std::vector<Ipoint>& ipts, int vectorLength, bool laplace,
                      int threads) {
  {
    TextSink header(out);
    layOutHeader(header, ipts, vectorLength, laplace);
    header.flush();
  }
  const std::size_t perRecord = static_cast<std::size_t>(std::max(vectorLength, 0)) + kRegionValues + 1;
  const std::size_t chunk = std::max<std::size_t>(kChunkValues / perRecord, 1);
  const std::size_t slots = static_cast<std::size_t>(threads) * kRecordChunksPerRound;
  std::vector<std::vector<char>> buffers(slots);
  std::vector<std::size_t> sizes(slots);
  for (std::size_t first = 0; first < ipts.size(); first += slots * chunk) {
    const std::size_t last = std::min(ipts.size(), first + slots * chunk);
    const auto used = static_cast<std::ptrdiff_t>((last - first + chunk - 1) / chunk);
    kestrel::RegionFailure failure;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (used > 1)
    for (std::ptrdiff_t c = 0; c < used; ++c) {
      failure.guard([&] {
        const auto slot = static_cast<std::size_t>(c);
        kestrel::BufferSink sink(buffers[slot]);
        const std::size_t begin = first + slot * chunk;
        layOutRecords(sink, ipts, begin, std::min(last, begin + chunk), vectorLength, laplace);
        sizes[slot] = sink.size();
      });
    }
    failure.rethrow();
    for (std::ptrdiff_t c = 0; c < used; ++c)
      out.write(buffers[static_cast<std::size_t>(c)].data(), static_cast<std::streamsize>(sizes[static_cast<std::size_t>(c)]));
  }
}

}  // namespace

double regionScale(float a, float b, float c) {
  const float difference = a - c;
  const float sum = (difference * difference) + (4.0f * (b * b));
  const float t = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  const float lambda1 = ((a + c) + t) * 0.5f;
  const float lambda2 = ((a + c) - t) * 0.5f;
  const float r1 = 1.0f / std::sqrt(lambda1);
  const float r2 = 1.0f / std::sqrt(lambda2);
  const float s = std::sqrt(r1 * r2);
  return static_cast<double>(s) / kRegionRadiusFactor;
}

bool writeIpoints(std::ostream& out, const std::vector<Ipoint>& ipts, int vectorLength, bool laplace,
                  std::string& error, int threads) {
  const long missing = missingDescriptor(ipts, vectorLength);
  if (missing >= 0) {
    error = "point " + std::to_string(missing + 1) + " has no descriptor";
    return false;
  }
  if (!writesLikeNumtext(out)) {
    StreamSink sink(out);
    layOut(sink, ipts, vectorLength, laplace);
    return true;
  }
  if (threads > 1) {
    layOutInParallel(out, ipts, vectorLength, laplace, threads);
    return true;
  }
  TextSink sink(out);
  layOut(sink, ipts, vectorLength, laplace);
  sink.flush();
  return true;
}

bool storeIpoints(const std::string& filename, const std::vector<Ipoint>& ipts, int vectorLength, bool laplace,
                  std::string& error, int threads) {
  // Checked before the file is opened, so that a refused write leaves an
  // existing file as it was.
  const long missing = missingDescriptor(ipts, vectorLength);
  if (missing >= 0) {
    error = "ERROR in saveIpoints(): point " + std::to_string(missing + 1) + " has no descriptor";
    return false;
  }
  kestrel::OutputFile file(filename);
  if (!file.isOpen()) {
    error = openFailure(filename);
    return false;
  }
  writeIpoints(file.stream(), ipts, vectorLength, laplace, error, threads);
  if (!file.close()) {
    error = "ERROR in saveIpoints(): Couldn't write file '" + filename + "'!";
    return false;
  }
  return true;
}

bool readRegions(std::istream& in, std::vector<Ipoint>& ipts, std::string& error) {
  StreamNumbers numbers(in);
  return readRegionFile(numbers, ipts, error);
}

bool readRegions(std::string_view text, std::vector<Ipoint>& ipts, std::string& error) {
  TextNumbers numbers(text);
  return readRegionFile(numbers, ipts, error);
}

bool readIpoints(std::istream& in, std::vector<Ipoint>& ipts, unsigned int& length, std::string& error) {
  StreamNumbers numbers(in);
  return readPointFile(numbers, ipts, length, error);
}

bool readIpoints(std::string_view text, std::vector<Ipoint>& ipts, unsigned int& length, std::string& error) {
  TextNumbers numbers(text);
  return readPointFile(numbers, ipts, length, error);
}

bool loadRegionFile(const std::string& filename, std::vector<Ipoint>& ipts, std::string& error) {
  std::ifstream in(filename);
  if (!opened(in, filename)) {
    error = openFailure(filename);
    return false;
  }
  bool read = false;
  if (readsLikeNumtext(in)) {
    TextNumbers numbers(in, fileSize(filename));
    read = readRegionFile(numbers, ipts, error);
  } else {
    read = readRegions(in, ipts, error);
  }
  if (!read) error = readFailure(filename, error);
  return read;
}

bool loadPointFile(const std::string& filename, std::vector<Ipoint>& ipts, unsigned int& length, std::string& error) {
  std::ifstream in(filename);
  if (!opened(in, filename)) {
    error = openFailure(filename);
    return false;
  }
  unsigned int columns = 0;
  bool read = false;
  if (readsLikeNumtext(in)) {
    TextNumbers numbers(in, fileSize(filename));
    read = readPointFile(numbers, ipts, columns, error);
  } else {
    read = readIpoints(in, ipts, columns, error);
  }
  if (!read) {
    error = readFailure(filename, error);
    return false;
  }
  length = columns;
  return true;
}
