/*
 * Tests a synthetic scene in layers, each leaning on the one before. The pinhole math is first
 * compared with closed-form pixel positions, and project and unproject are checked as inverses of
 * each other. The render tests then use that projection to predict where a line should cross a
 * row, and measure it as the centroid of the difference between a picture drawn with lines and one
 * drawn without. Supersampling is recomputed from unproject and colour_at. The remaining tests
 * cover image files, through fixed names in the temporary directory, and option parsing, including
 * that a refused command line leaves the options as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "raw_io.hpp"
#include "scene.hpp"

namespace lentavo::scene {
namespace {

constexpr double kDeg = 3.141592653589793 / 180.0;

// Angles are in degrees, and yaw comes before inclination. Most tests leave out the last two
// arguments, so they run unrolled with supersample 3.
Camera camera(int w, int h, double va, double yaw, double incl, double roll = 0.0, int ss = 3) {
  Camera c;
  c.width = w;
  c.height = h;
  c.viewangle = va;
  c.yaw = yaw;
  c.inclination = incl;
  c.roll = roll;
  c.supersample = ss;
  return c;
}

// ---- projection ----

struct Expected {
  Camera cam;
  double az, el;  // world direction
  double x, y;    // where the pinhole math puts it
};

TEST(SceneProjection, KnownDirectionsLandWhereThePinholeMathSays) {
  const Camera level = camera(1200, 800, 65, 0, 0);
  const Camera yawed = camera(1201, 799, 40, 37, 0);
  const Camera up = camera(1000, 700, 70, -20, 15);
  const Camera down = camera(1000, 700, 70, 100, -30);
  // The view angle spans the width, so f is half the width over the tangent of half the angle: 600
  // / tan(32.5) is about 941.8 px. The yawed camera has odd sizes, which puts its centre on a half
  // pixel, 600.5 and 399.5. Ten degrees above the axis of the inclined camera, fu of about 714.1
  // gives y = 350 - 125.9 = 224.1.
  const double fl = 600.0 / std::tan(32.5 * kDeg);
  const double fy = 1201.0 / 2.0 / std::tan(20.0 * kDeg);
  const double fu = 500.0 / std::tan(35.0 * kDeg);
  const std::vector<Expected> table = {
      // The optical axis hits the image centre.
      {level, 0, 0, 600, 400},
      {yawed, 37, 0, 600.5, 399.5},
      {up, -20, 15, 500, 350},
      {down, 100, -30, 500, 350},
      // Half the view angle to either side lands on the left and right edges.
      {level, 32.5, 0, 1200, 400},
      {level, -32.5, 0, 0, 400},
      {yawed, 57, 0, 1201, 399.5},
      {yawed, 17, 0, 0, 399.5},
      // Level camera, general direction: x = f tan(a), y = -f tan(e) / cos(a).
      {level, 20, 10, 600 + fl * std::tan(20 * kDeg), 400 - fl * std::tan(10 * kDeg) / std::cos(20 * kDeg)},
      {yawed, 37 - 15, -25, 600.5 - fy * std::tan(15 * kDeg),
       399.5 + fy * std::tan(25 * kDeg) / std::cos(15 * kDeg)},
      // Along the inclined axis's vertical plane only the angle from the axis counts.
      {up, -20, 25, 500, 350 - fu * std::tan(10 * kDeg)},
      {up, -20, 0, 500, 350 + fu * std::tan(15 * kDeg)},
  };
  for (const Expected& e : table) {
    double x = -1, y = -1;
    ASSERT_TRUE(project(e.cam, e.az, e.el, &x, &y)) << e.az << " " << e.el;
    // The tolerance scales with the picture: about a millionth of a pixel at width 1200.
    EXPECT_NEAR(x, e.x, 1e-9 * e.cam.width) << "az " << e.az << " el " << e.el;
    EXPECT_NEAR(y, e.y, 1e-9 * e.cam.width) << "az " << e.az << " el " << e.el;
  }
}

TEST(SceneProjection, DirectionsBehindTheCameraAreRefused) {
  const Camera cams[] = {camera(1200, 800, 65, 0, 0), camera(800, 600, 90, 45, 30)};
  for (const Camera& c : cams) {
    // 7 is a sentinel: a refused direction must leave both outputs unwritten, which the checks
    // after the calls confirm.
    double x = 7, y = 7;
    EXPECT_FALSE(project(c, c.yaw + 180, -c.inclination, &x, &y));
    // A horizontal direction 90 degrees from the yaw is perpendicular to the axis at any
    // inclination, so its depth is zero up to rounding. A depth that close to zero has to be
    // refused too, since dividing by it would give a huge, meaningless position.
    EXPECT_FALSE(project(c, c.yaw + 90, 0, &x, &y)) << "90 degrees aside lies in the focal plane";
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 7);
  }
  EXPECT_NEAR(focal_length(camera(1200, 800, 65, 0, 0)), 941.8, 0.05);
  // The height plays no part: 1000 by 10 at 90 degrees gives 500 / tan(45) = 500.
  EXPECT_NEAR(focal_length(camera(1000, 10, 90, 0, 0)), 500.0, 1e-9);
}

TEST(SceneProjection, UnprojectInvertsProjectOverTheFrame) {
  // The 300 by 900 camera has f of about 560, so it sees 38.8 degrees below its axis at -60 and
  // takes in the nadir. The last camera adds a roll.
  const Camera cams[] = {camera(1200, 800, 65, 0, 0), camera(640, 480, 100, -150, 40),
                         camera(300, 900, 30, 170, -60), camera(1000, 700, 70, 10, 20, 5)};
  for (const Camera& c : cams)
    for (double fx = 0.0; fx <= 1.0; fx += 0.125)
      for (double fy = 0.0; fy <= 1.0; fy += 0.125) {
        // Steps of 0.125 are exact in binary, so both loops reach 1.0 and the 81 points include
        // the frame's edges and corners.
        const double x0 = fx * c.width, y0 = fy * c.height;
        double az, el, x, y;
        unproject(c, x0, y0, &az, &el);
        ASSERT_TRUE(project(c, az, el, &x, &y));
        // The round trip is compared in pixels, not angles, so it does not matter whether an
        // azimuth past 180 comes back as 190 or -170.
        EXPECT_NEAR(x, x0, 1e-7);
        EXPECT_NEAR(y, y0, 1e-7);
      }
}

TEST(SceneProjection, RollTurnsThePictureAboutItsCentre) {
  // A camera rolled right side down sees the horizon rise on its right.
  const Camera c = camera(1000, 700, 70, 0, 0, 10);
  double x, y;
  ASSERT_TRUE(project(c, 20, 0, &x, &y));
  // Roll must keep the distance from the centre and change only the angle. Unrolled, azimuth 20
  // lies 714.1 * tan(20) = 259.9 px to the right; rolled by 10 it moves to about (756, 305). The
  // angle is taken from 350 - y because rows grow downward.
  const double r = std::hypot(x - 500, y - 350);
  EXPECT_NEAR(std::atan2(350 - y, x - 500) / kDeg, 10.0, 1e-9);
  double x0, y0;
  ASSERT_TRUE(project(camera(1000, 700, 70, 0, 0), 20, 0, &x0, &y0));
  EXPECT_NEAR(r, x0 - 500, 1e-9);
}

// ---- the scene's content ----

TEST(SceneLines, GridAtKnownAnglesWithMarkedLines) {
  const std::vector<double> az = vertical_line_azimuths();
  const std::vector<double> el = horizontal_line_elevations();
  ASSERT_EQ(az.size(), 36u);
  ASSERT_EQ(el.size(), 17u);
  // The last azimuth is 170, since 180 would repeat the line at -180. The elevations stop at 80 on
  // either side, so neither pole has a line. Multiples of ten are exact in a double, which allows
  // EXPECT_EQ.
  for (std::size_t i = 0; i < az.size(); ++i) EXPECT_EQ(az[i], -180.0 + 10.0 * i);
  for (std::size_t i = 0; i < el.size(); ++i) EXPECT_EQ(el[i], -80.0 + 10.0 * i);
  EXPECT_GT(line_width(), 0.0);
  // The lines at 0, 90, -90 and 180 have colours of their own.
  auto colour = [](const Line& l) { return (l.colour.r << 16) | (l.colour.g << 8) | l.colour.b; };
  for (double marked : {-180.0, -90.0, 0.0, 90.0}) {
    int same = 0;
    for (const Line& l : vertical_lines()) {
      EXPECT_GE(l.width, line_width());
      // The marked angles fall on indices 0, 9, 18 and 27. A marked line matches itself, so a
      // count of 1 means that no other vertical line shares its colour.
      if (colour(l) == colour(vertical_lines()[static_cast<std::size_t>((marked + 180) / 10)])) ++same;
    }
    EXPECT_EQ(same, 1) << marked;
  }
  for (const Line& l : horizontal_lines()) 
    EXPECT_EQ(l.width, std::fmod(l.angle, 30) == 0 ? 2 * line_width() : line_width()) << l.angle;
}

TEST(SceneLines, ColourAtHitsLinesByAngularWidth) {
  const Content all;
  const double half = line_width() / 2;
  // Tells whether a line covers the direction by comparing the colour with and without lines, so
  // the background's own colour there does not matter.
  auto differs = [&](double az, double el) {
    double a[3], b[3];
    colour_at(az, el, all, a);
    colour_at(az, el, Content{true, false}, b);
    return a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
  };
  // A vertical line keeps its angular width at every elevation: its azimuth
  // extent grows as 1 / cos(elevation).
  for (double el : {5.0, 45.0, 75.0}) {
    // A point da degrees of azimuth from the line is asin(cos(el) * sin(da)) away from it on the
    // sphere; this solves for da at half a width. At elevation 75 da is nearly 3.9 times the half
    // width. The elevations 5, 45 and 75 lie midway between horizontal lines, so those cannot
    // disturb the result.
    const double da = std::asin(std::sin(half * kDeg) / std::cos(el * kDeg)) / kDeg;
    EXPECT_TRUE(differs(10 + 0.9 * da, el)) << el;
    EXPECT_FALSE(differs(10 + 1.1 * da, el)) << el;
  }
  EXPECT_TRUE(differs(5, 20 + 0.9 * half));
  EXPECT_FALSE(differs(5, 20 + 1.1 * half));
  // 1.8 is 0.9 of the doubled half width: a line of single width would end at 1.0 and miss this
  // point.
  EXPECT_TRUE(differs(5, 30 + 1.8 * half)) << "multiples of 30 are thick";
}

// ---- rendering ----

// The centre of a line along one row: the centroid of how much the picture
// changes where the lines are drawn, over a window around x_guess.
double line_centroid(const std::vector<std::uint8_t>& with, const std::vector<std::uint8_t>& without,
                     int width, int row, double x_guess, double* mass) {
  // The window is 17 columns, 292 to 308 for a guess of 300, clipped to the picture. It has to
  // hold the whole line and no neighbouring one, or the centroid is pulled aside.
  const int x0 = std::max(0, static_cast<int>(x_guess) - 8);
  const int x1 = std::min(width, static_cast<int>(x_guess) + 9);
  double sw = 0, sx = 0;
  for (int x = x0; x < x1; ++x) {
    const std::size_t i = (static_cast<std::size_t>(row) * width + x) * 3;
    double w = 0;
    // The bytes are promoted to int before the subtraction, so a darker line gives a negative
    // difference rather than a wrapped one.
    for (int k = 0; k < 3; ++k) w += std::abs(with[i + k] - without[i + k]);
    sw += w;
    // Weights sit at pixel centres, the coordinates project uses: a line filling column 300 alone
    // reads 300.5.
    sx += w * (x + 0.5);
  }
  *mass = sw;
  // Without any change there is no centroid, so -1 comes back with a mass of 0, and the caller has
  // to look at the mass.
  return sw > 0 ? sx / sw : -1;
}

// Where the pinhole puts a world-vertical line at row y (pixel centre).
double line_x_at_row(const Camera& c, double az, double y_centre) {
  double lo = -89.9, hi = 89.9;  // y falls as elevation rises
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    double x, y;
    // Bisection on elevation. A refused direction lowers hi just as one above the row does, since
    // for a camera tilted down it is the high elevations that end up behind it. The 200 halvings
    // go well beyond the precision of a double, so no stopping test is needed.
    if (!project(c, az, mid, &x, &y) || y < y_centre)
      hi = mid;
    else
      lo = mid;
  }
  double x, y;
  project(c, az, 0.5 * (lo + hi), &x, &y);
  return x;
}

// A row near `row` whose crossing with the line is clear of every
// horizontal line, so that only the vertical line adds to the centroid.
int clear_row(const Camera& c, double az, int row) {
  // Searches outward from the wanted row, the lower row first at each distance, and skips rows
  // outside the picture. If no row qualifies, the wanted row itself is returned.
  for (int d = 0; d < c.height; ++d)
    for (int r : {row + d, row - d}) {
      if (r < 0 || r >= c.height) continue;
      double a, el;
      unproject(c, line_x_at_row(c, az, r + 0.5), r + 0.5, &a, &el);
      // Distance in degrees to the nearest multiple of 10, where the horizontal lines lie:
      // elevation 23.4 gives 3.4 and is clear, 29.3 gives 0.7 and is not.
      const double off = std::fabs(el - 10.0 * std::round(el / 10.0));
      if (off > 1.0) return r;
    }
  return row;
}

// Both pictures come from the same camera and differ only in whether lines are drawn, so
// subtracting them leaves the lines alone.
struct Rendered {
  Camera cam;
  std::vector<std::uint8_t> with, without;
};

Rendered render_pair(const Camera& c) {
  return {c, render(c), render(c, Content{true, false})};
}

// The measured centre of the line at azimuth az on row r, checked to be there.
double measured_x(const Rendered& p, double az, int r) {
  double mass;
  // The prediction only places the search window; the returned x comes from the pixels.
  const double x = line_centroid(p.with, p.without, p.cam.width, r, line_x_at_row(p.cam, az, r + 0.5), &mass);
  // The mass sums differences over three channels, so a few clearly changed pixels pass 100. This
  // is EXPECT because ASSERT needs a function returning void.
  EXPECT_GT(mass, 100) << "no line at azimuth " << az << " on row " << r;
  return x;
}

// Within a quarter pixel, tighter than half a pixel so that a half-pixel
// slip of the sampling grid fails.
TEST(SceneRender, AzimuthZeroLineOfALevelCameraIsTheCentreColumn) {
  // At width 600 the centre is the boundary between columns 299 and 300; at 601 it is the middle
  // of column 300. Testing both parities shows up an error of half a pixel.
  for (int w : {600, 601}) {
    const Rendered p = render_pair(camera(w, 400, 65, 0, 0));
    for (int row : {10, 150, 250, 390}) {
      const int r = clear_row(p.cam, 0, row);
      EXPECT_NEAR(measured_x(p, 0, r), w / 2.0, 0.25) << "width " << w << " row " << r;
      if (w % 2) {
        // The centre column itself carries the red line.
        const std::uint8_t* px = &p.with[(static_cast<std::size_t>(r) * w + w / 2) * 3];
        EXPECT_GT(px[0], 150);
        EXPECT_LT(px[1], 80);
      }
    }
  }
}

struct LineCase {
  Camera cam;
  std::vector<double> azimuths;
};

// A quarter pixel, as above.
TEST(SceneRender, VerticalLinesLieWhereTheyProject) {
  const std::vector<LineCase> table = {
      {camera(600, 400, 65, 0, 0), {-30, 20}},
      {camera(600, 400, 65, 25, 15), {0, 50}},
      {camera(500, 500, 80, -90, -25), {-120, -90}},
  };
  for (const LineCase& lc : table) {
    const Rendered p = render_pair(lc.cam);
    for (double az : lc.azimuths)
      for (int row : {5, lc.cam.height / 2, lc.cam.height - 6}) {
        // An inclined camera draws the line aslant, so the measurement and the prediction must use
        // the same adjusted row r, not the requested one.
        const int r = clear_row(lc.cam, az, row);
        EXPECT_NEAR(measured_x(p, az, r), line_x_at_row(lc.cam, az, r + 0.5), 0.25)
            << "az " << az << " incl " << lc.cam.inclination << " row " << r;
      }
  }
}

TEST(SceneRender, InclinedCameraMakesVerticalsConverge) {
  struct Case {
    double incl;
    double min_lean;  // px, how much the lines at +-20 degrees must lean
  };
  for (const Case& k : {Case{0, -0.5}, Case{15, 10}, Case{-15, 10}, Case{30, 20}}) {
    const Rendered p = render_pair(camera(600, 400, 65, 0, k.incl));
    double top[2], bottom[2];
    for (int s = 0; s < 2; ++s) {
      const double az = s ? 20 : -20;
      top[s] = measured_x(p, az, clear_row(p.cam, az, 4));
      bottom[s] = measured_x(p, az, clear_row(p.cam, az, 395));
    }
    // The lines at -20 and 20 lean in opposite directions, so the spread changes by twice one
    // line's lean, hence the factor 2 below. Each leans tan(20) * sin(incl) px a row: at 15
    // degrees 0.094, or about 37 px between rows 4 and 395, against the 10 asked for.
    const double spread_top = top[1] - top[0], spread_bottom = bottom[1] - bottom[0];
    if (k.incl == 0) {
      EXPECT_NEAR(spread_top, spread_bottom, 1.0) << "a level camera keeps verticals parallel";
      EXPECT_NEAR(top[0], bottom[0], 0.5);
    } else if (k.incl > 0) {
      EXPECT_GT(spread_bottom - spread_top, 2 * k.min_lean) << "tilted up: they meet above";
    } else {
      EXPECT_GT(spread_top - spread_bottom, 2 * k.min_lean) << "tilted down: they meet below";
    }
  }
}

TEST(SceneRender, PixelsAverageASupersampleGrid) {
  const Camera c = camera(48, 32, 60, 10, 20, 0, 2);
  const std::vector<std::uint8_t> img = render(c);
  ASSERT_EQ(img.size(), 48u * 32 * 3);
  int off = 0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      double acc[3] = {0, 0, 0};
      // With supersample 2 the samples sit at the centres of the pixel's quarters, 0.25 and 0.75
      // each way, and weigh a quarter each.
      for (double sy : {0.25, 0.75})
        for (double sx : {0.25, 0.75}) {
          double az, el, rgb[3];
          unproject(c, x + sx, y + sy, &az, &el);
          colour_at(az, el, Content{}, rgb);
          for (int k = 0; k < 3; ++k) acc[k] += rgb[k] / 4;
        }
      for (int k = 0; k < 3; ++k)
        if (std::abs(img[(static_cast<std::size_t>(y) * c.width + x) * 3 + k] - acc[k] * 255) > 0.51) ++off;
    }
  // Only a sample exactly on a line's edge may fall the other way.
  EXPECT_LE(off, 6);
  EXPECT_EQ(render(c), img) << "deterministic";
}

TEST(SceneRender, RefusesCamerasItCannotRender) {
  Camera c = camera(10, 10, 65, 0, 0);
  c.viewangle = 180;
  EXPECT_THROW(render(c), std::invalid_argument);
  c = camera(0, 10, 65, 0, 0);
  EXPECT_THROW(render(c), std::invalid_argument);
  // An empty result from check means the camera is accepted. These values are extreme but valid: a
  // single pixel, a yaw of two full turns, an axis straight up and one sample per pixel.
  EXPECT_TRUE(check(camera(1, 1, 0.01, -720, 90, 0, 1)).empty());
  const Image img = render_image(camera(7, 5, 65, 0, 0));
  EXPECT_EQ(img.width, 7);
  EXPECT_EQ(img.height, 5);
  EXPECT_EQ(img.bpp, 3);
  EXPECT_EQ(img.data, render(camera(7, 5, 65, 0, 0)));
}

// ---- files ----

std::string temp_path(const std::string& name) {
  // TempDir already ends in a separator. The two file tests use different names, so they do not
  // overwrite each other's files.
  return ::testing::TempDir() + "lentavo_scene_" + name;
}

std::string file_bytes(const std::string& path) {
  // Binary mode keeps newline bytes as they are, which the byte-for-byte comparisons need. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on file before a
  // reader opens it. Old content is truncated, which lets the loops reuse one path.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SceneFiles, RawAndPpmRoundTripByteForByte) {
  struct Case {
    bool raw;
    int bpp;
    std::string header;
  };
  const std::vector<Case> table = {
      {true, 1, "LRAW 13 7 1\n"}, {true, 2, "LRAW 13 7 2\n"}, {true, 3, "LRAW 13 7 3\n"},
      {true, 4, "LRAW 13 7 4\n"}, {false, 3, "P6\n13 7\n255\n"}, {false, 1, "P5\n13 7\n255\n"},
  };
  for (const Case& k : table) {
    // A width of 13 would expose row padding: at 3 bytes a pixel a row is 39 bytes and the body
    // exactly 273.
    const Image img = make_fixture(13, 7, k.bpp, 99u + k.bpp);
    const std::string a = temp_path("a"), b = temp_path("b");
    ASSERT_TRUE(k.raw ? write_raw(a, img) : write_ppm(a, img));
    const std::string bytes = file_bytes(a);
    EXPECT_EQ(bytes, k.header + std::string(img.data.begin(), img.data.end()));
    const std::optional<Image> back = k.raw ? read_raw(a) : read_ppm(a);
    ASSERT_TRUE(back) << k.header;
    EXPECT_EQ(back->width, 13);
    EXPECT_EQ(back->height, 7);
    EXPECT_EQ(back->bpp, k.bpp);
    EXPECT_EQ(back->data, img.data);
    // Writing the image that was read and comparing files shows that the reader lost nothing the
    // writer needs.
    ASSERT_TRUE(k.raw ? write_raw(b, *back) : write_ppm(b, *back));
    EXPECT_EQ(file_bytes(b), bytes);
    std::remove(a.c_str());
    std::remove(b.c_str());
  }
  // The extension chooses the format.
  const Image img = make_fixture(4, 3, 3, 5u);
  ASSERT_TRUE(write_image_file(temp_path("c.raw"), img));
  ASSERT_TRUE(write_image_file(temp_path("c.ppm"), img));
  EXPECT_EQ(file_bytes(temp_path("c.raw")).substr(0, 5), "LRAW ");
  EXPECT_EQ(file_bytes(temp_path("c.ppm")).substr(0, 3), "P6\n");
  std::remove(temp_path("c.raw").c_str());
  std::remove(temp_path("c.ppm").c_str());
}

TEST(SceneFiles, MalformedFilesAndImagesAreRefused) {
  // Six bytes are exactly the body of a 2 by 1 image at 3 bytes a pixel, so most entries below
  // fail for one defect only: a byte too few or too many, a wrong magic, a bad size or depth, or a
  // doubled space.
  const std::string six(6, 'x');
  const std::vector<std::string> bad_raw = {
      "LRAW 2 1 3\n" + six.substr(1),  "LRAW 2 1 3\n" + six + "x", "LRAW 2 1 3" + six,
      "lraw 2 1 3\n" + six,            "LRAW 2 1 5\n" + six,       "LRAW 0 1 3\n",
      "LRAW -2 1 3\n" + six,           "LRAW  2 1 3\n" + six,      "LRAW 2 1\n" + six,
      "LRAW 99999999 1 1\n",           "",
  };
  for (const std::string& s : bad_raw) {
    put_file(temp_path("bad"), s);
    EXPECT_FALSE(read_raw(temp_path("bad"))) << s;
  }
  // The raster must follow a single whitespace byte after the maximum value, and only binary data
  // with a maximum of 255 is read: 65535 would mean two bytes a sample, and P3 is text.
  const std::vector<std::string> bad_ppm = {
      "P6\n2 1\n255\n" + six.substr(1), "P6\n2 1\n65535\n" + six, "P3\n2 1\n255\n" + six,
      "P62 1\n255\n" + six,             "P6\n2 1\n255" + six,     "P6\n0 1\n255\n",
  };
  for (const std::string& s : bad_ppm) {
    put_file(temp_path("bad"), s);
    EXPECT_FALSE(read_ppm(temp_path("bad"))) << s;
  }
  // Comments and free whitespace in a header are part of the format.
  put_file(temp_path("ok"), "P6 # made elsewhere\n 2\t1\n# depth\n255\n" + six);
  const std::optional<Image> ok = read_ppm(temp_path("ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, std::vector<std::uint8_t>(6, 'x'));
  EXPECT_FALSE(read_raw(temp_path("missing")));
  EXPECT_FALSE(read_ppm(temp_path("missing")));
  std::remove(temp_path("bad").c_str());
  std::remove(temp_path("ok").c_str());

  Image wrong = make_fixture(3, 3, 4, 1u);
  EXPECT_FALSE(write_ppm(temp_path("w"), wrong)) << "PPM has no alpha";
  // Leaves 35 bytes where 3 by 3 by 4 needs 36; the writer must compare the two instead of reading
  // past the end.
  wrong.data.pop_back();
  EXPECT_FALSE(write_raw(temp_path("w"), wrong)) << "data shorter than the size";
  EXPECT_FALSE(write_raw("/nonexistent-dir/x.raw", make_fixture(1, 1, 1, 1u)));
}

// ---- command line ----

TEST(SceneArgs, DefaultsAndEveryOption) {
  Options o;
  std::string err;
  ASSERT_TRUE(parse_args({"--out", "x.ppm"}, &o, &err)) << err;
  EXPECT_EQ(o.out, "x.ppm");
  EXPECT_EQ(o.camera.width, 1200);
  EXPECT_EQ(o.camera.height, 800);
  EXPECT_EQ(o.camera.viewangle, 65.0);
  EXPECT_EQ(o.camera.yaw, 0.0);
  EXPECT_EQ(o.camera.inclination, 0.0);
  EXPECT_EQ(o.camera.roll, 0.0);
  EXPECT_EQ(o.camera.supersample, 3);
  // Covers both spellings, "--height 4000" style and "--height=4000", and a value that starts with
  // a dash. The same Options is reused, so an option counts as repeated only within one call.
  ASSERT_TRUE(parse_args({"--width", "6000", "--height=4000", "--viewangle", "47.5", "--yaw", "-12.25",
                          "--inclination", "15", "--roll", "1e-1", "--supersample", "1", "--out", "p.raw"},
                         &o, &err))
      << err;
  EXPECT_EQ(o.camera.width, 6000);
  EXPECT_EQ(o.camera.height, 4000);
  EXPECT_EQ(o.camera.viewangle, 47.5);
  EXPECT_EQ(o.camera.yaw, -12.25);
  EXPECT_EQ(o.camera.inclination, 15.0);
  EXPECT_EQ(o.camera.roll, 0.1);
  EXPECT_EQ(o.camera.supersample, 1);
  EXPECT_EQ(o.out, "p.raw");
  // Help is accepted without --out, although an empty command line is refused.
  ASSERT_TRUE(parse_args({"--help"}, &o, &err));
  EXPECT_TRUE(o.help);
  EXPECT_NE(usage().find("--inclination"), std::string::npos);
}

TEST(SceneArgs, JunkIsRejected) {
  // Numbers must be plain and complete: a leading space, a plus sign, hexadecimal, nan and inf are
  // refused even though the C conversion functions take them. In the entry where --width is
  // followed by --out, the option name is taken as the width's value or as a missing one, and
  // either way parsing fails. A repeat is caught across both spellings, as with --yaw.
  const std::vector<std::vector<std::string>> table = {
      {},
      {"--out"},
      {"--out", ""},
      {"--width", "12x", "--out", "a"},
      {"--width", " 12", "--out", "a"},
      {"--width", "+12", "--out", "a"},
      {"--width", "1.5", "--out", "a"},
      {"--width", "0", "--out", "a"},
      {"--width", "20001", "--out", "a"},
      {"--height", "-4", "--out", "a"},
      {"--height", "99999999999", "--out", "a"},
      {"--width", "--out", "a"},
      {"--viewangle", "nan", "--out", "a"},
      {"--viewangle", "inf", "--out", "a"},
      {"--viewangle", "180", "--out", "a"},
      {"--viewangle", "0", "--out", "a"},
      {"--viewangle", "", "--out", "a"},
      {"--yaw", "1e999", "--out", "a"},
      {"--yaw", "0x10", "--out", "a"},
      {"--inclination", "90.5", "--out", "a"},
      {"--supersample", "0", "--out", "a"},
      {"--supersample", "17", "--out", "a"},
      {"--bogus", "1", "--out", "a"},
      {"stray", "--out", "a"},
      {"--out", "a", "--out", "b"},
      {"--yaw", "1", "--yaw=2", "--out", "a"},
  };
  for (const std::vector<std::string>& args : table) {
    Options o;
    // Some entries contain a valid --out before the error, so this sentinel shows that nothing is
    // stored unless the whole command line is accepted.
    o.out = "untouched";
    std::string err;
    std::string joined;
    for (const std::string& a : args) joined += "[" + a + "]";
    EXPECT_FALSE(parse_args(args, &o, &err)) << joined;
    EXPECT_FALSE(err.empty()) << joined;
    EXPECT_EQ(o.out, "untouched") << joined;
  }
}

}  // namespace
}  // namespace lentavo::scene
