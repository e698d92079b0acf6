// scene.cpp: writes a textured synthetic grey scene as an 8-bit P5 PGM file.
//
//   scene OUT.pgm WIDTH HEIGHT [--seed N] [--angle DEG] [--scale S]
//
// The scene is a mid-grey background (0.5) plus Gaussian blobs, bright and
// dark, of six sizes (sigma 1.5, 3, 6, 12, 24 and 48 pixels). The blobs are a
// fixed function of the seed and of their place on the plane: the plane is cut
// into square tiles per size, and each tile draws its blobs from a generator
// seeded by (seed, size, tile). So every part of the plane always holds the
// same blobs, whatever the image size or view.
//
// With --angle and --scale the same blobs are rendered under a similarity
// about the image centre C = ((WIDTH - 1) / 2, (HEIGHT - 1) / 2): a point q of
// the plain scene appears at
//   p = C + S * R(DEG) * (q - C),   R(a) = [[cos a, sin a], [-sin a, cos a]],
// that is turned by DEG degrees counterclockwise as seen (rows grow downward)
// and scaled by S (0.25 to 8). Each blob is rendered analytically at its mapped centre
// with sigma x S, so two views of one seed are related exactly by that map
// (up to the rounding of grey values to bytes). Pixel (x, y) is sampled at
// its integer coordinates; values are clamped to [0, 1] and rounded to bytes.
//
// Failures end with a one-line message on standard error and status 1.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kBackground = 0.5;
constexpr double kBaseSigma = 1.5;            // sigma of the finest blobs, pixels
constexpr int kSizes = 6;                     // blob sizes, each twice the one before
constexpr double kDensity = 0.025;            // blobs per sigma^2 of plane, per size
constexpr double kMinAmplitude = 0.1;
constexpr double kMaxAmplitude = 0.3;
constexpr double kSupport = 4.0;              // blobs are drawn out to 4 sigma
constexpr double kTileSigmas = 20.0;          // tile side in sigmas of its size
constexpr long kMaxSide = 65535;
constexpr long long kMaxPixels = 1LL << 28;   // 256 megapixels
constexpr double kPi = 3.14159265358979323846;
constexpr double kMinScale = 0.25;            // below it the finest blobs would be too many
constexpr double kMaxScale = 8.0;

const char kUsage[] = "usage: scene OUT.pgm WIDTH HEIGHT [--seed N] [--angle DEG] [--scale S]";

// splitmix64: a small, portable generator, so that a seed gives the same
// scene with every compiler and library.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }   // [0, 1)
};

std::uint64_t tileSeed(std::uint64_t seed, int size, long long tx, long long ty) {
  Random r{seed};
  r.state ^= r.next() + static_cast<std::uint64_t>(size);
  r.state ^= r.next() + static_cast<std::uint64_t>(tx);
  r.state ^= r.next() + static_cast<std::uint64_t>(ty);
  return r.next();
}

struct View {
  double cx, cy;       // the centre C
  double cosine, sine;
  double scale;
  // Where a point of the plain scene appears.
  void map(double qx, double qy, double& px, double& py) const {
    const double dx = qx - cx;
    const double dy = qy - cy;
    px = cx + scale * (cosine * dx + sine * dy);
    py = cy + scale * (-sine * dx + cosine * dy);
  }
  // Which point of the plain scene appears at p.
  void unmap(double px, double py, double& qx, double& qy) const {
    const double dx = (px - cx) / scale;
    const double dy = (py - cy) / scale;
    qx = cx + (cosine * dx - sine * dy);
    qy = cy + (sine * dx + cosine * dy);
  }
};

// Adds one blob, already mapped into the image, to the raster.
void addBlob(std::vector<float>& raster, long width, long height, double px, double py, double sigma,
             double amplitude, std::vector<double>& gx, std::vector<double>& gy) {
  const double reach = kSupport * sigma;
  const long x0 = std::max(0L, static_cast<long>(std::ceil(px - reach)));
  const long x1 = std::min(width - 1, static_cast<long>(std::floor(px + reach)));
  const long y0 = std::max(0L, static_cast<long>(std::ceil(py - reach)));
  const long y1 = std::min(height - 1, static_cast<long>(std::floor(py + reach)));
  if (x0 > x1 || y0 > y1) return;
  const double k = -0.5 / (sigma * sigma);
  gx.resize(static_cast<size_t>(x1 - x0 + 1));
  gy.resize(static_cast<size_t>(y1 - y0 + 1));
  for (long x = x0; x <= x1; ++x) gx[x - x0] = std::exp(k * (x - px) * (x - px));
  for (long y = y0; y <= y1; ++y) gy[y - y0] = amplitude * std::exp(k * (y - py) * (y - py));
  for (long y = y0; y <= y1; ++y) {
    float* row = raster.data() + y * width;
    const double a = gy[y - y0];
    for (long x = x0; x <= x1; ++x) row[x] += static_cast<float>(a * gx[x - x0]);
  }
}

void render(std::vector<float>& raster, long width, long height, std::uint64_t seed, const View& view) {
  // The part of the plain scene that the image shows.
  double qxMin = 1e300, qxMax = -1e300, qyMin = 1e300, qyMax = -1e300;
  const double corners[4][2] = {{0, 0}, {double(width - 1), 0}, {0, double(height - 1)},
                                {double(width - 1), double(height - 1)}};
  for (const auto& c : corners) {
    double qx, qy;
    view.unmap(c[0], c[1], qx, qy);
    qxMin = std::min(qxMin, qx);
    qxMax = std::max(qxMax, qx);
    qyMin = std::min(qyMin, qy);
    qyMax = std::max(qyMax, qy);
  }
  std::vector<double> gx, gy;
  for (int size = 0; size < kSizes; ++size) {
    const double sigma = kBaseSigma * std::ldexp(1.0, size);
    const double tile = kTileSigmas * sigma;
    const int perTile = static_cast<int>(std::lround(kDensity * kTileSigmas * kTileSigmas));
    const double margin = kSupport * sigma;   // blobs just outside still reach in
    const long long tx0 = static_cast<long long>(std::floor((qxMin - margin) / tile));
    const long long tx1 = static_cast<long long>(std::floor((qxMax + margin) / tile));
    const long long ty0 = static_cast<long long>(std::floor((qyMin - margin) / tile));
    const long long ty1 = static_cast<long long>(std::floor((qyMax + margin) / tile));
    for (long long ty = ty0; ty <= ty1; ++ty)
      for (long long tx = tx0; tx <= tx1; ++tx) {
        Random r{tileSeed(seed, size, tx, ty)};
        for (int b = 0; b < perTile; ++b) {
          const double qx = (static_cast<double>(tx) + r.uniform()) * tile;
          const double qy = (static_cast<double>(ty) + r.uniform()) * tile;
          const double magnitude = kMinAmplitude + (kMaxAmplitude - kMinAmplitude) * r.uniform();
          const double amplitude = r.uniform() < 0.5 ? -magnitude : magnitude;
          double px, py;
          view.map(qx, qy, px, py);
          addBlob(raster, width, height, px, py, sigma * view.scale, amplitude, gx, gy);
        }
      }
  }
}

bool parseLong(const char* word, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(word, &end, 10);
  return errno == 0 && end != word && *end == '\0';
}

bool parseDouble(const char* word, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(word, &end);
  return errno == 0 && end != word && *end == '\0' && std::isfinite(value);
}

int fail(const std::string& message) {
  std::cerr << "scene: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail(kUsage);
  const std::string output = argv[1];
  long width = 0, height = 0;
  if (!parseLong(argv[2], width) || !parseLong(argv[3], height) || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide)
    return fail("WIDTH and HEIGHT must be whole numbers from 1 to 65535");
  if (static_cast<long long>(width) * height > kMaxPixels) return fail("at most 268435456 pixels");

  long seed = 1;
  double angle = 0.0;
  double scale = 1.0;
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return fail(option + " needs a value; " + kUsage);
    const char* value = argv[++i];
    if (option == "--seed") {
      if (!parseLong(value, seed)) return fail("--seed must be a whole number");
    } else if (option == "--angle") {
      if (!parseDouble(value, angle)) return fail("--angle must be a number of degrees");
    } else if (option == "--scale") {
      if (!parseDouble(value, scale) || !(scale >= kMinScale && scale <= kMaxScale))
        return fail("--scale must be a number from 0.25 to 8");
    } else {
      return fail("unknown option " + option + "; " + kUsage);
    }
  }

  const double radians = angle * (kPi / 180.0);
  const View view{(width - 1) * 0.5, (height - 1) * 0.5, std::cos(radians), std::sin(radians), scale};
  std::vector<float> raster(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
  render(raster, width, height, static_cast<std::uint64_t>(seed), view);

  std::vector<char> bytes(raster.size());
  for (size_t k = 0; k < raster.size(); ++k) {
    const double v = std::min(1.0, std::max(0.0, kBackground + raster[k]));
    bytes[k] = static_cast<char>(static_cast<unsigned char>(v * 255.0 + 0.5));
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return fail("could not open " + output);
  out << "P5\n" << width << " " << height << " 255\n";
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail("could not write " + output);
  return 0;
}
