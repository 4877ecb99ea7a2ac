// A synthetic scene seen through an exact pinhole camera: the project's own
// sample photos, with ground truth that tests can compare against.
//
// World: the camera sits at the centre of a sphere of directions.  A
// direction is given by its azimuth (degrees, growing to the right when seen
// from above, i.e. clockwise) and its elevation above the horizon (degrees).
// On the sphere are thin vertical lines (great half-circles from nadir to
// zenith) at known azimuths and thin horizontal lines (circles of constant
// elevation) at known elevations, over a textured sky/ground background.
//
// Image coordinates are continuous: pixel (i, j) covers [i, i+1) x [j, j+1),
// so its centre is at (i + 0.5, j + 0.5); x grows to the right, y downwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lentavo/image.hpp"

namespace lentavo::scene {

struct Camera {
  int width = 1200;
  int height = 800;
  double viewangle = 65.0;    // horizontal view angle, degrees
  double yaw = 0.0;           // azimuth of the optical axis, degrees
  double inclination = 0.0;   // pitch of the optical axis, degrees, up > 0
  double roll = 0.0;          // about the optical axis, degrees, right side down > 0
  int supersample = 3;        // n x n samples per pixel
};

// Limits that render() and the command line accept.
inline constexpr int kMaxSize = 20000;
inline constexpr int kMaxSupersample = 16;

// Empty when the camera can be rendered, otherwise what is wrong with it.
std::string check(const Camera& cam);

// f = (width / 2) / tan(viewangle / 2), in pixels.
double focal_length(const Camera& cam);

struct Rgb {
  std::uint8_t r, g, b;
};

// One line of the grid: where it is (azimuth of a vertical line, elevation
// of a horizontal one), its full angular width and its colour.  A sample
// belongs to the line when its angular distance from the line's centre
// (great half-circle or circle of constant elevation) is below width / 2.
struct Line {
  double angle;  // degrees
  double width;  // degrees
  Rgb colour;
};

// Angular width of the thin lines, degrees; the marked lines are twice it.
double line_width();

// Vertical lines every 10 degrees of azimuth, -180 .. 170.  Azimuth 0 is
// red, 90 blue, -90 magenta, -180 yellow, all thick; the other multiples of
// 30 are dark and thick; the rest dark and thin.
const std::vector<Line>& vertical_lines();
// Horizontal lines every 10 degrees of elevation, -80 .. 80.  The horizon
// is orange and thick; the other multiples of 30 are dark and thick; the
// rest dark and thin.
const std::vector<Line>& horizontal_lines();
std::vector<double> vertical_line_azimuths();
std::vector<double> horizontal_line_elevations();

// World direction -> image position.  False (and *x, *y untouched) when the
// direction is not in front of the camera.  The position may lie outside
// the image.
bool project(const Camera& cam, double azimuth_deg, double elevation_deg, double* x, double* y);

// Image position -> world direction of the ray through it (the inverse of
// project()).  Azimuth in (-180, 180].
void unproject(const Camera& cam, double x, double y, double* azimuth_deg, double* elevation_deg);

// What render() draws; switching parts off lets tests isolate the lines.
struct Content {
  bool texture = true;  // value-noise texture on the sky/ground gradient
  bool lines = true;    // the grid of vertical and horizontal lines
  bool horizontals = true;  // with lines: the horizontal ones too
  bool verticals = true;    // with lines: the vertical ones too
};

// The colour of the scene in one world direction (no camera involved), as
// linear values in 0 .. 1.
void colour_at(double azimuth_deg, double elevation_deg, const Content& content, double rgb[3]);

// RGB, 3 bytes per pixel, row-major, width * height pixels.  Each pixel is
// the mean of supersample x supersample rays on a regular grid inside it.
// Throws std::invalid_argument when check(cam) is not empty.
std::vector<std::uint8_t> render(const Camera& cam, const Content& content = {});
// The same picture as a 3-byte-per-pixel lentavo::Image.
Image render_image(const Camera& cam, const Content& content = {});

// The picture through a lens: each sample at (x, y) of the photo shows
// what the pinhole shows at to_pinhole(x, y), the lens model's inverse.
using ToPinhole = std::function<void(double x, double y, double* px, double* py)>;
Image render_image_through(const Camera& cam, const ToPinhole& to_pinhole, const Content& content = {});

// An ideal surface around the camera, unrolled flat: the cylinder of a
// level camera, or the cone of one inclined by `inclination`.  Output
// pixel (x, y), at its centre (x + 0.5, y + 0.5) = (u, v), shows the
// direction of azimuth cam.yaw + (u - column) / spacing (radians) and
// elevation inclination - atan((v - row) / f).  With inclination 0 and
// spacing f that is the cylinder of radius f whose horizon is row `row`.
struct Surface {
  int width = 0, height = 0;
  double column = 0.0;       // u of the optical axis's azimuth
  double row = 0.0;          // v of the optical axis's elevation
  double spacing = 1.0;      // pixels per radian of azimuth
  double f = 1.0;            // focal length, pixels
  double inclination = 0.0;  // degrees, up > 0
  // The sphere instead: elevation -(v - row) / spacing (radians), the rows
  // as evenly spaced in elevation as the columns are in azimuth.
  bool sphere = false;
};

// The scene drawn straight onto a surface, cam.supersample^2 rays per
// pixel (only cam.yaw and cam.supersample are used): what a perfect mapping
// of cam's photo would give.
Image render_surface(const Camera& cam, const Surface& surface, const Content& content = {});

// The command line of lentavo-scene.
struct Options {
  Camera camera;
  std::string out;
  bool help = false;
};

std::string usage();
// Parses the arguments after the program name.  On failure returns false
// and says why in *error.
bool parse_args(const std::vector<std::string>& args, Options* opts, std::string* error);

}  // namespace lentavo::scene
