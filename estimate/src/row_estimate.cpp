/*
 * Finds the one camera inclination shared by a row of photos, together with a roll for each photo.
 * The photos are first estimated singly and in parallel, and one whose inclination stands far from
 * the others ends the run. The segments those estimates used are then pooled, grouped into lines
 * and fitted jointly with robust weights, starting from the single results. Redrawing whole lines
 * with the fit's final weights gives the uncertainty. Segments, weights and residuals share one
 * index order, and a segment's photo number selects its roll, so the pool must stay unchanged from
 * the fit to the end.
 */
#include "lentavo/row_estimate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"
#include "robust.hpp"

namespace lentavo {
namespace {

// Angles enter and leave in degrees; all fitting below is in radians.
constexpr double kDeg = kPi / 180.0;
// As in the single estimate: segments of one straight line cross the
// centre row this close together; a segment agrees within kAgree pixels.
constexpr double kSameLine = 6.0;
// Also the upper limit of the biweight's cutoff in the joint fit.
constexpr double kAgree = 1.5;
// If every draw solves, the 16 and 84 per cent points are entries 32 and 168 of the sorted
// results.
constexpr int kBootstrap = 200;

// A segment about its photo's principal point, x right, y down, with the
// photo it belongs to (its index among the fitted photos) and its line.
struct Seg {
  double x1, y1, x2, y2;
  // Focal length in pixels, which puts the image plane at z = f.
  double f;
  // Indexes Params::r, and plus one it is the roll's row in the normal matrix.
  int photo;
  int line;  // counted over all photos
};

struct Vec3 {
  double x, y, z;
};

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The upward vertical in camera axes, as a unit vector. With a = r = 0 it is (0, -1, 0), straight
// up the picture because y runs down; a turns it towards the optical axis z.
Vec3 up_direction(double a, double r) {
  return {-std::sin(r) * std::cos(a), -std::cos(r) * std::cos(a), std::sin(a)};
}

// Signed distance of the segment's first end from the line through its
// midpoint towards the vanishing direction u (the single estimate's).
double residual(const Seg& s, const Vec3& u) {
  const Vec3 m{(s.x1 + s.x2) / 2.0, (s.y1 + s.y2) / 2.0, s.f};
  // Normal of the plane through the camera centre, the midpoint and u. That plane cuts the image
  // in the line n.x*x + n.y*y + n.z*f = 0, so dividing by the length of (n.x, n.y) gives pixels.
  // Example: ends (10, -50) and (12, 50), f = 1000, u = (0, -1, 0) give n = (1000, 0, -11) and a
  // residual of -1.
  const Vec3 n = cross(m, u);
  const double h = std::hypot(n.x, n.y);
  // The midpoint lies on the vanishing point itself, so no direction is defined; the segment's
  // whole length stands in as its error.
  if (h == 0.0) return std::hypot(s.x2 - s.x1, s.y2 - s.y1);
  return ((n.x * s.x1 + n.y * s.y1) + n.z * s.f) / h;
}

// The x at which the line through the midpoint towards u meets y = 0, measured from the principal
// point. A line with n.x = 0 runs level and has no single crossing; it is given 0.
double centre_crossing(const Seg& s, const Vec3& u) {
  const Vec3 m{(s.x1 + s.x2) / 2.0, (s.y1 + s.y2) / 2.0, s.f};
  const Vec3 n = cross(m, u);
  return n.x == 0.0 ? 0.0 : -(n.z * s.f) / n.x;
}

// The joint unknowns: the inclination first, then one roll per photo
// (radians).
struct Params {
  double a = 0.0;
  std::vector<double> r;
};

// Weighted Gauss-Newton steps with the weights fixed.  The normal matrix
// has the inclination's row full and the rolls' block diagonal; at a
// dozen photos a dense solve costs nothing.  cov_aa, when given, receives
// the inclination's entry of the inverse normal matrix at the last step.
bool gauss_newton(const std::vector<Seg>& segs, const std::vector<double>& w, int steps, Params* p,
                  double* inv_aa = nullptr) {
  // Half-width in radians of the central differences that stand in for analytic derivatives.
  constexpr double h = 1e-6;
  const int n = static_cast<int>(p->r.size()) + 1;
  for (int it = 0; it < steps; ++it) {
    cv::Mat A = cv::Mat::zeros(n, n, CV_64F), b = cv::Mat::zeros(n, 1, CV_64F);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // Rejected segments add nothing. If a photo's segments all have weight zero, its roll's row
      // stays zero and the solve below fails.
      if (w[i] == 0.0) continue;
      const Seg& s = segs[i];
      const double r = p->r[static_cast<std::size_t>(s.photo)];
      const double e = residual(s, up_direction(p->a, r));
      const double ja = (residual(s, up_direction(p->a + h, r)) - residual(s, up_direction(p->a - h, r))) / (2.0 * h);
      const double jr = (residual(s, up_direction(p->a, r + h)) - residual(s, up_direction(p->a, r - h))) / (2.0 * h);
      const int k = s.photo + 1;
      A.at<double>(0, 0) += w[i] * ja * ja;
      A.at<double>(0, k) += w[i] * ja * jr;
      A.at<double>(k, 0) += w[i] * ja * jr;
      A.at<double>(k, k) += w[i] * jr * jr;
      b.at<double>(0) += w[i] * ja * e;
      b.at<double>(k) += w[i] * jr * e;
    }
    cv::Mat d;
    // Cholesky needs a positive definite matrix, so an unknown that no segment fixes ends here. p
    // then keeps the steps already taken, and callers must heed the result.
    if (!cv::solve(A, b, d, cv::DECOMP_CHOLESKY)) return false;
    // Taken before p moves, so the inverse belongs to the point at which the residuals were
    // linearised.
    if (inv_aa) {
      cv::Mat inv;
      if (!(cv::invert(A, inv, cv::DECOMP_CHOLESKY) > 0.0)) return false;
      *inv_aa = inv.at<double>(0, 0);
    }
    double largest = std::fabs(d.at<double>(0));
    // b holds the gradient J'We, hence the step is subtracted.
    p->a -= d.at<double>(0);
    for (int k = 1; k < n; ++k) {
      p->r[static_cast<std::size_t>(k - 1)] -= d.at<double>(k);
      largest = std::max(largest, std::fabs(d.at<double>(k)));
    }
    if (largest < 1e-12 && inv_aa == nullptr) break;
  }
  return true;
}

// ok is set only after the covariance is known; until then p and w may hold an unfinished fit.
struct JointFit {
  bool ok = false;
  Params p;
  std::vector<double> w;
  double cov_aa = 0.0;  // radians squared
};

// Iteratively reweighted: the segments agreed with their own photo's fit,
// and keep agreeing with the joint one unless the common inclination
// does not suit them.
JointFit fit_joint(const std::vector<Seg>& segs, Params start) {
  JointFit fit;
  fit.p = std::move(start);
  fit.w.assign(segs.size(), 1.0);
  if (segs.empty()) return fit;
  // The first round admits residuals up to 3 pixels, as the common inclination may not yet suit
  // each photo; later rounds use the cutoff found in the round before.
  double c = 2.0 * kAgree;
  std::vector<double> e(segs.size());
  for (int round = 0; round < 12; ++round) {
    std::vector<double> inl;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      e[i] = residual(segs[i], up_direction(fit.p.a, fit.p.r[static_cast<std::size_t>(segs[i].photo)]));
      if (std::fabs(e[i]) < c) inl.push_back(std::fabs(e[i]));
    }
    if (inl.size() < 3) return fit;
    // The factor turns a median absolute residual into a standard deviation for normal errors, and
    // the floor keeps the cutoff above zero when the segments fit almost exactly. A median of 0.1
    // gives sigma 0.148 and c = 0.69; a median of 0.3 would give 2.08 and is held to 1.5.
    const double sigma = std::max(1.4826 * median(inl), 0.02);
    c = std::min(4.685 * sigma, kAgree);
    for (std::size_t i = 0; i < segs.size(); ++i) fit.w[i] = tukey(e[i], c);
    const Params before = fit.p;
    if (!gauss_newton(segs, fit.w, 3, &fit.p)) return fit;
    double moved = std::fabs(fit.p.a - before.a);
    for (std::size_t k = 0; k < fit.p.r.size(); ++k) moved = std::max(moved, std::fabs(fit.p.r[k] - before.r[k]));
    // At least four rounds run, since weights and parameters change each other.
    if (moved < 1e-10 && round > 2) break;
  }
  // The extra step serves only to get the inverse matrix; it moves a copy, so fit.p stays put.
  Params last = fit.p;
  double inv_aa = 0.0;
  if (!gauss_newton(segs, fit.w, 1, &last, &inv_aa)) return fit;
  double ss = 0.0, sw = 0.0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const double ei = residual(segs[i], up_direction(fit.p.a, fit.p.r[static_cast<std::size_t>(segs[i].photo)]));
    ss += fit.w[i] * ei * ei;
    sw += fit.w[i];
  }
  // The weights' sum acts as the number of observations, less one inclination and one roll per
  // photo. Three photos with weights summing to 40 leave 40 - 4 = 36. The negated test also turns
  // away a NaN.
  const double dof = sw - static_cast<double>(fit.p.r.size() + 1);
  if (!(dof > 0.0)) return fit;
  fit.cov_aa = (ss / dof) * inv_aa;
  fit.ok = true;
  return fit;
}

// The segments of the photos in `which` (indices into own), numbered
// photo by photo, their lines counted over all.
struct Pool {
  std::vector<Seg> segs;
  std::vector<std::vector<std::vector<std::size_t>>> lines;  // per photo, per line: segment indices
  // Starting point of the joint fit: each photo's own roll and the median of their inclinations.
  Params start;
};

Pool pool(const std::vector<const Image*>& photos, const std::vector<InclinationEstimate>& own,
          const std::vector<std::size_t>& which, double viewangle_deg) {
  Pool pl;
  int line = 0;
  std::vector<double> incl;
  for (std::size_t k = 0; k < which.size(); ++k) {
    const std::size_t i = which[k];
    const Image& img = *photos[i];
    const double cx = img.width / 2.0, cy = img.height / 2.0;
    // A 4000 pixel wide photo seen at 90 degrees has f = 2000 / tan(45 degrees) = 2000.
    const double f = cx / std::tan(viewangle_deg * kDeg / 2.0);
    // The photo's own estimate, not a joint one, decides which segments share a line.
    const Vec3 u = up_direction(own[i].inclination * kDeg, own[i].roll * kDeg);
    std::vector<std::pair<double, std::size_t>> at;
    for (const EdgeSegment& e : own[i].used) {
      const Seg s{e.x1 - cx, e.y1 - cy, e.x2 - cx, e.y2 - cy, f, static_cast<int>(k), 0};
      at.emplace_back(centre_crossing(s, u), pl.segs.size());
      pl.segs.push_back(s);
    }
    std::sort(at.begin(), at.end());
    pl.lines.emplace_back();
    for (std::size_t j = 0; j < at.size(); ++j) {
      // The gap is taken to the neighbour, not to the line's first segment, so a line can be wider
      // than the limit: crossings at 100, 105 and 110 make one line, and 117 begins the next. This
      // relies on the sort above.
      if (j == 0 || at[j].first - at[j - 1].first > kSameLine) {
        pl.lines.back().emplace_back();
        ++line;
      }
      pl.segs[at[j].second].line = line - 1;
      pl.lines.back().back().push_back(at[j].second);
    }
    pl.start.r.push_back(own[i].roll * kDeg);
    incl.push_back(own[i].inclination * kDeg);
  }
  pl.start.a = median(incl);
  return pl;
}

// Values that would round to zero are set to zero first, so that -0.0004 at three decimals prints
// as 0.000 and not -0.000.
std::string fixed(double v, int decimals) {
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Starts from the same state for each estimate, so equal input gives equal uncertainty. n must not
// be zero; the drawing loop meets this because it does not run for a photo without lines.
struct Draws {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::size_t below(std::size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::size_t>(s % n);
  }
};

}  // namespace

// The result's photos keep the order of the input, and failures are told through status and
// message. An empty lenses list means no lens for any photo.
RowEstimate estimate_row_inclination(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                                     double viewangle_deg, int threads, const std::vector<const LensDistortion*>& lenses) {
  RowEstimate out;
  if (photos.size() != names.size() || (!lenses.empty() && lenses.size() != photos.size())) {
    out.message = "one name per photo is needed";
    if (photos.size() == names.size()) out.message = "one lens per photo is needed";
    return out;
  }
  // Filled in before the later checks, so that their early returns still carry the names.
  for (std::size_t i = 0; i < photos.size(); ++i) {
    RowPhotoEstimate p;
    p.name = names[i];
    out.photos.push_back(p);
  }
  if (photos.size() < 2) {
    out.status = RowEstimateStatus::too_few_photos;
    out.message = "a row needs at least two photos (" + std::to_string(photos.size()) + " given)";
    return out;
  }
  // The photos' own estimates are independent: one per thread.
  std::vector<InclinationEstimate> own(photos.size());
  parallel_for(static_cast<int>(photos.size()), threads, 1,
               [&](int b, int e) {
                 // Each index writes only its own slot of own, so the threads need no lock. A null
                 // photo is passed over and keeps a default result.
                 for (int i = b; i < e; ++i)
                   if (photos[static_cast<std::size_t>(i)])
                     own[static_cast<std::size_t>(i)] = estimate_inclination(
                         *photos[static_cast<std::size_t>(i)], viewangle_deg,
                         Box{0, 0, photos[static_cast<std::size_t>(i)]->width, photos[static_cast<std::size_t>(i)]->height},
                         lenses.empty() ? nullptr : lenses[static_cast<std::size_t>(i)]);
               },
               {});
  std::vector<std::size_t> usable;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    out.photos[i].own = own[i];
    // Bad input in one photo ends the whole estimate, whereas a photo that merely gave no estimate
    // is left out of usable.
    if (own[i].status == EstimateStatus::bad_input) {
      out.status = RowEstimateStatus::bad_input;
      out.photo = names[i];
      out.message = names[i] + ": " + (photos[i] ? own[i].message : std::string("no picture"));
      return out;
    }
    if (own[i].status == EstimateStatus::ok) usable.push_back(i);
  }

  // Each photo against what the others give on their own: the median of
  // their inclinations, which a photo of another row among them cannot
  // pull as it would pull a fit that included it, and the median of their
  // uncertainties.
  std::size_t worst = photos.size();
  double worst_dev = 0.0, worst_row = 0.0, worst_unc = 0.0;
  if (usable.size() >= 2) {
    for (std::size_t k = 0; k < usable.size(); ++k) {
      std::vector<double> incl, unc;
      for (std::size_t j : usable)
        if (j != usable[k]) {
          incl.push_back(own[j].inclination);
          unc.push_back(own[j].uncertainty);
        }
      std::sort(incl.begin(), incl.end());
      const std::size_t m = incl.size();
      // The two middle values are averaged here, unlike in median(): others at 1.0 and 2.0 give
      // 1.5, not 2.0.
      const double row = m % 2 ? incl[m / 2] : (incl[m / 2 - 1] + incl[m / 2]) / 2.0;
      const double u = median(unc);
      const InclinationEstimate& e = own[usable[k]];
      const double diff = std::fabs(e.inclination - row);
      // The difference in units of both uncertainties combined. Inclinations 5.0 and 2.0 with
      // uncertainties 0.3 and 0.4 give 3.0 / 0.5 = 6. The small floor prevents a division by zero.
      const double dev = diff / std::max(std::hypot(e.uncertainty, u), 1e-9);
      // Both limits must be passed, so a tiny difference between very certain photos is tolerated.
      // With only two usable photos both deviate equally, and the strict comparison keeps the
      // first.
      if (diff > kForeignFloor && dev > kForeignDeviations && dev > worst_dev) {
        worst = usable[k];
        worst_dev = dev;
        worst_row = row;
        worst_unc = u;
      }
    }
  }
  if (worst < photos.size()) {
    out.status = RowEstimateStatus::foreign_photo;
    out.photo = names[worst];
    out.message = names[worst] + " is not of this row: its inclination " + fixed(own[worst].inclination, 3) +
                  " (uncertainty " + fixed(own[worst].uncertainty, 3) + ") lies far from the other photos' " +
                  fixed(worst_row, 3) + " (uncertainty " + fixed(worst_unc, 3) + ")";
    return out;
  }

  // From here photo numbers count within usable, no longer within photos.
  const Pool pl = pool(photos, own, usable, viewangle_deg);
  int lines = 0;
  for (const auto& l : pl.lines) lines += static_cast<int>(l.size());
  out.lines = lines;
  // Set ahead for both failures below, too few lines and a failed fit.
  out.status = RowEstimateStatus::not_enough_lines;
  if (lines < kMinLines || usable.empty()) {
    out.message = "not enough vertical lines in the photos together (" + std::to_string(lines) + " found, " +
                  std::to_string(kMinLines) + " needed)";
    return out;
  }
  const JointFit fit = fit_joint(pl.segs, pl.start);
  if (!fit.ok) {
    out.message = "the photos' vertical lines do not meet in one inclination";
    return out;
  }

  // Lines, not segments, are drawn, each photo keeping its count, so that
  // every draw still fixes every roll.
  Draws draws;
  std::vector<double> as;
  std::vector<double> w(pl.segs.size());
  for (int b = 0; b < kBootstrap; ++b) {
    // Each photo draws as many lines as it has, with replacement. A line drawn twice counts double
    // and one not drawn counts zero, on top of the weights of the joint fit, which are not found
    // anew.
    std::fill(w.begin(), w.end(), 0.0);
    for (const auto& photo_lines : pl.lines)
      for (std::size_t k = 0; k < photo_lines.size(); ++k)
        for (std::size_t i : photo_lines[draws.below(photo_lines.size())]) w[i] += fit.w[i];
    Params p = fit.p;
    // A draw whose matrix cannot be solved is dropped.
    if (gauss_newton(pl.segs, w, 4, &p)) as.push_back(p.a);
  }
  double spread = 0.0;
  if (as.size() > 10) {
    std::sort(as.begin(), as.end());
    // Half the distance between these two percentiles is one standard deviation for a normal
    // spread, and a few wild draws hardly move it.
    const std::size_t lo = as.size() * 16 / 100, hi = as.size() * 84 / 100;
    spread = (as[hi] - as[lo]) / 2.0;
  }
  out.status = RowEstimateStatus::ok;
  out.message.clear();
  out.inclination = fit.p.a / kDeg;
  // The larger of the two uncertainties is reported. With ten or fewer solved draws the spread is
  // zero and the fit's covariance alone decides.
  out.uncertainty = std::sqrt(std::max(spread * spread, fit.cov_aa)) / kDeg;
  for (std::size_t k = 0; k < usable.size(); ++k) {
    RowPhotoEstimate& p = out.photos[usable[k]];
    p.used = true;
    p.roll = fit.p.r[k] / kDeg;
    double ss = 0.0, sw = 0.0;
    for (std::size_t i = 0; i < pl.segs.size(); ++i) {
      if (pl.segs[i].photo != static_cast<int>(k)) continue;
      // Counts segments of weight zero too, though they have no part in rms_px.
      ++p.segments;
      const double e = residual(pl.segs[i], up_direction(fit.p.a, fit.p.r[k]));
      ss += fit.w[i] * e * e;
      sw += fit.w[i];
    }
    p.rms_px = sw > 0.0 ? std::sqrt(ss / sw) : 0.0;
    // Positive where the photo's own inclination is larger than the joint one.
    p.residual = p.own.inclination - out.inclination;
    p.deviation = std::fabs(p.residual) / std::hypot(p.own.uncertainty, out.uncertainty);
  }
  return out;
}

// One summary line, then one line per photo in input order; a failed estimate gives a single line
// without a line end.
std::string format_row_estimate(const RowEstimate& e) {
  if (e.status != RowEstimateStatus::ok) return "no estimate: " + e.message;
  int used = 0;
  for (const RowPhotoEstimate& p : e.photos) used += p.used ? 1 : 0;
  std::string s = "inclination=" + fixed(e.inclination, 3) + " uncertainty=" + fixed(e.uncertainty, 3) +
                  " lines=" + std::to_string(e.lines) + " photos=" + std::to_string(used) + "\n";
  for (const RowPhotoEstimate& p : e.photos) {
    if (!p.used) {
      s += p.name + ": no lines used (" + p.own.message + ")\n";
      continue;
    }
    s += p.name + ": own=" + fixed(p.own.inclination, 3) + " residual=" + fixed(p.residual, 3) +
         " roll=" + fixed(p.roll, 3) + " segments=" + std::to_string(p.segments) + "\n";
  }
  return s;
}

}  // namespace lentavo
