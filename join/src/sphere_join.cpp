#include "lentavo/sphere_join.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/estimate.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "lentavo/refusal.hpp"
#include "lentavo/roll.hpp"
#include "lentavo/sphere.hpp"
#include "lentavo/sphere_rows.hpp"
#include "lentavo/transform.hpp"

namespace lentavo {
namespace {

// Least squares weighs each shift by its standard error, floored: a fit's
// error says nothing below the rendering's own thousandths.
constexpr double kErrorFloor = 0.005;
// The photos of a row share its window and mapping: their overlaps lie
// level to within a pixel or so even where a roll is off by tenths of a
// degree, and a match further off is the scene's lines met again.
constexpr double kRowVertical = 2.0;
// A row's inclination and the photos' rolls are refined by the overlaps at
// most kPasses - 1 times, and no more once no change reaches kSettled
// degrees.
constexpr int kPasses = 4;
constexpr double kSettled = 0.001;
// Tiles of the overlaps, pixels, and their misfit as the refinement takes
// it; each roll from the verticals is held within kRollPrior degrees.
constexpr int kTile = 32;
constexpr double kTileError = 0.05;
constexpr double kRollPrior = 0.3;
// Tiles an overlap gives the refinement at most: many more add nothing
// the fit can use, only time.
constexpr int kMostTiles = 1500;
// Agreement a pair of sphere windows needs to count as overlapping, above
// the row join's: windows of the rendered scene that share no view read up
// to 0.84 here, its lines every 10 degrees met again over a large
// overlap, where true overlaps read 0.96 and above.
constexpr double kSphereConfidence = 0.9;
// Windows up to this size, pixels, are measured whole between rows; the
// reduced copies of larger ones may hold too little of a strip of overlap.
constexpr int kWholeWindow = 1024;
// The least uncertainty a row's estimate is given, degrees.
constexpr double kLeastUncertainty = 0.005;
// How far from straight up or down a photo of the sky or the ground
// without verticals is searched for, degrees, and how far the refinement
// holds it from what the search found.
constexpr double kPoleAim = 3.0;
constexpr double kPoleHeld = 0.5;
// The search's grid: a step of so many pixels of f at each scale (more on
// the coarsest), from a copy reduced to an f of less than twice the
// coarsest, which still holds a band of overlap 8 degrees high.
constexpr double kAimStep = 2.0;
constexpr double kAimCoarseStep = 3.0;
constexpr double kAimCoarsest = 120.0;
// The search ends on a copy of at most this f, a step of kAimStep pixels
// there; the overlaps of a pole's photo so aimed agree at least so well.
constexpr double kAimFinest = 250.0;
constexpr double kAimedConfidence = 0.3;

TransformVals sphere_vals(double viewangle, double inclination) {
  TransformVals v = kDefaultVals;
  v.viewangle = static_cast<float>(viewangle);
  v.inclination = static_cast<float>(inclination);
  v.perspective = 0;
  return v;
}

std::string degrees(double v) {
  if (std::fabs(v) < 0.005) v = 0.0;
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

SphereJoin failed(SphereJoin j, JoinStatus status, const std::string& photo, const std::string& message) {
  j.status = status;
  j.photo = photo;
  j.message = message;
  j.placed = RowJoin{};
  j.placed_photo.clear();
  return j;
}

struct Window {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
};

// The integer with v - k c in (-c / 2, c / 2].
int turns(double v, double c) { return trunc_to_int(std::floor(v / c + 0.5)); }

// Weighted least squares for one coordinate of every photo, photo 0 held
// at fixed: each overlap asks p[b] - p[a] = d.
struct Tie {
  int a, b;
  double d, w;
};

std::vector<double> solve_ties(int n, const std::vector<Tie>& ties, double fixed) {
  std::vector<double> p(static_cast<std::size_t>(n), fixed);
  if (n < 2) return p;
  cv::Mat N = cv::Mat::zeros(n, n, CV_64F), rhs = cv::Mat::zeros(n, 1, CV_64F);
  for (const Tie& t : ties) {
    N.at<double>(t.a, t.a) += t.w;
    N.at<double>(t.b, t.b) += t.w;
    N.at<double>(t.a, t.b) -= t.w;
    N.at<double>(t.b, t.a) -= t.w;
    rhs.at<double>(t.a) -= t.w * t.d;
    rhs.at<double>(t.b) += t.w * t.d;
  }
  const cv::Rect rest(1, 1, n - 1, n - 1);
  cv::Mat r = rhs.rowRange(1, n) - N(cv::Rect(0, 1, 1, n - 1)) * fixed;
  cv::Mat sol;
  if (!cv::solve(N(rest), r, sol, cv::DECOMP_CHOLESKY)) cv::solve(N(rest), r, sol, cv::DECOMP_SVD);
  for (int k = 1; k < n; ++k) p[static_cast<std::size_t>(k)] = sol.at<double>(k - 1);
  return p;
}

// The camera at yaw (radians), inclination and roll (degrees) turned by
// the small angles about the world's x, y and z axes (radians), and told
// again as an inclination and a roll at the yaw its axis then has.
void turn_camera(const double about[3], double yaw, double& inclination, double& roll) {
  const Pose p = make_pose(inclination * kPi / 180.0, make_roll(roll));
  const double angle = std::sqrt(about[0] * about[0] + about[1] * about[1] + about[2] * about[2]);
  double axis[3] = {1.0, 0.0, 0.0};
  if (angle > 0.0)
    for (int i = 0; i < 3; ++i) axis[i] = about[i] / angle;
  const double ca = std::cos(angle), sa = std::sin(angle);
  // Yawed, then turned about the axis (Rodrigues).
  const auto move = [&](const double in[3], double out[3]) {
    const double v[3] = {in[0] * std::cos(yaw) + in[2] * std::sin(yaw), in[1],
                         -in[0] * std::sin(yaw) + in[2] * std::cos(yaw)};
    const double dot = axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2];
    for (int i = 0; i < 3; ++i)
      out[i] = v[i] * ca + (axis[(i + 1) % 3] * v[(i + 2) % 3] - axis[(i + 2) % 3] * v[(i + 1) % 3]) * sa +
               axis[i] * dot * (1.0 - ca);
  };
  double r[3], f[3];
  move(p.r, r);
  move(p.f, f);
  const double across = std::hypot(f[0], f[2]);
  const double to = across > 1e-12 ? std::atan2(f[0], f[2]) : yaw;
  const double a = std::atan2(f[1], across);
  // The right axis taken back by the new yaw, against the unrolled pose's.
  const double r0[3] = {r[0] * std::cos(to) - r[2] * std::sin(to), r[1], r[0] * std::sin(to) + r[2] * std::cos(to)};
  const Pose level = make_pose(a, Roll{});
  const double c = r0[0] * level.r[0] + r0[1] * level.r[1] + r0[2] * level.r[2];
  const double s = r0[0] * level.d[0] + r0[1] * level.d[1] + r0[2] * level.d[2];
  inclination = a * 180.0 / kPi;
  roll = std::atan2(s, c) * 180.0 / kPi;
}

// The rows [y0, y1) of a picture.
Image rows_of(const Image& img, int y0, int y1) {
  Image out = make_image(img.width, y1 - y0, img.layout);
  const std::size_t line = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.bpp);
  for (int y = y0; y < y1; ++y) std::memcpy(out.pixel(0, y - y0), img.pixel(0, y), line);
  return out;
}

// The shift on the two bands of the windows that can overlap.
PairShift measure_banded(const Image& a, const Image& b, double dy, double margin) {
  // Beyond the margin, room for the smoothing before the least squares.
  const int d = trunc_to_int(std::round(dy)), m = trunc_to_int(std::ceil(margin)) + 16;
  const int ya0 = std::clamp(d - m, 0, a.height), ya1 = std::clamp(d + b.height + m, 0, a.height);
  const int yb0 = std::clamp(-d - m, 0, b.height), yb1 = std::clamp(a.height - d + m, 0, b.height);
  if (ya1 - ya0 < 8 || yb1 - yb0 < 8) return PairShift{};
  PairShift p = measure_shift(rows_of(a, ya0, ya1), rows_of(b, yb0, yb1));
  p.dy += ya0 - yb0;
  return p;
}

// The shift between windows of two rows, whose vertical one the sphere
// gives to within margin pixels.  Small windows whole; larger ones on the
// two bands that can overlap, so that only the azimuth is to be found: a
// strip of a large window gives the correlation too little to find it in
// the whole, and the rest of the windows only time.
PairShift measure_across(const Image& a, const Image& b, double dy, double margin, bool band) {
  if (band || std::max({a.width, a.height, b.width, b.height}) > kWholeWindow)
    return measure_banded(a, b, dy, margin);
  return measure_shift(a, b);
}

// A copy reduced by an integer factor, for a search at a coarser scale.
Image reduced(const Image& img, int factor) {
  if (factor == 1) return img;
  const int sb = sample_bytes(img.layout.type);
  const int depth = sb == 1 ? CV_8U : sb == 2 ? CV_16U : CV_32F;
  const cv::Mat in(img.height, img.width, CV_MAKETYPE(depth, img.layout.channels), const_cast<std::uint8_t*>(img.data.data()));
  Image out = make_image(std::max(8, img.width / factor), std::max(8, img.height / factor), img.layout);
  cv::Mat to(out.height, out.width, in.type(), out.data.data());
  cv::resize(in, to, to.size(), 0, 0, cv::INTER_AREA);
  return out;
}

// A pole's photo without verticals, straight up (sign 1) or down (-1),
// tilted by the small angles about the world's x and z axes (radians):
// its inclination and roll at the yaw it then has.
std::pair<double, double> tilted_pole(int sign, double about_x, double about_z) {
  double inclination = 90.0 * sign, roll = 0.0;
  const double about[3] = {about_x, 0.0, about_z};
  turn_camera(about, 0.0, inclination, roll);
  return {inclination, roll};
}

// How a pole's photo is aimed, as the search found it: the summed
// agreement of its overlaps with the row's photos, 0 where none was found.
struct Aim {
  double score = 0.0;
  double inclination = 0.0, roll = 0.0;
};

// A pole's photo aimed by its overlaps with a row's photos: the tilt
// whose mapping agrees best with theirs, searched on a grid from coarse
// copies to half-size ones (the photos themselves when small), a few
// pixels a step at each scale: the overlaps barely agree where the tilt is
// off by three pixels of f.  The search maps the photos as pinholes'
// pictures, their lenses left to the join.
Aim aim_pole(const Image& photo, int sign, const std::vector<const Image*>& row, double inclination,
             const std::vector<double>& rolls, double viewangle, double reach, int threads) {
  Aim best;
  const Box box{0, 0, photo.width, photo.height};
  const std::optional<SpherePlan> full = plan_sphere(sphere_vals(viewangle, 90.0 * sign), box, nullptr);
  if (!full) return best;
  int factor = 1;
  while (full->frame.f / (2 * factor) >= kAimCoarsest) factor *= 2;
  double cx = 0.0, cz = 0.0;
  const int finest = full->frame.f <= kAimFinest ? 1 : 2;
  // At the finest scale once more at half the step.
  double step_px = kAimCoarseStep;
  for (bool coarsest = true; factor >= finest; coarsest = false) {
    const Image pole = reduced(photo, factor);
    const Box pbox{0, 0, pole.width, pole.height};
    // The row's photos, each in its own footprint, and the band of the
    // sphere they reach.
    std::vector<Image> mapped;
    std::vector<double> tops;
    double least = INFINITY, most = -INFINITY, widest = 0.0, f = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const Image r = reduced(*row[k], factor);
      const std::optional<SpherePlan> p =
          plan_sphere(sphere_vals(viewangle, inclination), Box{0, 0, r.width, r.height}, nullptr, rolls[k]);
      if (!p || p->full) continue;
      std::optional<Image> m =
          map_onto_sphere(r, viewangle, inclination, rolls[k], p->left, p->top, p->width, p->height, {}, threads, nullptr);
      if (!m) continue;
      f = p->frame.f;
      least = std::min(least, p->top);
      most = std::max(most, p->top + p->height);
      widest = std::max<double>(widest, p->width);
      tops.push_back(p->top);
      mapped.push_back(std::move(*m));
    }
    if (mapped.empty()) return best;
    const double step = step_px / f;
    const int span = coarsest ? trunc_to_int(std::ceil(reach / step)) : 2;
    std::vector<std::array<double, 2>> tilts;
    // Within the reach all round, not in the square's corners beyond it.
    for (int a = -span; a <= span; ++a)
      for (int b = -span; b <= span; ++b)
        if (a * a + b * b <= span * span + 1) tilts.push_back({cx + a * step, cz + b * step});
    std::vector<Aim> got(tilts.size());
    const double tolerance = 2.0 + 0.01 * f;
    parallel_for(static_cast<int>(tilts.size()), threads, 1,
                 [&](int b, int e) {
                   for (int q = b; q < e; ++q) {
                     Aim& aim = got[static_cast<std::size_t>(q)];
                     std::tie(aim.inclination, aim.roll) =
                         tilted_pole(sign, tilts[static_cast<std::size_t>(q)][0], tilts[static_cast<std::size_t>(q)][1]);
                     const std::optional<SpherePlan> p =
                         plan_sphere(sphere_vals(viewangle, aim.inclination), pbox, nullptr, aim.roll);
                     if (!p) continue;
                     // Once round and on, only the band the row reaches.
                     const double top = std::max(p->top, std::floor(least) - 8.0);
                     const double bottom = std::min(p->top + p->height, std::ceil(most) + 8.0);
                     if (bottom - top < 8.0) continue;
                     const std::optional<Image> m =
                         map_onto_sphere(pole, viewangle, aim.inclination, aim.roll, 0.0, top,
                                         trunc_to_int(std::ceil(p->full_width) + widest), trunc_to_int(bottom - top), {},
                                         1, nullptr);
                     if (!m) continue;
                     for (std::size_t k = 0; k < mapped.size(); ++k) {
                       const PairShift s = measure_across(*m, mapped[k], tops[k] - top, tolerance, true);
                       // How well, even where too little for an overlap.
                       if (std::fabs(s.dy - (tops[k] - top)) <= tolerance) aim.score += std::max(0.0, s.confidence);
                     }
                   }
                 },
                 {});
    std::size_t at = 0;
    for (std::size_t q = 1; q < got.size(); ++q)
      if (got[q].score > got[at].score) at = q;
    if (!(got[at].score > 0.0)) return Aim{};
    best = got[at];
    cx = tilts[at][0];
    cz = tilts[at][1];
    if (factor > finest) {
      factor /= 2;
      step_px = kAimStep;
    } else if (step_px > kAimStep / 2.0) {
      step_px = kAimStep / 2.0;
    } else {
      break;
    }
  }
  return best;
}

}  // namespace

std::optional<Image> map_onto_sphere(const Image& photo, double viewangle, double inclination, double roll,
                                     double left, double top, int width, int height, OutputShift shift, int threads,
                                     Refusal* why, const LensDistortion* lens) {
  std::optional<TransformPlan> plan = plan_transform(Transform::sphere, sphere_vals(viewangle, inclination),
                                                     Box{0, 0, photo.width, photo.height}, why, Rendering::precise, roll);
  if (!plan) return std::nullopt;
  // Any window of the sphere is mapped alike: the planned one is only the
  // footprint's.
  SpherePlan& sp = std::get<SpherePlan>(plan->projection);
  sp.left = left;
  sp.top = top;
  sp.width = width;
  sp.height = height;
  plan->width = width;
  plan->height = height;
  plan->shift = shift;
  if (lens) plan->lens = *lens;
  Image out = photo;
  carry_out(out, *plan, threads);
  return out;
}

SphereJoin join_sphere(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                       const SphereJoinSettings& s, const JoinProgress& progress) {
  SphereJoin j;
  const int n = static_cast<int>(photos.size());
  const auto report = [&](JoinStage stage, int photo) {
    if (progress) progress(stage, photo, n);
  };
  {
    const RowShifts checked = check_photos(photos, names);
    if (checked.status != JoinStatus::ok) return failed(j, checked.status, checked.photo, checked.message);
  }
  const auto name = [&](int k) { return names[static_cast<std::size_t>(k)]; };
  if (!s.lenses.empty() && s.lenses.size() != static_cast<std::size_t>(n))
    return failed(j, JoinStatus::bad_input, "",
                  std::to_string(s.lenses.size()) + " lenses given for " + std::to_string(n) + " photos");
  const auto lens_of = [&](int k) -> const LensDistortion* {
    if (s.lenses.empty() || !s.lenses[static_cast<std::size_t>(k)]) return nullptr;
    return &*s.lenses[static_cast<std::size_t>(k)];
  };

  // The rows, each its photos in the order given.
  std::vector<std::vector<int>> rows;
  std::vector<InclinationEstimate> own(static_cast<std::size_t>(n));
  std::vector<char> has_own(static_cast<std::size_t>(n), 0);
  const auto own_estimates = [&](const std::vector<int>& which) {
    parallel_for(static_cast<int>(which.size()), s.threads, 1,
                 [&](int b, int e) {
                   for (int k = b; k < e; ++k) {
                     const std::size_t i = static_cast<std::size_t>(which[static_cast<std::size_t>(k)]);
                     own[i] = estimate_inclination(*photos[i], s.viewangle,
                                                   Box{0, 0, photos[i]->width, photos[i]->height},
                                                   lens_of(static_cast<int>(i)));
                     has_own[i] = 1;
                   }
                 },
                 {});
  };
  if (!s.rows.empty()) {
    int next = 0;
    for (const int count : s.rows) {
      if (count < 1 || next + count > n) break;
      rows.emplace_back(static_cast<std::size_t>(count));
      std::iota(rows.back().begin(), rows.back().end(), next);
      next += count;
    }
    if (next != n || rows.size() != s.rows.size())
      return failed(j, JoinStatus::bad_input, "",
                    "the rows' photo counts must be positive and add up to the " + std::to_string(n) + " photos given");
  } else {
    report(JoinStage::estimate, -1);
    std::vector<const LensDistortion*> lenses;
    for (int k = 0; k < n; ++k) lenses.push_back(lens_of(k));
    SphereRows found = find_sphere_rows(photos, names, s.viewangle, s.threads, lenses);
    if (found.status != JoinStatus::ok) return failed(j, found.status, found.photo, found.message);
    rows = std::move(found.rows);
    own = std::move(found.own);
    std::fill(has_own.begin(), has_own.end(), 1);
  }
  if (!s.auto_inclination && !s.rolls.empty() && s.rolls.size() != static_cast<std::size_t>(n))
    return failed(j, JoinStatus::bad_input, "",
                  std::to_string(s.rolls.size()) + " rolls given for " + std::to_string(n) + " photos");
  if (!s.auto_inclination && s.inclinations.size() != rows.size())
    return failed(j, JoinStatus::bad_input, "",
                  std::to_string(s.inclinations.size()) + " inclinations given for " + std::to_string(rows.size()) +
                      " rows");

  // Each row's inclination, and each photo's roll from the same fit.
  j.roll.assign(static_cast<std::size_t>(n), 0.0);
  if (!s.auto_inclination && !s.rolls.empty()) j.roll = s.rolls;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SphereRow row;
    row.photos = rows[r];
    if (!s.auto_inclination) {
      row.inclination = s.inclinations[r];
    } else if (row.photos.size() == 1) {
      const int k = row.photos[0];
      if (!has_own[static_cast<std::size_t>(k)]) own_estimates({k});
      const InclinationEstimate& e = own[static_cast<std::size_t>(k)];
      if (e.status == EstimateStatus::ok) {
        row.inclination = e.inclination;
        row.uncertainty = e.uncertainty;
        j.roll[static_cast<std::size_t>(k)] = e.roll;
      } else {
        // No verticals: a photo of the sky or the ground, taken as the
        // zenith's first and the nadir's should the overlaps say so.
        row.inclination = 90.0;
        row.uncertainty = kPoleHeld;
        row.pole_guessed = true;
      }
    } else {
      report(JoinStage::estimate, -1);
      std::vector<const Image*> ps;
      std::vector<std::string> ns;
      std::vector<const LensDistortion*> ls;
      for (const int k : row.photos) {
        ps.push_back(photos[static_cast<std::size_t>(k)]);
        ns.push_back(name(k));
        ls.push_back(lens_of(k));
      }
      row.estimate = estimate_row_inclination(ps, ns, s.viewangle, s.threads, ls);
      if (row.estimate->status != RowEstimateStatus::ok)
        return failed(j, JoinStatus::estimate, row.estimate->photo, row.estimate->message);
      row.inclination = row.estimate->inclination;
      row.uncertainty = row.estimate->uncertainty;
      for (std::size_t k = 0; k < row.photos.size(); ++k)
        j.roll[static_cast<std::size_t>(row.photos[k])] = row.estimate->photos[k].roll;
    }
    j.rows.push_back(std::move(row));
  }
  // A photo of the sky or the ground aimed by its overlaps: at the zenith
  // by the highest row's photos or at the nadir by the lowest's, whichever
  // agree.
  for (SphereRow& row : j.rows) {
    if (!row.pole_guessed) continue;
    const int k = row.photos[0];
    const SphereRow *highest = nullptr, *lowest = nullptr;
    for (const SphereRow& r : j.rows) {
      if (r.pole_guessed) continue;
      if (!highest || r.inclination > highest->inclination) highest = &r;
      if (!lowest || r.inclination < lowest->inclination) lowest = &r;
    }
    Aim best;
    for (const SphereRow* r : {highest, lowest}) {
      if (!r) continue;
      std::vector<const Image*> ps;
      std::vector<double> rolls;
      for (const int u : r->photos) {
        ps.push_back(photos[static_cast<std::size_t>(u)]);
        rolls.push_back(j.roll[static_cast<std::size_t>(u)]);
      }
      const Aim a = aim_pole(*photos[static_cast<std::size_t>(k)], r == highest ? 1 : -1, ps, r->inclination, rolls,
                             s.viewangle, kPoleAim * kPi / 180.0, s.threads);
      if (a.score > best.score) best = a;
    }
    if (!(best.score >= kAimedConfidence))
      return failed(j, JoinStatus::no_overlap, name(k),
                    name(k) + " shows no verticals (" + own[static_cast<std::size_t>(k)].message +
                        ") and overlaps neither the highest row as a zenith's photo nor the lowest as a nadir's");
    row.inclination = best.inclination;
    j.roll[static_cast<std::size_t>(k)] = best.roll;
  }
  const int nrows = static_cast<int>(j.rows.size());
  const auto order_rows = [&] {
    std::stable_sort(j.rows.begin(), j.rows.end(),
                     [](const SphereRow& a, const SphereRow& b) { return a.inclination < b.inclination; });
    j.row_of.assign(static_cast<std::size_t>(n), 0);
    for (int r = 0; r < nrows; ++r)
      for (const int k : j.rows[static_cast<std::size_t>(r)].photos) j.row_of[static_cast<std::size_t>(k)] = r;
  };
  order_rows();

  // Mapped, measured and fitted; then, while the vertical steps between
  // the rows disagree with the rows' estimates, each row's inclination
  // corrected by them and the whole done again.
  std::vector<Window> windows(static_cast<std::size_t>(nrows));
  std::vector<Image> mapped(static_cast<std::size_t>(n));
  std::vector<double> px(static_cast<std::size_t>(n), 0.0);
  const auto window_of = [&](int k) -> const Window& {
    return windows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])];
  };
  const auto map = [&](int k, OutputShift shift, double left) {
    const Window& w = window_of(k);
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])];
    return map_onto_sphere(*photos[static_cast<std::size_t>(k)], s.viewangle, row.inclination,
                           j.roll[static_cast<std::size_t>(k)], left, w.top, trunc_to_int(w.right - w.left),
                           trunc_to_int(w.bottom - w.top), shift, s.threads, nullptr, lens_of(k));
  };
  // After the first pass only the overlaps found are measured again, each
  // from where it was: the mappings have moved by a fraction of a pixel.
  std::set<std::pair<int, int>> overlapping;
  std::map<std::pair<int, int>, PairShift> previous;
  // The rows of one photo that sees a pole.
  std::vector<char> pole(static_cast<std::size_t>(nrows), 0);
  const auto at_pole = [&](int k) { return pole[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])] != 0; };
  // A pair with a pole's photo the search aimed: all its overlaps
  // measured again on every pass, since some agree too little on the first.
  const auto aimed = [&](int a, int b) {
    return j.rows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(a)])].pole_guessed ||
           j.rows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(b)])].pole_guessed;
  };
  int held = 0;  // the photo whose yaw is held
  for (int pass = 0;; ++pass) {
    if (pass > 0) {
      overlapping.clear();
      for (const SphereOverlap& o : j.overlaps) overlapping.insert({std::min(o.a, o.b), std::max(o.a, o.b)});
    }
    j.overlaps.clear();
    j.steps.clear();
    // One window per row: the union of its photos' footprints.  A pole's
    // photo, a row of its own, goes once round and on by the widest other
    // row's window, so that any photo's overlap with it lies whole in it,
    // wherever its yaw puts the seam.
    double beyond = 0.0;
    for (int r = 0; r < nrows; ++r) {
      if (pole[static_cast<std::size_t>(r)]) continue;
      SphereRow& row = j.rows[static_cast<std::size_t>(r)];
      Window w{INFINITY, INFINITY, -INFINITY, -INFINITY};
      for (const int k : row.photos) {
        Refusal why = Refusal::none;
        const TransformVals v = sphere_vals(s.viewangle, row.inclination);
        const Box box{0, 0, photos[static_cast<std::size_t>(k)]->width, photos[static_cast<std::size_t>(k)]->height};
        const std::optional<SpherePlan> p = plan_sphere(v, box, &why, j.roll[static_cast<std::size_t>(k)]);
        if (!p)
          return failed(j, JoinStatus::refused, name(k),
                        name(k) + ": " +
                            refusal_message(refusal_record(Transform::sphere, v, box, why, kAssumedBpp, 0,
                                                           j.roll[static_cast<std::size_t>(k)])));
        if (p->full && row.photos.size() > 1)
          return failed(j, JoinStatus::refused, name(k),
                        name(k) + " sees the " + (row.inclination > 0.0 ? "zenith" : "nadir") + " at inclination " +
                            degrees(row.inclination) + ": a photo that sees a pole is joined as a row of its own");
        if (p->full) {
          pole[static_cast<std::size_t>(r)] = 1;
          continue;
        }
        j.f = p->frame.f;
        w.left = std::min(w.left, p->left);
        w.top = std::min(w.top, p->top);
        w.right = std::max(w.right, p->left + p->width);
        w.bottom = std::max(w.bottom, p->top + p->height);
      }
      if (pole[static_cast<std::size_t>(r)]) continue;
      windows[static_cast<std::size_t>(r)] = w;
      beyond = std::max(beyond, w.right - w.left);
    }
    for (int r = 0; r < nrows; ++r) {
      SphereRow& row = j.rows[static_cast<std::size_t>(r)];
      if (pole[static_cast<std::size_t>(r)]) {
        const int k = row.photos[0];
        const std::optional<SpherePlan> p =
            plan_sphere(sphere_vals(s.viewangle, row.inclination),
                        Box{0, 0, photos[static_cast<std::size_t>(k)]->width, photos[static_cast<std::size_t>(k)]->height},
                        nullptr, j.roll[static_cast<std::size_t>(k)]);
        j.f = p->frame.f;
        windows[static_cast<std::size_t>(r)] = {0.0, p->top, std::ceil(p->full_width) + beyond, p->top + p->height};
      }
      const Window& w = windows[static_cast<std::size_t>(r)];
      row.left = w.left;
      row.top = w.top;
      row.width = trunc_to_int(w.right - w.left);
      row.height = trunc_to_int(w.bottom - w.top);
    }
    j.circumference = 2.0 * kPi * j.f;
    j.full_width = trunc_to_int(std::round(j.circumference));
    j.full_height = trunc_to_int(std::round(kPi * j.f));
    for (int k = 0; k < n; ++k) {
      report(JoinStage::map, k);
      std::optional<Image> m = map(k, {}, window_of(k).left);
      if (!m) return failed(j, JoinStatus::refused, name(k), name(k) + ": the sphere refused its window");
      mapped[static_cast<std::size_t>(k)] = std::move(*m);
    }

    const double tolerance = 2.0 + 0.01 * j.f;
    std::map<std::pair<int, int>, PairShift> measured;
    const auto measure_all = [&](const std::vector<std::pair<int, int>>& pairs) {
      std::vector<PairShift> got(pairs.size());
      parallel_for(static_cast<int>(pairs.size()), s.threads, 1,
                   [&](int b, int e) {
                     for (int q = b; q < e; ++q) {
                       const auto [a, c] = pairs[static_cast<std::size_t>(q)];
                       if (pass > 0 && !overlapping.count({std::min(a, c), std::max(a, c)}) && !aimed(a, c))
                         continue;
                       if (measured.count({a, c})) continue;
                       // A pole's photo may turn by more than a few pixels
                       // from pass to pass: its pairs are searched again.
                       const auto before = previous.find({a, c});
                       if (before != previous.end() && before->second.found && !at_pole(a) && !at_pole(c))
                         got[static_cast<std::size_t>(q)] =
                             measure_shift_from(mapped[static_cast<std::size_t>(a)], mapped[static_cast<std::size_t>(c)],
                                                before->second.dx, before->second.dy);
                       else
                         got[static_cast<std::size_t>(q)] =
                             j.row_of[static_cast<std::size_t>(a)] == j.row_of[static_cast<std::size_t>(c)]
                                 ? measure_shift(mapped[static_cast<std::size_t>(a)], mapped[static_cast<std::size_t>(c)])
                                 : measure_across(mapped[static_cast<std::size_t>(a)], mapped[static_cast<std::size_t>(c)],
                                                  window_of(c).top - window_of(a).top, tolerance,
                                                  at_pole(a) || at_pole(c));
                     }
                   },
                   {});
      for (std::size_t q = 0; q < pairs.size(); ++q)
        if (!measured.count(pairs[q])) measured[pairs[q]] = got[q];
    };
    // Within each row: every pair measured, the photos linked along the
    // most confident overlaps (a tree), and every other overlap kept where
    // it agrees with the tree, a circumference on where the row goes
    // round.  The positions so far are relative to the row's first photo.
    report(JoinStage::measure, -1);
    std::fill(px.begin(), px.end(), 0.0);
    for (SphereRow& row : j.rows) {
      const std::size_t m = row.photos.size();
      row.closed = false;
      row.closure = 0.0;
      if (m < 2) continue;
      std::vector<std::pair<int, int>> pairs;
      for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b) pairs.emplace_back(row.photos[a], row.photos[b]);
      measure_all(pairs);
      struct Edge {
        int a, b;
        const PairShift* p;
      };
      std::vector<Edge> edges;
      for (const auto& [a, b] : pairs) {
        const PairShift& p = measured[{a, b}];
        if (p.found && p.confidence >= kSphereConfidence && std::fabs(p.dy) <= kRowVertical)
          edges.push_back({a, b, &p});
      }
      std::stable_sort(edges.begin(), edges.end(),
                       [](const Edge& x, const Edge& y) { return x.p->confidence > y.p->confidence; });
      // Kruskal's tree on the most confident overlaps.
      std::vector<int> set(static_cast<std::size_t>(n));
      std::iota(set.begin(), set.end(), 0);
      const auto root = [&](int k) {
        while (set[static_cast<std::size_t>(k)] != k) k = set[static_cast<std::size_t>(k)] = set[static_cast<std::size_t>(set[static_cast<std::size_t>(k)])];
        return k;
      };
      std::vector<std::vector<std::pair<int, double>>> tree(static_cast<std::size_t>(n));
      for (const Edge& e : edges) {
        const int ra = root(e.a), rb = root(e.b);
        if (ra == rb) continue;
        set[static_cast<std::size_t>(ra)] = rb;
        tree[static_cast<std::size_t>(e.a)].emplace_back(e.b, e.p->dx);
        tree[static_cast<std::size_t>(e.b)].emplace_back(e.a, -e.p->dx);
      }
      // A photo linked to none, or a part of the row linked to the rest by
      // none, is named: the smallest part's first photo.
      std::map<int, std::vector<int>> parts;
      for (const int k : row.photos) parts[root(k)].push_back(k);
      if (parts.size() > 1) {
        const std::vector<int>* least = nullptr;
        for (const auto& [r, members] : parts)
          if (!least || members.size() < least->size()) least = &members;
        const int k = least->front();
        return failed(j, JoinStatus::no_overlap, name(k),
                      least->size() == 1
                          ? name(k) + " overlaps none of the other photos of its row at inclination " +
                                degrees(row.inclination)
                          : name(k) + " and the other " + std::to_string(least->size() - 1) +
                                " photos it overlaps share none with the rest of their row at inclination " +
                                degrees(row.inclination));
      }
      std::vector<char> seen(static_cast<std::size_t>(n), 0);
      std::vector<int> todo{row.photos[0]};
      seen[static_cast<std::size_t>(row.photos[0])] = 1;
      while (!todo.empty()) {
        const int k = todo.back();
        todo.pop_back();
        for (const auto& [o, d] : tree[static_cast<std::size_t>(k)])
          if (!seen[static_cast<std::size_t>(o)]) {
            seen[static_cast<std::size_t>(o)] = 1;
            px[static_cast<std::size_t>(o)] = px[static_cast<std::size_t>(k)] + d;
            todo.push_back(o);
          }
      }
      for (const Edge& e : edges) {
        const double placed_d = px[static_cast<std::size_t>(e.b)] - px[static_cast<std::size_t>(e.a)];
        const int wrap = turns(e.p->dx - placed_d, j.circumference);
        if (std::fabs(placed_d - (e.p->dx - wrap * j.circumference)) > tolerance) continue;
        SphereOverlap o;
        o.a = e.a;
        o.b = e.b;
        o.dx = e.p->dx;
        o.dy = e.p->dy;
        o.wrap = wrap;
        o.error = e.p->error;
        o.confidence = e.p->confidence;
        o.gain = e.p->gain;
        j.overlaps.push_back(o);
        row.closed = row.closed || wrap != 0;
      }
      std::stable_sort(row.photos.begin(), row.photos.end(), [&](int x, int y) {
        return px[static_cast<std::size_t>(x)] < px[static_cast<std::size_t>(y)];
      });
      // Round the row from neighbour to neighbour, as measured.
      if (row.closed) {
        double sum = 0.0;
        for (std::size_t q = 0; q < m && row.closed; ++q) {
          const int x = row.photos[q], y = row.photos[(q + 1) % m];
          const auto it = measured.find({std::min(x, y), std::max(x, y)});
          if (it == measured.end() || !it->second.found || it->second.confidence < kSphereConfidence) {
            row.closed = false;  // a gap: the tree went the other way round
            break;
          }
          sum += x < y ? it->second.dx : -it->second.dx;
        }
        if (row.closed) row.closure = sum - j.circumference;
      }
    }

    // A pole's photo the search aimed is off by up to a step of its last
    // scale: its overlaps agree less until the refinement has turned it.
    const auto needed = [&](int a, int b) { return aimed(a, b) && pass == 0 ? kAimedConfidence : kSphereConfidence; };
    std::vector<char> placed(static_cast<std::size_t>(nrows), 0);
    std::vector<double> offset(static_cast<std::size_t>(nrows), 0.0);
    const auto prov_x = [&](int k) {
      return window_of(k).left + px[static_cast<std::size_t>(k)] +
             offset[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])];
    };
    int first = 0;
    for (int r = 1; r < nrows; ++r)
      if (j.rows[static_cast<std::size_t>(r)].photos.size() > j.rows[static_cast<std::size_t>(first)].photos.size())
        first = r;
    placed[static_cast<std::size_t>(first)] = 1;
    for (int done = 1; done < nrows; ++done) {
      std::vector<int> others;
      for (int k = 0; k < n; ++k)
        if (placed[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])]) others.push_back(k);
      // The row's offset: from the first of its photos that overlaps any
      // placed one, its best overlap there.
      const auto anchor = [&](int r) {
        for (const int u : j.rows[static_cast<std::size_t>(r)].photos) {
          std::vector<std::pair<int, int>> pairs;
          for (const int o : others) pairs.emplace_back(o, u);
          measure_all(pairs);
          const PairShift* best = nullptr;
          int best_other = -1;
          for (const int o : others) {
            const PairShift& p = measured[{o, u}];
            if (p.found && p.confidence >= needed(o, u) &&
                std::fabs(p.dy - (window_of(u).top - window_of(o).top)) <= tolerance &&
                (!best || p.confidence > best->confidence)) {
              best = &p;
              best_other = o;
            }
          }
          if (!best) continue;
          offset[static_cast<std::size_t>(r)] =
              prov_x(best_other) + best->dx - (window_of(u).left + px[static_cast<std::size_t>(u)]);
          return true;
        }
        return false;
      };
      // The rows not placed, nearest in inclination to a placed one first;
      // the first that overlaps any is placed.
      std::vector<std::pair<double, int>> candidates;
      for (int r = 0; r < nrows; ++r) {
        if (placed[static_cast<std::size_t>(r)]) continue;
        double nearest = INFINITY;
        for (int q = 0; q < nrows; ++q)
          if (placed[static_cast<std::size_t>(q)])
            nearest = std::min(nearest, std::fabs(j.rows[static_cast<std::size_t>(r)].inclination -
                                                  j.rows[static_cast<std::size_t>(q)].inclination));
        candidates.emplace_back(nearest, r);
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      int next = -1;
      for (const auto& [d, r] : candidates)
        if (anchor(r)) {
          next = r;
          break;
        }
      if (next < 0) {
        const SphereRow& row = j.rows[static_cast<std::size_t>(candidates.front().second)];
        const int k = row.photos[0];
        const std::string placed_count = std::to_string(others.size());
        return failed(j, JoinStatus::no_overlap, name(k),
                      pole[static_cast<std::size_t>(candidates.front().second)]
                          ? name(k) + " sees the " + (row.inclination > 0.0 ? "zenith" : "nadir") + " at inclination " +
                                degrees(row.inclination) + " and overlaps none of the other " + placed_count +
                                " photos: its place comes from its overlap with the nearest row"
                      : row.photos.size() == 1
                          ? name(k) + " overlaps none of the other " + placed_count + " photos"
                          : "the row at inclination " + degrees(row.inclination) + " (" + name(k) + " and " +
                                std::to_string(row.photos.size() - 1) + " more) overlaps none of the other " +
                                placed_count + " photos");
      }
      const SphereRow& row = j.rows[static_cast<std::size_t>(next)];
      placed[static_cast<std::size_t>(next)] = 1;
      // Every overlap the offset predicts.
      std::vector<std::pair<int, int>> pairs;
      std::vector<int> wraps;
      for (const int o : others)
        for (const int u : row.photos) {
          const Image &a = mapped[static_cast<std::size_t>(o)], &b = mapped[static_cast<std::size_t>(u)];
          const double d = prov_x(u) - prov_x(o);
          // A pole's window holds the other whole from its left edge on.
          const int wrap = at_pole(u)   ? trunc_to_int(std::floor(-d / j.circumference))
                           : at_pole(o) ? trunc_to_int(std::ceil(-d / j.circumference))
                                        : turns(-d, j.circumference);
          const double dx = d + wrap * j.circumference, dy = window_of(u).top - window_of(o).top;
          const double cols = std::min<double>(a.width, dx + b.width) - std::max(0.0, dx);
          const double lines = std::min<double>(a.height, dy + b.height) - std::max(0.0, dy);
          if (cols < kMinOverlapWidth * std::min(a.width, b.width) || lines < kMinOverlapColumns) continue;
          pairs.emplace_back(o, u);
          wraps.push_back(wrap);
        }
      measure_all(pairs);
      for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto [o, u] = pairs[q];
        PairShift p = measured[pairs[q]];
        const double d = prov_x(u) - prov_x(o) + wraps[q] * j.circumference;
        // A pole's window repeats the circle: any of the matches is one.
        if (at_pole(o) || at_pole(u)) p.dx -= turns(p.dx - d, j.circumference) * j.circumference;
        const double dy = window_of(u).top - window_of(o).top;
        if (!p.found || p.confidence < needed(o, u) || std::fabs(p.dx - d) > tolerance ||
            std::fabs(p.dy - dy) > tolerance)
          continue;
        SphereOverlap ov;
        ov.a = o;
        ov.b = u;
        ov.between_rows = true;
        ov.dx = p.dx;
        ov.dy = p.dy;
        ov.wrap = wraps[q];
        ov.error = p.error;
        ov.confidence = p.confidence;
        ov.gain = p.gain;
        ov.predicted_dy = dy;
        j.overlaps.push_back(ov);
      }
    }

    // Every overlap at once.
    // A pole's window moved up or down is no turn of its camera (its tilt
    // is the refinement's): it keeps its place on the sphere, its overlaps
    // barely weighed for the rows' elevations.
    std::vector<Tie> tx, ty;
    for (const SphereOverlap& o : j.overlaps) {
      const double w = 1.0 / (o.error * o.error + kErrorFloor * kErrorFloor);
      tx.push_back({o.a, o.b, o.dx - o.wrap * j.circumference, w});
      ty.push_back({o.a, o.b, o.dy, at_pole(o.a) || at_pole(o.b) ? 1e-9 * w : w});
    }
    j.x = solve_ties(n, tx, 0.0);
    j.y = solve_ties(n, ty, window_of(0).top);
    // The yaws from the first photo's that is not a pole's: a pole's yaw is
    // told again whenever its tilt is refined.
    held = 0;
    while (held + 1 < n && at_pole(held)) ++held;
    const double hold = window_of(held).left - j.x[static_cast<std::size_t>(held)];
    for (double& v : j.x) v += hold;
    // The elevation is absolute: the rows' tops as the inclinations give
    // them, on the mean.
    double lift = 0.0;
    int lifted = 0;
    for (int k = 0; k < n; ++k)
      if (!at_pole(k)) {
        lift += j.y[static_cast<std::size_t>(k)] - window_of(k).top;
        ++lifted;
      }
    if (lifted > 0) lift /= lifted;
    for (double& v : j.y) v -= lift;
    for (int k = 0; k < n; ++k)
      if (at_pole(k)) j.y[static_cast<std::size_t>(k)] = window_of(k).top;
    for (SphereOverlap& o : j.overlaps) {
      o.residual_x = (j.x[static_cast<std::size_t>(o.b)] - j.x[static_cast<std::size_t>(o.a)]) -
                     (o.dx - o.wrap * j.circumference);
      o.residual_y = (j.y[static_cast<std::size_t>(o.b)] - j.y[static_cast<std::size_t>(o.a)]) - o.dy;
    }
    // The vertical steps from row to row, lower to upper.
    for (int lo = 0; lo < nrows; ++lo)
      for (int up = lo + 1; up < nrows; ++up) {
        std::vector<double> dys;
        double predicted = 0.0;
        for (const SphereOverlap& o : j.overlaps) {
          const int ra = j.row_of[static_cast<std::size_t>(o.a)], rb = j.row_of[static_cast<std::size_t>(o.b)];
          if (ra == lo && rb == up) dys.push_back(o.dy);
          if (ra == up && rb == lo) dys.push_back(-o.dy);
        }
        if (dys.empty()) continue;
        predicted = windows[static_cast<std::size_t>(up)].top - windows[static_cast<std::size_t>(lo)].top;
        std::sort(dys.begin(), dys.end());
        const std::size_t m = dys.size();
        j.steps.push_back({lo, up, m % 2 ? dys[m / 2] : (dys[m / 2 - 1] + dys[m / 2]) / 2.0, predicted,
                           static_cast<int>(m)});
      }
    previous = measured;
    if (!s.auto_inclination || pass + 1 >= kPasses) break;
    // The rows' inclinations and the photos' rolls refined by the overlaps:
    // on every tile of every overlap, the two photos' pixels that show the
    // same view must see one direction of the world.  A photo's pixel keeps
    // its ray in the camera while its yaw, its row's inclination and its
    // roll turn the camera; one Gauss-Newton step on all of them, each
    // estimate held to its uncertainty, photo 0's yaw fixed.
    std::vector<std::vector<std::array<double, 4>>> tiles(j.overlaps.size());
    parallel_for(static_cast<int>(j.overlaps.size()), s.threads, 1,
                 [&](int b, int e) {
                   for (int q = b; q < e; ++q) {
                     const SphereOverlap& o = j.overlaps[static_cast<std::size_t>(q)];
                     for (const TileShift& t : tile_shifts(mapped[static_cast<std::size_t>(o.a)],
                                                           mapped[static_cast<std::size_t>(o.b)], o.dx, o.dy, kTile,
                                                           kMostTiles))
                       tiles[static_cast<std::size_t>(q)].push_back({t.x, t.y, t.dx, t.dy});
                   }
                 },
                 {});
    const int unknowns = (n - 1) + n + nrows;
    const auto yaw_at = [&](int k) { return k == held ? -1 : k < held ? k : k - 1; };
    const auto roll_at = [&](int k) { return (n - 1) + k; };
    const auto incl_at = [&](int k) { return (n - 1) + n + j.row_of[static_cast<std::size_t>(k)]; };
    // The world direction of photo k's window point (u, v), its camera
    // turned by the changes given (radians).
    const auto world = [&](int k, double u, double v, double dyaw, double dincl, double droll, double w[3]) {
      const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[static_cast<std::size_t>(k)])];
      const Window& win = window_of(k);
      const double incl = row.inclination * kPi / 180.0, roll = j.roll[static_cast<std::size_t>(k)];
      double d[3];
      world_of((win.left + u) / j.f - kPi, kPi / 2.0 - (win.top + v) / j.f, d);
      const Pose p = make_pose(incl, make_roll(roll));
      const double c[3] = {d[0] * p.r[0] + d[1] * p.r[1] + d[2] * p.r[2], d[0] * p.d[0] + d[1] * p.d[1] + d[2] * p.d[2],
                           d[0] * p.f[0] + d[1] * p.f[1] + d[2] * p.f[2]};
      const Pose q = make_pose(incl + dincl, make_roll(roll + droll * 180.0 / kPi));
      double m[3];
      for (int i = 0; i < 3; ++i) m[i] = c[0] * q.r[i] + c[1] * q.d[i] + c[2] * q.f[i];
      const double yaw = (j.x[static_cast<std::size_t>(k)] - win.left) / j.f + dyaw;
      w[0] = m[0] * std::cos(yaw) + m[2] * std::sin(yaw);
      w[1] = m[1];
      w[2] = -m[0] * std::sin(yaw) + m[2] * std::cos(yaw);
    };
    // A pole's photo turns about the world's axes instead: about the
    // vertical, and tilted both ways, where its yaw and roll are one turn
    // and its inclination tilts it one way only.
    const auto pole_world = [&](int k, double u, double v, double about_y, double about_x, double about_z, double w[3]) {
      double c[3];
      world(k, u, v, 0, 0, 0, c);
      const double t[3] = {about_x, about_y, about_z};
      for (int i = 0; i < 3; ++i) w[i] = c[i] + t[(i + 1) % 3] * c[(i + 2) % 3] - t[(i + 2) % 3] * c[(i + 1) % 3];
    };
    cv::Mat N = cv::Mat::zeros(unknowns, unknowns, CV_64F), g = cv::Mat::zeros(unknowns, 1, CV_64F);
    constexpr double h = 1e-6;
    for (std::size_t q = 0; q < j.overlaps.size(); ++q) {
      const SphereOverlap& o = j.overlaps[q];
      for (const auto& t : tiles[q]) {
        // A's tile centre and B's point that shows it.
        const int who[2] = {o.a, o.b};
        const double at_u[2] = {t[0], t[0] - t[2]}, at_v[2] = {t[1], t[1] - t[3]};
        double base[2][3], jac[2][3][3];  // [photo][yaw, inclination, roll][xyz]
        for (int s2 = 0; s2 < 2; ++s2) {
          const auto turned = [&](int k, double u, double v, double a, double b, double c, double w[3]) {
            if (at_pole(k))
              pole_world(k, u, v, a, b, c, w);
            else
              world(k, u, v, a, b, c, w);
          };
          world(who[s2], at_u[s2], at_v[s2], 0, 0, 0, base[s2]);
          double plus[3], minus[3];
          for (int pidx = 0; pidx < 3; ++pidx) {
            const double dy_ = pidx == 0 ? h : 0, di = pidx == 1 ? h : 0, dr = pidx == 2 ? h : 0;
            turned(who[s2], at_u[s2], at_v[s2], dy_, di, dr, plus);
            turned(who[s2], at_u[s2], at_v[s2], -dy_, -di, -dr, minus);
            for (int i = 0; i < 3; ++i) jac[s2][pidx][i] = j.f * (plus[i] - minus[i]) / (2.0 * h);
          }
        }
        for (int i = 0; i < 3; ++i) {
          const double r = j.f * (base[0][i] - base[1][i]);
          std::vector<std::pair<int, double>> row;
          for (int s2 = 0; s2 < 2; ++s2) {
            const double sign = s2 == 0 ? 1.0 : -1.0;
            const int k = who[s2];
            if (yaw_at(k) >= 0) row.emplace_back(yaw_at(k), sign * jac[s2][0][i]);
            row.emplace_back(incl_at(k), sign * jac[s2][1][i]);
            row.emplace_back(roll_at(k), sign * jac[s2][2][i]);
          }
          for (const auto& [p1, v1] : row) {
            g.at<double>(p1) += v1 * r;
            for (const auto& [p2, v2] : row) N.at<double>(p1, p2) += v1 * v2;
          }
        }
      }
    }
    // Each estimate within its uncertainty, in the tiles' units (a tile's
    // misfit of kTileError pixels).
    const double tile_weight = 1.0 / (kTileError * kTileError);
    N *= tile_weight;
    g *= tile_weight;
    const auto row_uncertainty = [&](int r) {
      return std::max(kLeastUncertainty, j.rows[static_cast<std::size_t>(r)].uncertainty) * kPi / 180.0;
    };
    for (int k = 0; k < n; ++k) {
      // A pole's photo's second tilt is held as its first.
      const double u = at_pole(k) ? std::max(kRollPrior * kPi / 180.0, row_uncertainty(j.row_of[static_cast<std::size_t>(k)]))
                                  : kRollPrior * kPi / 180.0;
      N.at<double>(roll_at(k), roll_at(k)) += 1.0 / (u * u);
    }
    for (int r = 0; r < nrows; ++r) N.at<double>((n - 1) + n + r, (n - 1) + n + r) += 1.0 / std::pow(row_uncertainty(r), 2);
    for (int k = 0; k < n; ++k)
      if (k != held) N.at<double>(yaw_at(k), yaw_at(k)) += 1e-6;
    cv::Mat step;
    if (!cv::solve(N, -g, step, cv::DECOMP_CHOLESKY)) break;
    double largest = 0.0;
    for (int k = 0; k < n; ++k) largest = std::max(largest, std::fabs(step.at<double>(roll_at(k))) * 180.0 / kPi);
    for (int r = 0; r < nrows; ++r) largest = std::max(largest, std::fabs(step.at<double>((n - 1) + n + r)) * 180.0 / kPi);
    if (largest < kSettled) break;
    for (int k = 0; k < n; ++k) {
      if (at_pole(k)) continue;
      j.roll[static_cast<std::size_t>(k)] += step.at<double>(roll_at(k)) * 180.0 / kPi;
    }
    for (int r = 0; r < nrows; ++r) {
      SphereRow& row = j.rows[static_cast<std::size_t>(r)];
      const double before = row.inclination;
      if (pole[static_cast<std::size_t>(r)]) {
        // Its camera turned, then told again as an inclination and a roll;
        // the yaw comes from the next measurement.
        const int k = row.photos[0];
        const double about[3] = {step.at<double>(incl_at(k)), yaw_at(k) >= 0 ? step.at<double>(yaw_at(k)) : 0.0,
                                 step.at<double>(roll_at(k))};
        turn_camera(about, (j.x[static_cast<std::size_t>(k)] - window_of(k).left) / j.f, row.inclination,
                    j.roll[static_cast<std::size_t>(k)]);
      } else {
        row.inclination += step.at<double>((n - 1) + n + r) * 180.0 / kPi;
      }
      row.corrected += row.inclination - before;
    }
  }
  // A pole's photo goes round by itself.
  for (int r = 0; r < nrows; ++r) j.full = j.full || j.rows[static_cast<std::size_t>(r)].closed || pole[static_cast<std::size_t>(r)];

  // The placement: whole pixels of the canvas, the fraction in each
  // mapping.  A full circle is laid out from its leftmost photo, the
  // photos within the widest window of it once more a circle further on,
  // so that the circle blends across its seam too.
  std::vector<double> at = j.x;
  int widest = 0;
  for (const Image& m : mapped) widest = std::max(widest, m.width);
  // The placement maps every photo again: the measured mappings go first.
  mapped = {};
  std::vector<std::pair<int, double>> layout;  // photo, column on the sphere
  if (j.full) {
    for (double& v : at) v -= std::floor(v / j.circumference) * j.circumference;
    const double least = *std::min_element(at.begin(), at.end());
    for (int k = 0; k < n; ++k) layout.emplace_back(k, at[static_cast<std::size_t>(k)]);
    for (int k = 0; k < n; ++k)
      if (at[static_cast<std::size_t>(k)] - least <= widest)
        layout.emplace_back(k, at[static_cast<std::size_t>(k)] + j.circumference);
  } else {
    for (int k = 0; k < n; ++k) layout.emplace_back(k, at[static_cast<std::size_t>(k)]);
  }
  double least_x = INFINITY, least_y = INFINITY;
  for (const auto& [k, x] : layout) {
    least_x = std::min(least_x, x);
    least_y = std::min(least_y, j.y[static_cast<std::size_t>(k)]);
  }
  j.left = trunc_to_int(std::floor(least_x));
  j.top = trunc_to_int(std::floor(least_y));
  RowJoin& pj = j.placed;
  pj.shifts.status = JoinStatus::ok;
  pj.spacing = j.f;
  for (const auto& [k, x] : layout) {
    report(JoinStage::place, k);
    const std::size_t i = static_cast<std::size_t>(k);
    PlacedPhoto p;
    const double fx = std::floor(x), fy = std::floor(j.y[i]);
    p.x = trunc_to_int(fx) - j.left;
    p.y = trunc_to_int(fy) - j.top;
    p.shift_x = x - fx;
    p.shift_y = j.y[i] - fy;
    // The window keeps its whole-pixel corner on the sphere; the yaw and
    // the fraction move the picture.
    const Window& w = window_of(k);
    std::optional<Image> m = map(k, OutputShift{p.shift_x, p.shift_y}, w.left);
    if (!m) return failed(j, JoinStatus::refused, name(k), name(k) + ": the sphere refused its window");
    p.mapped = std::move(*m);
    const SphereRow& row = j.rows[static_cast<std::size_t>(j.row_of[i])];
    p.axis_x = kPi * j.f - w.left + p.shift_x;
    p.axis_y = (kPi / 2.0 - row.inclination * kPi / 180.0) * j.f - w.top + p.shift_y;
    pj.width = std::max(pj.width, p.x + p.mapped.width);
    pj.height = std::max(pj.height, p.y + p.mapped.height);
    pj.photos.push_back(std::move(p));
    j.placed_photo.push_back(k);
  }
  if (j.full) {
    // A pole's window, wider than the circle, is whole from its left edge
    // on in any circle that starts before it; the others' once round.
    const bool any_pole = std::find(pole.begin(), pole.end(), 1) != pole.end();
    j.crop = any_pole ? trunc_to_int(std::floor(j.circumference)) : widest;
    j.width = j.full_width;
    pj.width = std::max(pj.width, j.crop + j.width);
  } else {
    j.crop = 0;
    j.width = pj.width;
  }
  j.height = pj.height;
  // Exposure gains from every overlap's, photo 0 at 1, then scaled to a
  // geometric mean of 1.
  std::vector<Tie> tg;
  for (const SphereOverlap& o : j.overlaps)
    tg.push_back({o.a, o.b, o.gain > 0.0 && std::isfinite(o.gain) ? std::log(o.gain) : 0.0, 1.0});
  const std::vector<double> lg = solve_ties(n, tg, 0.0);
  const double mean = std::accumulate(lg.begin(), lg.end(), 0.0) / n;
  for (const double g : lg) j.gains.push_back(std::exp(g - mean));
  j.status = JoinStatus::ok;
  return j;
}

Image blend_sphere(const SphereJoin& j, const BlendSettings& s) {
  if (j.status != JoinStatus::ok || j.placed.photos.empty()) return Image{};
  BlendSettings b = s;
  b.seams_by_axis = true;
  if (b.bands <= 0) {
    // The narrowest overlap across its seam: across within a row, down
    // from row to row.
    double narrowest = INFINITY;
    for (const SphereOverlap& o : j.overlaps) {
      const Image& a = j.placed.photos[static_cast<std::size_t>(o.a)].mapped;
      const Image& c = j.placed.photos[static_cast<std::size_t>(o.b)].mapped;
      narrowest = std::min(narrowest, o.between_rows
                                          ? std::min<double>(a.height, o.dy + c.height) - std::max(0.0, o.dy)
                                          : std::min<double>(a.width, o.dx + c.width) - std::max(0.0, o.dx));
    }
    b.bands = bands_for_overlap(narrowest);
  }
  b.gains.clear();
  for (const int k : j.placed_photo) b.gains.push_back(s.exposure ? j.gains[static_cast<std::size_t>(k)] : 1.0);
  Image canvas = blend_row(j.placed, b);
  if (canvas.width == 0 || !j.full) return canvas;
  // The circle's columns from the crop on, turned so that the sphere's
  // column 0 comes first.
  const int w = j.width;
  Image out = make_image(w, j.height, canvas.layout);
  const int turn = ((j.left + j.crop) % w + w) % w;
  const std::size_t bpp = static_cast<std::size_t>(canvas.bpp);
  for (int y = 0; y < j.height; ++y)
    for (int o = 0; o < w; ++o) std::memcpy(out.pixel((o + turn) % w, y), canvas.pixel(j.crop + o, y), bpp);
  return out;
}

std::vector<Image> seam_masks(const SphereJoin& j, double width) {
  std::vector<Image> masks;
  const RowJoin& pj = j.placed;
  if (j.status != JoinStatus::ok || pj.photos.size() < j.x.size()) return masks;
  // The copies by a full circle's seam too: each one's part is its own.
  const std::size_t n = pj.photos.size();
  // Which photo each canvas pixel belongs to, as the blend decides it.
  cv::Mat owner(pj.height, pj.width, CV_32S, cv::Scalar(-1)), rank(pj.height, pj.width, CV_64F, cv::Scalar(-1e30));
  for (std::size_t i = 0; i < n; ++i) {
    const PlacedPhoto& p = pj.photos[i];
    const PixelLayout& l = p.mapped.layout;
    const int sb = sample_bytes(l.type), nc = l.channels - 1;
    const double full = full_alpha(l.type);
    for (int y = 0; y < p.mapped.height; ++y)
      for (int x = 0; x < p.mapped.width; ++x) {
        const std::uint8_t* px = p.mapped.pixel(x, y) + nc * sb;
        double a = px[0];
        if (l.type == SampleType::u16) {
          std::uint16_t v;
          std::memcpy(&v, px, sizeof v);
          a = v;
        }
        a /= full;
        if (!(a > 0.0)) continue;
        const int cx = p.x + x, cy = p.y + y;
        const double score =
            (a >= 1.0 ? 2e6 : a * 1e6) - std::hypot(cx + 0.5 - (p.x + p.axis_x), cy + 0.5 - (p.y + p.axis_y));
        if (score > rank.at<double>(cy, cx)) {
          rank.at<double>(cy, cx) = score;
          owner.at<int>(cy, cx) = static_cast<int>(i);
        }
      }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const PlacedPhoto& p = pj.photos[i];
    Image m = make_image(p.mapped.width, p.mapped.height, PixelLayout{1, false, false, SampleType::u8});
    // Its part and those above it, within its picture and a fade around.
    const int pad = trunc_to_int(std::ceil(width)) + 2;
    const cv::Rect r(p.x - pad, p.y - pad, p.mapped.width + 2 * pad, p.mapped.height + 2 * pad);
    cv::Mat in(r.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        const int cx = r.x + x, cy = r.y + y;
        const int o = cx >= 0 && cy >= 0 && cx < pj.width && cy < pj.height ? owner.at<int>(cy, cx) : -1;
        in.at<std::uint8_t>(y, x) = o >= static_cast<int>(i) ? 255 : 0;
      }
    cv::Mat inside, outside;
    cv::distanceTransform(in, inside, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    cv::distanceTransform(255 - in, outside, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x) {
        const double d = in.at<std::uint8_t>(y + pad, x + pad) ? inside.at<float>(y + pad, x + pad) - 0.5
                                                                : 0.5 - outside.at<float>(y + pad, x + pad);
        const double v = i == 0 ? 1.0 : std::clamp(0.5 + d / std::max(1.0, width), 0.0, 1.0);
        m.pixel(x, y)[0] = static_cast<std::uint8_t>(trunc_to_int(v * 255.0 + 0.5));
      }
    masks.push_back(std::move(m));
  }
  return masks;
}

}  // namespace lentavo
