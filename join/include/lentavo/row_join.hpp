// Joining the photos of one row.
//
// Mapped at the row's common inclination (onto the cone, or the cylinder
// when level) with the precise rendering, neighbours differ by a pure
// shift: the yaw step times f cos a pixels across (the cone's pixels per
// radian of azimuth) and nothing down.  Each shift is found on the mapped
// overlap: phase correlation (OpenCV's) on reduced, high-passed copies
// gives it to a pixel or so, then least squares on a cubic interpolation of
// the right photo, with a gain and an offset for the exposure, gives it to
// a few thousandths.  The placement is then whole pixels for every photo,
// and the fraction of its offset is folded into its own mapping (the
// plan's shift), so that each pixel is resampled once.
//
// Positions: a photo's x, y is where its mapped picture's top-left corner
// lies in the joined row, the first photo of the row at x = 0 and the
// topmost at y = 0.  A join's shift is the right photo's x minus the left
// photo's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/row_estimate.hpp"

namespace lentavo {

// The shift between two mapped photos: B lies at (dx, dy) from A, so that
// B(p - d) shows what A(p) shows.
struct PairShift {
  bool found = false;   // the two overlap well enough to be measured
  double dx = 0.0, dy = 0.0;
  double error = 0.0;       // standard error of dx from the fit, pixels
  double confidence = 0.0;  // correlation of the overlaps at the shift, -1 .. 1
  double gain = 1.0;        // B's exposure relative to A's: A = gain B + offset
  int overlap = 0;          // pixels of the overlap used
};

// Agreement below which two photos are taken not to overlap: the median
// over tiles of the overlap of the correlation of the across gradients.
// Rendered pairs through noise and JPEG read 0.9 and above; photos that
// share no view read 0.35 or less, and up to 0.6 where the rendered
// scene's lines, every 10 degrees, meet again at a shift of 180.
inline constexpr double kMinConfidence = 0.7;
// Fewest overlapping pixels, as a share of a photo, and columns, also as
// a share of its width: a strip a few pixels wide with one vertical line
// in it agrees at any multiple of the lines' spacing.
inline constexpr double kMinOverlapShare = 0.03;
inline constexpr int kMinOverlapColumns = 16;
inline constexpr double kMinOverlapWidth = 0.05;

// Both photos mapped onto one surface, with or without alpha, of any
// sizes; only fully opaque pixels are compared.
PairShift measure_shift(const Image& a, const Image& b);
// The same from a shift known to within a few pixels (a measurement of
// the photos mapped a little differently), without the search.
PairShift measure_shift_from(const Image& a, const Image& b, double dx, double dy);

// The shift measured on each tile of the overlap of B at (dx, dy) from A,
// tile x tile pixels of A, from (dx, dy) on: how the shift varies over the
// overlap.  Only the tiles measured, within 2 pixels of (dx, dy).  Where
// the overlap holds more than most tiles (most > 0), tiles spread evenly
// over it, at most that many.
struct TileShift {
  bool ok = false;
  double x = 0.0, y = 0.0;    // the tile's centre in A
  double dx = 0.0, dy = 0.0;  // B lies there at (dx, dy) from A
  double error = 0.0;         // standard error of dx, pixels
};
std::vector<TileShift> tile_shifts(const Image& a, const Image& b, double dx, double dy, int tile, int most = 0);

struct JoinReport {
  int left = 0, right = 0;  // photo indices as given
  double shift = 0.0;       // placed: right's x minus left's
  double vertical = 0.0;    // placed: right's y minus left's
  double measured = 0.0;    // as measured, before a closed row's error was spread
  double measured_vertical = 0.0;
  double error = 0.0;       // standard error of the measurement, pixels
  double confidence = 0.0;
  double gain = 1.0;        // the left photo's exposure over the right's, on the overlap
  double yaw_step = 0.0;    // degrees: the placed shift over the pixels per radian
  double residual = 0.0;    // shift - measured
};

enum class JoinStatus {
  ok,
  too_few_photos,
  bad_input,      // an empty picture, names and photos of different counts
  sizes_differ,   // photos of one row come from one camera
  refused,        // the mapping refuses the settings
  estimate,       // the inclination from the photos failed
  no_overlap,     // two neighbours share nothing
};

struct RowShifts {
  JoinStatus status = JoinStatus::bad_input;
  std::string photo;    // the photo the failure names
  std::string message;
  std::vector<int> order;         // photo indices from left to right
  std::vector<JoinReport> joins;  // between neighbours in order; the closing one last
  bool closed = false;            // 360 degrees: the last photo overlaps the first
  double closure = 0.0;           // sum of the measured shifts minus the circumference
  double circumference = 0.0;     // 2 pi times the pixels per radian
  std::vector<double> x, y;       // per photo as given
};

// The shifts of a row of photos mapped alike.  With find_order the photos
// may come in any order: each one's right neighbour is the photo it
// overlaps at the smallest shift to the right.  spacing is the mapping's
// pixels per radian of azimuth (f cos a).  A closed row's shifts are made
// to sum to the circumference, the error spread over the joins as their
// standard errors weigh.
RowShifts find_row_shifts(const std::vector<const Image*>& mapped, const std::vector<std::string>& names,
                          double spacing, bool find_order, int threads = 1);

struct JoinSettings {
  double viewangle = 0.0;  // degrees, the same for every photo
  bool auto_inclination = true;  // the row's joint estimate
  double inclination = 0.0;      // degrees, used when not auto
  bool find_order = false;
  // Per photo, the lens its lines are measured through and its mapping
  // undistorts (lensfun's profile); empty, or nullopt, for a pinhole's.
  std::vector<std::optional<LensDistortion>> lenses;
  int threads = 1;
};

// One photo in its place: mapped with its fraction folded in, so that its
// top-left corner lies at whole pixels (x, y) of the row.
struct PlacedPhoto {
  Image mapped;
  int x = 0, y = 0;
  double shift_x = 0.0, shift_y = 0.0;  // the fraction folded into its mapping
  double axis_x = 0.0, axis_y = 0.0;    // where its optical axis lies in mapped, for seams by axis
};

struct RowJoin {
  RowShifts shifts;  // status and message of the whole join
  std::optional<RowEstimate> estimate;  // when the inclination came from the photos
  double inclination = 0.0;   // used, degrees
  double spacing = 0.0;       // pixels per radian of azimuth
  std::vector<PlacedPhoto> photos;  // as given
  int width = 0, height = 0;  // the row's extent
};

// Stages reported while a row is joined: the photo's index, or -1 for the
// whole stage.
enum class JoinStage { estimate, map, measure, place };
using JoinProgress = std::function<void(JoinStage, int photo, int photos)>;

// Photos fit to be joined: one name each, at least two, none empty or
// indexed, all of one size and one layout but for alpha.  Status ok, or
// the refusal naming the photo.
RowShifts check_photos(const std::vector<const Image*>& photos, const std::vector<std::string>& names);

// Photos in any layout the precise rendering takes (not indexed), all the
// same size.  Nothing is returned but the report when any step fails.
RowJoin join_row(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                 const JoinSettings& settings, const JoinProgress& progress = {});

// A photo mapped for the row at the inclination, moved by (shift_x,
// shift_y); refuses as the plug-in's mapping does.
std::optional<Image> map_for_row(const Image& photo, double viewangle, double inclination, double shift_x,
                                 double shift_y, int threads, Refusal* why, const LensDistortion* lens = nullptr);

// The projection a row at that inclination is mapped with.
Transform row_transform(double viewangle, double inclination);

// Pixels per radian of azimuth of the row's mapping of a photo width wide.
double row_spacing(int width, double viewangle, double inclination);

}  // namespace lentavo
