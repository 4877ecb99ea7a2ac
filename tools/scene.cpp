/*
 * Turns a camera or an unrolled surface into pixels by casting rays from a common centre and
 * asking one function, shade(), for the colour in each ray's direction. The camera paths build a
 * ray from the image position and the axes of basis(); the surface path goes from column and row
 * to azimuth and elevation instead. shade() looks the grid lines up in tables that are built on
 * first use from the public line lists, and falls back to procedural noise between the lines. Rows
 * are handed to threads through an atomic counter, and the shared tables are only read by then.
 * The command-line parser at the end fills the same camera description and applies the same
 * check() as the renderer.
 */
#include "scene.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lentavo/numeric.hpp"

namespace lentavo::scene {
namespace {

// Radians per degree: multiply to enter the trigonometric functions, divide to turn their results
// back into degrees.
constexpr double kDeg = kPi / 180.0;
constexpr double kThin = 0.12;  // degrees: about 2 px at 1200 px over 65 degrees
constexpr double kThick = 2.0 * kThin;

struct Vec {
  double x, y, z;  // x towards azimuth 90, y up, z towards azimuth 0
};

double dot(const Vec& a, const Vec& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// Returns a unit vector, so shade() can take it without normalising: azimuth 0, elevation 0 gives
// (0, 0, 1), and azimuth 90 gives (1, 0, 0).
Vec direction(double azimuth_deg, double elevation_deg) {
  const double a = azimuth_deg * kDeg;
  const double e = elevation_deg * kDeg;
  return {std::cos(e) * std::sin(a), std::sin(e), std::cos(e) * std::cos(a)};
}

// The camera's right, down and forward axes in world coordinates.
struct Basis {
  Vec r, d, f;
};

// Builds the axes from yaw and inclination first, then applies roll within the image plane. With
// all three angles 0, right is (1, 0, 0), down (0, -1, 0) and forward (0, 0, 1).
Basis basis(const Camera& cam) {
  const double a = cam.yaw * kDeg;
  const double p = cam.inclination * kDeg;
  const double q = cam.roll * kDeg;
  const double sa = std::sin(a), ca = std::cos(a);
  const double sp = std::sin(p), cp = std::cos(p);
  const double sq = std::sin(q), cq = std::cos(q);
  // r0 and d0 are right and down before roll. r0 has no y part, so the horizon of an unrolled
  // camera stays level at every inclination.
  const Vec r0{ca, 0.0, -sa};
  const Vec d0{sp * sa, -cp, sp * ca};
  Basis b;
  b.f = {cp * sa, sp, cp * ca};
  // Roll turns the right axis towards down: at 90 degrees r becomes d0 and d becomes -r0. The
  // forward axis is the rotation axis and does not change.
  b.r = {cq * r0.x + sq * d0.x, cq * r0.y + sq * d0.y, cq * r0.z + sq * d0.z};
  b.d = {cq * d0.x - sq * r0.x, cq * d0.y - sq * r0.y, cq * d0.z - sq * r0.z};
  return b;
}

std::vector<Line> make_vertical() {
  std::vector<Line> v;
  // Stops short of 180, which is the same meridian as -180. Entry i lies at -180 + 10 * i degrees,
  // and shade() computes indices from that, so the step, the start and the order must change
  // together with it.
  for (int a = -180; a < 180; a += 10) {
    Line l{static_cast<double>(a), kThin, {25, 25, 30}};
    if (a % 30 == 0) l.width = kThick;
    if (a == 0) l.colour = {200, 20, 20};
    if (a == 90) l.colour = {20, 40, 200};
    if (a == -90) l.colour = {190, 20, 190};
    if (a == -180) l.colour = {230, 200, 0};
    v.push_back(l);
  }
  return v;
}

std::vector<Line> make_horizontal() {
  std::vector<Line> v;
  // Entry i lies at 10 * (i - 8) degrees, the layout shade() indexes by. At +-90 a circle of
  // constant elevation shrinks to a point, so the poles have no entry.
  for (int e = -80; e <= 80; e += 10) {
    Line l{static_cast<double>(e), kThin, {25, 25, 30}};
    if (e % 30 == 0) l.width = kThick;
    if (e == 0) l.colour = {240, 120, 0};
    v.push_back(l);
  }
  return v;
}

// A vertical line prepared for the per-sample test: the sample is on it
// when it lies on the line's side of the sphere and within the half-width
// of the line's meridian plane.
struct Meridian {
  Vec normal;  // of the meridian plane
  Vec along;   // horizontal direction of the line
  // Sine of the half-width, so the test compares it with a dot product and needs no inverse
  // trigonometry per sample.
  double sin_half;
  double rgb[3];
};

struct Tables {
  std::vector<Meridian> meridians;  // same order as vertical_lines()
  double max_sin_half = 0.0;
  double pole_cos = 1.0;  // |y| above this lies within every line's half-width of a pole
  // Horizontal lines, indexed by elevation / 10 + 8.
  std::vector<std::array<double, 3>> rgb_h;
  // In degrees, unlike Meridian::sin_half, because shade() compares it with an elevation
  // difference in degrees.
  std::vector<double> half_h;
};

// Scales bytes to 0 .. 1 and applies no gamma; to_byte() is the matching inverse.
void to_linear(const Rgb& c, double out[3]) {
  out[0] = c.r / 255.0;
  out[1] = c.g / 255.0;
  out[2] = c.b / 255.0;
}

const Tables& tables() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // const afterwards, so readers need no lock.
  static const Tables t = [] {
    Tables t;
    double min_half = 90.0;
    for (const Line& l : vertical_lines()) {
      Meridian m;
      const double a = l.angle * kDeg;
      // The dot product of a unit direction with this normal is the sine of its angular distance
      // from the meridian plane. For azimuth 0 the normal is (1, 0, 0) and the line runs along (0,
      // 0, 1).
      m.normal = {std::cos(a), 0.0, -std::sin(a)};
      m.along = {std::sin(a), 0.0, std::cos(a)};
      m.sin_half = std::sin(0.5 * l.width * kDeg);
      to_linear(l.colour, m.rgb);
      t.max_sin_half = std::max(t.max_sin_half, m.sin_half);
      min_half = std::min(min_half, 0.5 * l.width);
      t.meridians.push_back(m);
    }
    // The narrowest line decides: its half-width is 0.06 degrees, so only directions closer than
    // that to a pole are inside all the lines at once.
    t.pole_cos = std::cos(min_half * kDeg);
    const std::vector<Line>& h = horizontal_lines();
    for (const Line& l : h) {
      t.rgb_h.emplace_back();
      to_linear(l.colour, t.rgb_h.back().data());
      t.half_h.push_back(0.5 * l.width);
    }
    return t;
  }();
  return t;
}

// Integer lattice hash (a 32-bit avalanche mix), so that the texture is
// the same on every run and platform.
double lattice(int ix, int iy, int iz, std::uint32_t seed) {
  std::uint32_t h = seed;
  // Casting before multiplying makes negative coordinates wrap modulo 2^32, which is well defined,
  // where a signed product could overflow.
  h ^= static_cast<std::uint32_t>(ix) * 0x8DA6B343u;
  h ^= static_cast<std::uint32_t>(iy) * 0xD8163841u;
  h ^= static_cast<std::uint32_t>(iz) * 0xCB1AB31Fu;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  // Keeps the top 24 bits and divides by 2^24, so the result is at least 0 and strictly below 1.
  return static_cast<double>(h >> 8) * (1.0 / 16777216.0);
}

// Has zero slope at t = 0 and t = 1, so neighbouring noise cells join without a visible crease.
double fade(double t) { return t * t * (3.0 - 2.0 * t); }

// Value noise in 3-D, evaluated on the unit sphere so that it has no seam
// at azimuth +-180 and no pinch at the poles.  Result in 0 .. 1.
// floor() for the small arguments of the noise; std::floor is a library
// call on baseline x86-64 and dominated the render time.
int floor_small(double v) {
  // The cast truncates towards zero, so negative fractions need one step down: -0.3 gives 0, then
  // -1, while -2.0 stays -2. The value must fit in an int.
  const int i = static_cast<int>(v);
  return v < i ? i - 1 : i;
}

double value_noise(double x, double y, double z, std::uint32_t seed) {
  const int ix = floor_small(x), iy = floor_small(y), iz = floor_small(z);
  // Because the cell index is a true floor, x - ix lies in 0 .. 1 for negative coordinates too,
  // and the pattern carries on unbroken through zero.
  const double tx = fade(x - ix), ty = fade(y - iy), tz = fade(z - iz);
  double c[2][2];
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) {
      // Blends the eight corners of the cell along x into c[j][k], j being the y corner and k the
      // z corner; the lines after the loop reduce these along y, then z.
      const double a = lattice(ix, iy + j, iz + k, seed);
      const double b = lattice(ix + 1, iy + j, iz + k, seed);
      c[j][k] = a + (b - a) * tx;
    }
  const double c0 = c[0][0] + (c[1][0] - c[0][0]) * ty;
  const double c1 = c[0][1] + (c[1][1] - c[0][1]) * ty;
  return c0 + (c1 - c0) * tz;
}

// Sums octaves of noise, each at half the amplitude and twice the frequency of the one before, and
// divides by the total weight to stay in 0 .. 1. Two octaves weigh 0.5 + 0.25 = 0.75. octaves must
// be at least 1, or the division is 0 / 0.
double fbm(const Vec& d, double freq, int octaves, std::uint32_t seed) {
  double sum = 0.0, amp = 0.5, norm = 0.0;
  for (int o = 0; o < octaves; ++o) {
    // Each octave takes its own seed, so the layers do not repeat one another's lattice. The seeds
    // used in background() are spaced so that their octave ranges do not overlap.
    sum += amp * value_noise(d.x * freq, d.y * freq, d.z * freq, seed + static_cast<std::uint32_t>(o));
    norm += amp;
    amp *= 0.5;
    freq *= 2.0;
  }
  return sum / norm;
}

// Gives 0 up to lo and 1 from hi on; lo must be below hi.
double smoothstep(double lo, double hi, double v) {
  const double t = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
  return fade(t);
}

void mix(double out[3], const double a[3], const double b[3], double t) {
  // Each component is read before it is written, so out may be the same array as a; background()
  // relies on this when it blends clouds into rgb.
  for (int k = 0; k < 3; ++k) out[k] = a[k] + (b[k] - a[k]) * t;
}

// Sky above the horizon (blue gradient with clouds), fields below it (green,
// ochre and brown patches with fine grain), hazy near the horizon.
void background(const Vec& d, double elevation_deg, bool texture, double rgb[3]) {
  static constexpr double horizon_sky[3] = {0.80, 0.86, 0.93};
  static constexpr double zenith[3] = {0.18, 0.40, 0.78};
  static constexpr double cloud[3] = {0.97, 0.97, 0.96};
  static constexpr double haze[3] = {0.72, 0.76, 0.78};
  static constexpr double green[3] = {0.36, 0.58, 0.22};
  static constexpr double ochre[3] = {0.78, 0.68, 0.30};
  static constexpr double brown[3] = {0.58, 0.40, 0.26};
  if (elevation_deg >= 0.0) {
    // The exponent below 1 makes the blue deepen quickly above the horizon: at 45 degrees the
    // weight is already about 0.66. The branch guarantees a base that is not negative, without
    // which pow would give NaN.
    mix(rgb, horizon_sky, zenith, std::pow(elevation_deg / 90.0, 0.6));
    if (!texture) return;
    const double n = fbm(d, 3.0, 5, 11u);
    // Noise below 0.42 leaves clear sky, and above 0.70 the cloud covers 85 percent, so some of
    // the gradient still shows through.
    mix(rgb, rgb, cloud, 0.85 * smoothstep(0.42, 0.70, n));
    const double grain = fbm(d, 128.0, 1, 23u);
    for (int k = 0; k < 3; ++k) rgb[k] *= 0.92 + 0.16 * grain;
    return;
  }
  double fields[3];
  if (texture) {
    const double p = fbm(d, 5.0, 2, 37u);
    // Both branches yield pure ochre at p = 0.5, so the patches change colour without a seam
    // there.
    if (p < 0.5)
      mix(fields, green, ochre, smoothstep(0.35, 0.5, p));
    else
      mix(fields, ochre, brown, smoothstep(0.5, 0.65, p));
    // Coarse clumps plus a fine grain, so that small image patches can be
    // told apart when photos are aligned.
    const double clumps = fbm(d, 24.0, 3, 51u);
    const double grain = fbm(d, 128.0, 1, 67u);
    for (int k = 0; k < 3; ++k) fields[k] *= (0.62 + 0.55 * clumps) * (0.86 + 0.28 * grain);
  } else {
    for (int k = 0; k < 3; ++k) fields[k] = green[k];
  }
  // The elevation is negative here, so the weight of the fields grows from 0 at the horizon to
  // about 0.63 at -2.5 degrees and approaches 1 further down.
  mix(rgb, haze, fields, 1.0 - std::exp(elevation_deg / 2.5));
}

// The colour of unit direction d.
void shade(const Vec& d, const Content& content, double rgb[3]) {
  // The length of the horizontal part, which is the cosine of the elevation for a unit vector. Dot
  // products are compared with sines below, so d must have length 1.
  const double h = std::sqrt(d.x * d.x + d.z * d.z);
  const double el = std::atan2(d.y, h) / kDeg;
  if (content.lines) {
    const Tables& t = tables();
    const int n = static_cast<int>(t.meridians.size());
    // The first match wins: pole cap, vertical line, horizontal line, background. Vertical lines
    // are therefore drawn over horizontal ones where they cross.
    if (content.verticals && std::fabs(d.y) > t.pole_cos) {
      // Every meridian meets at the poles; draw the first one.
      std::copy(t.meridians[0].rgb, t.meridians[0].rgb + 3, rgb);
      return;
    }
    // The sign test is needed because opposite meridians share a plane: without it the line at 0
    // would also be drawn at 180.
    auto on = [&](const Meridian& m) {
      return dot(d, m.along) >= 0.0 && std::fabs(dot(d, m.normal)) < m.sin_half;
    };
    // Where several lines cover the sample the widest wins, and between equal widths the first one
    // tested, since the comparison is strict.
    const Meridian* hit = nullptr;
    // The distance from a meridian plane is h times the sine of the azimuth difference. A line a
    // full step away can therefore reach the sample only when h * sin(10 degrees) is below the
    // largest half-width sine, within about 0.7 degrees of a pole. Elsewhere testing the two
    // neighbouring lines is enough.
    if (!content.verticals) {
      // Horizontal lines alone: no meridian is drawn.
    } else if (h * std::sin(10.0 * kDeg) < t.max_sin_half) {
      // Near a pole lines further than one step in azimuth may reach here.
      for (const Meridian& m : t.meridians)
        if (on(m) && (!hit || m.sin_half > hit->sin_half)) hit = &m;
    } else {
      const double az = std::atan2(d.x, d.z) / kDeg;
      // k is the line at or to the left of the sample and k + 1 the next. Azimuth 179.97 gives k =
      // 35, and k + 1 = 36 wraps to entry 0, the line at -180, which does cover the sample.
      const int k = trunc_to_int(std::floor((az + 180.0) / 10.0));
      for (int i : {k, k + 1}) {
        const Meridian& m = t.meridians[static_cast<std::size_t>(((i % n) + n) % n)];
        if (on(m) && (!hit || m.sin_half > hit->sin_half)) hit = &m;
      }
    }
    if (hit) {
      std::copy(hit->rgb, hit->rgb + 3, rgb);
      return;
    }
    // Rounds to the nearest ten degrees: 29.95 gives j = 3 and i = 11, the line at 30, and the gap
    // of 0.05 is inside its half-width of 0.12.
    const int j = trunc_to_int(std::floor(el / 10.0 + 0.5));
    // A j below -8 turns into a huge unsigned index here, so the range tests have to come before
    // half_h[i] is read. Elevation 87 gives i = 17, one past the last line.
    const std::size_t i = static_cast<std::size_t>(j + 8);
    if (content.horizontals && j >= -8 && i < t.half_h.size() && std::fabs(el - 10.0 * j) < t.half_h[i]) {
      std::copy(t.rgb_h[i].begin(), t.rgb_h[i].end(), rgb);
      return;
    }
  }
  background(d, el, content.texture, rgb);
}

std::uint8_t to_byte(double v) {
  // Adding 0.5 rounds to the nearest level, so 0.5 becomes 128; the clamp keeps results outside 0
  // .. 255 from wrapping in the cast.
  return static_cast<std::uint8_t>(std::clamp(trunc_to_int(v * 255.0 + 0.5), 0, 255));
}

}  // namespace

// Reports only the first problem found. The limits are spelled out in the messages, so they must
// be edited along with kMaxSize and kMaxSupersample.
std::string check(const Camera& cam) {
  if (cam.width < 1 || cam.width > kMaxSize) return "width must be 1 .. 20000";
  if (cam.height < 1 || cam.height > kMaxSize) return "height must be 1 .. 20000";
  // Written as a negated range so that NaN, for which every comparison is false, is refused as
  // well.
  if (!(cam.viewangle > 0.0 && cam.viewangle < 180.0))
    return "view angle must be above 0 and below 180 degrees";
  if (!std::isfinite(cam.yaw)) return "yaw must be finite";
  if (!(cam.inclination >= -90.0 && cam.inclination <= 90.0))
    return "inclination must be -90 .. 90 degrees";
  if (!std::isfinite(cam.roll)) return "roll must be finite";
  if (cam.supersample < 1 || cam.supersample > kMaxSupersample)
    return "supersample must be 1 .. 16";
  return {};
}

double focal_length(const Camera& cam) {
  // The default camera gives 600 / tan(32.5 degrees), about 942 pixels.
  return (cam.width / 2.0) / std::tan(cam.viewangle * kDeg / 2.0);
}

double line_width() { return kThin; }

const std::vector<Line>& vertical_lines() {
  // Built on first call, so tables() can use the list whatever the order of static initialisation;
  // the reference stays valid until the program exits.
  static const std::vector<Line> v = make_vertical();
  return v;
}

const std::vector<Line>& horizontal_lines() {
  static const std::vector<Line> v = make_horizontal();
  return v;
}

std::vector<double> vertical_line_azimuths() {
  std::vector<double> v;
  for (const Line& l : vertical_lines()) v.push_back(l.angle);
  return v;
}

std::vector<double> horizontal_line_elevations() {
  std::vector<double> v;
  for (const Line& l : horizontal_lines()) v.push_back(l.angle);
  return v;
}

bool project(const Camera& cam, double azimuth_deg, double elevation_deg, double* x, double* y) {
  const Basis b = basis(cam);
  const Vec d = direction(azimuth_deg, elevation_deg);
  const double cf = dot(d, b.f);
  // cf is the cosine of the angle to the optical axis and the divisor of the perspective division.
  // The small threshold also refuses directions at right angles to the axis, which would land at
  // infinity.
  if (!(cf > 1e-12)) return false;
  const double f = focal_length(cam);
  *x = cam.width / 2.0 + f * (dot(d, b.r) / cf);
  *y = cam.height / 2.0 + f * (dot(d, b.d) / cf);
  return true;
}

void unproject(const Camera& cam, double x, double y, double* azimuth_deg, double* elevation_deg) {
  const Basis b = basis(cam);
  const double u = x - cam.width / 2.0;
  const double v = y - cam.height / 2.0;
  const double f = focal_length(cam);
  // The ray is not normalised because atan2 depends only on ratios. The image centre has u = v = 0
  // and leaves f times the forward axis.
  const Vec r{(u * b.r.x + v * b.d.x) + f * b.f.x, (u * b.r.y + v * b.d.y) + f * b.f.y,
              (u * b.r.z + v * b.d.z) + f * b.f.z};
  *azimuth_deg = std::atan2(r.x, r.z) / kDeg;
  *elevation_deg = std::atan2(r.y, std::hypot(r.x, r.z)) / kDeg;
}

void colour_at(double azimuth_deg, double elevation_deg, const Content& content, double rgb[3]) {
  shade(direction(azimuth_deg, elevation_deg), content, rgb);
}

namespace {

// Common renderer for the plain and the lens case; a null to_pinhole means no lens. The function
// it points to is called from several threads at once, so it must allow that.
std::vector<std::uint8_t> render_samples(const Camera& cam, const Content& content, const ToPinhole* to_pinhole) {
  const std::string bad = check(cam);
  if (!bad.empty()) throw std::invalid_argument(bad);
  const Basis b = basis(cam);
  const double f = focal_length(cam);
  const int n = cam.supersample;
  const int w = cam.width, h = cam.height;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  std::vector<double> offs(static_cast<std::size_t>(n));
  // Sample positions at the centres of n equal cells: n = 3 gives 1/6, 1/2 and 5/6, and n = 1 the
  // pixel centre.
  for (int i = 0; i < n; ++i) offs[static_cast<std::size_t>(i)] = (i + 0.5) / n;
  const double inv = 1.0 / (n * n);
  tables();  // built once before the workers share it

  // Each row depends on nothing but its index, so any split over threads
  // gives the same bytes.
  std::atomic<int> next{0};
  auto work = [&] {
    // Each fetch_add hands out a row number once, so no two threads write the same bytes and the
    // output needs no lock. A worker stops at the first number past the last row.
    for (int y; (y = next.fetch_add(1)) < h;) {
      std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x) {
        double acc[3] = {0.0, 0.0, 0.0};
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < n; ++i) {
            double u = (x + offs[static_cast<std::size_t>(i)]) - w / 2.0;
            double v = (y + offs[static_cast<std::size_t>(j)]) - h / 2.0;
            // to_pinhole works in image coordinates measured from the top left corner, while u and
            // v are measured from the centre, hence the shift before and after the call.
            if (to_pinhole != nullptr) {
              double px = 0.0, py = 0.0;
              (*to_pinhole)(u + w / 2.0, v + h / 2.0, &px, &py);
              u = px - w / 2.0;
              v = py - h / 2.0;
            }
            Vec r{(u * b.r.x + v * b.d.x) + f * b.f.x, (u * b.r.y + v * b.d.y) + f * b.f.y,
                  (u * b.r.z + v * b.d.z) + f * b.f.z};
            // The axes are orthonormal, so the length is at least f, which is above 0 for a camera
            // that passed check().
            const double len = std::sqrt(dot(r, r));
            r = {r.x / len, r.y / len, r.z / len};
            double c[3];
            shade(r, content, c);
            for (int k = 0; k < 3; ++k) acc[k] += c[k];
          }
        }
        // Averages the samples as doubles and rounds once, so no rounding error builds up over the
        // n * n rays.
        for (int k = 0; k < 3; ++k) row[x * 3 + k] = to_byte(acc[k] * inv);
      }
    }
  };
  // hardware_concurrency() may return 0 when the count is unknown; the max keeps at least one
  // worker.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int nthreads = std::min<int>(std::min(64u, hw), h);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs work() itself; a one-row image therefore starts no
  // extra thread.
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

}  // namespace

std::vector<std::uint8_t> render(const Camera& cam, const Content& content) {
  return render_samples(cam, content, nullptr);
}

Image render_image_through(const Camera& cam, const ToPinhole& to_pinhole, const Content& content) {
  Image img;
  img.width = cam.width;
  img.height = cam.height;
  img.bpp = 3;
  img.data = render_samples(cam, content, &to_pinhole);
  return img;
}

Image render_image(const Camera& cam, const Content& content) {
  Image img;
  img.width = cam.width;
  img.height = cam.height;
  img.bpp = 3;
  img.data = render(cam, content);
  return img;
}

Image render_surface(const Camera& cam, const Surface& sf, const Content& content) {
  // Does its own validation instead of calling check(), since the camera's size and view angle
  // play no part here.
  if (sf.width < 1 || sf.height < 1 || sf.width > kMaxSize || sf.height > kMaxSize)
    throw std::invalid_argument("surface size must be 1 .. 20000");
  if (cam.supersample < 1 || cam.supersample > kMaxSupersample)
    throw std::invalid_argument("supersample must be 1 .. 16");
  const int n = cam.supersample;
  const int w = sf.width, h = sf.height;
  Image img;
  img.width = w;
  img.height = h;
  img.bpp = 3;
  img.data.assign(static_cast<std::size_t>(w) * h * 3, 0);
  const double inv = 1.0 / (n * n);
  tables();
  // Azimuth per sub-column and elevation per sub-row, computed once.
  std::vector<double> az(static_cast<std::size_t>(w) * n), el(static_cast<std::size_t>(h) * n);
  // The offset in pixels divided by spacing is in radians, then converted to degrees and added to
  // yaw: with spacing 1000, a sample 1000 pixels right of column is 1 radian, about 57.3 degrees,
  // further right.
  for (int x = 0; x < w; ++x)
    for (int i = 0; i < n; ++i)
      az[static_cast<std::size_t>(x) * n + i] =
          cam.yaw + (((x + (i + 0.5) / n) - sf.column) / sf.spacing) / kDeg;
  // v grows downwards, hence the minus signs. On the cone, a sample f pixels below row lies
  // atan(1) = 45 degrees below the inclination.
  for (int y = 0; y < h; ++y)
    for (int j = 0; j < n; ++j)
      el[static_cast<std::size_t>(y) * n + j] =
          sf.sphere ? -(((y + (j + 0.5) / n) - sf.row) / sf.spacing) / kDeg
                    : sf.inclination - std::atan(((y + (j + 0.5) / n) - sf.row) / sf.f) / kDeg;
  std::atomic<int> next{0};
  auto work = [&] {
    for (int y; (y = next.fetch_add(1)) < h;) {
      std::uint8_t* row = img.data.data() + static_cast<std::size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x) {
        double acc[3] = {0.0, 0.0, 0.0};
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) {
            double c[3];
            shade(direction(az[static_cast<std::size_t>(x) * n + i], el[static_cast<std::size_t>(y) * n + j]),
                  content, c);
            for (int k = 0; k < 3; ++k) acc[k] += c[k];
          }
        for (int k = 0; k < 3; ++k) row[x * 3 + k] = to_byte(acc[k] * inv);
      }
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int nthreads = std::min<int>(std::min(64u, hw), h);
  std::vector<std::thread> pool;
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return img;
}

// ---- command line ----

std::string usage() {
  // The limits and defaults in this text are literals, so they must follow changes to Camera,
  // kMaxSize and kMaxSupersample.
  return "usage: lentavo-scene [--width W] [--height H] [--viewangle DEG] [--yaw DEG]\n"
         "                     [--inclination DEG] [--roll DEG] [--supersample N] --out FILE\n"
         "Renders a synthetic scene (a grid of lines at known azimuths and elevations\n"
         "over a textured sky and ground) through an exact pinhole camera.\n"
         "  --width W, --height H  image size in pixels, 1 .. 20000 (default 1200 x 800)\n"
         "  --viewangle DEG        horizontal view angle, above 0 and below 180 (default 65)\n"
         "  --yaw DEG              azimuth of the optical axis (default 0)\n"
         "  --inclination DEG      tilt of the camera, up > 0, -90 .. 90 (default 0)\n"
         "  --roll DEG             rotation about the optical axis (default 0)\n"
         "  --supersample N        N x N rays per pixel, 1 .. 16 (default 3)\n"
         "  --out FILE             binary PPM, or the LRAW format when FILE ends in .raw\n";
}

namespace {

bool parse_int(const std::string& s, int* v) {
  const char* end = s.data() + s.size();
  // from_chars accepts neither leading spaces nor a plus sign, and the end test refuses trailing
  // text. For "12px" it still stores 12 in *v before the function returns false.
  const auto r = std::from_chars(s.data(), end, *v);
  return !s.empty() && r.ec == std::errc() && r.ptr == end;
}

bool parse_double(const std::string& s, double* v) {
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, *v);
  // from_chars also reads "inf" and "nan", which the last test turns away.
  return !s.empty() && r.ec == std::errc() && r.ptr == end && std::isfinite(*v);
}

}  // namespace

bool parse_args(const std::vector<std::string>& args, Options* opts, std::string* error) {
  // Collects into a local copy, so *opts keeps its old contents on every failure.
  Options o;
  std::vector<std::string> seen;
  bool have_out = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inline_value = false;
    // Parsing goes on after a help flag, so a later bad argument still fails; only the --out and
    // camera checks at the end are skipped.
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name.rfind("--", 0) != 0) {
      *error = "unexpected argument '" + name + "'";
      return false;
    }
    // Splits at the first equals sign, so the value may contain others: "--out=a=b.ppm" names the
    // file "a=b.ppm".
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_value = true;
    }
    static const char* const known[] = {"--width", "--height",      "--viewangle",   "--yaw",
                                        "--inclination", "--roll", "--supersample", "--out"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      *error = "option " + name + " given twice";
      return false;
    }
    // Stores the name without its value, so "--yaw=5 --yaw 6" counts as a repeat.
    seen.push_back(name);
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like, which lets negative numbers such as "--yaw
      // -30" through, and advances i so that it is not parsed as an option.
      value = args[++i];
    }
    bool ok = true;
    // The final else stands for --out, the one known name left. A name added to known[] needs its
    // own branch here, or its value would become the output path.
    if (name == "--width") ok = parse_int(value, &o.camera.width);
    else if (name == "--height") ok = parse_int(value, &o.camera.height);
    else if (name == "--supersample") ok = parse_int(value, &o.camera.supersample);
    else if (name == "--viewangle") ok = parse_double(value, &o.camera.viewangle);
    else if (name == "--yaw") ok = parse_double(value, &o.camera.yaw);
    else if (name == "--inclination") ok = parse_double(value, &o.camera.inclination);
    else if (name == "--roll") ok = parse_double(value, &o.camera.roll);
    else {
      o.out = value;
      ok = !value.empty();
      have_out = ok;
    }
    if (!ok) {
      *error = "bad value '" + value + "' for " + name;
      return false;
    }
  }
  if (!o.help) {
    if (!have_out) {
      *error = "--out FILE is required";
      return false;
    }
    // Ranges are checked once all options are in; the parse functions above only judge whether the
    // text is a number.
    if (const std::string bad = check(o.camera); !bad.empty()) {
      *error = bad;
      return false;
    }
  }
  *opts = o;
  return true;
}

}  // namespace lentavo::scene
