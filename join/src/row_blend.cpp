#include "lentavo/row_blend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lentavo/numeric.hpp"
#include "lentavo/parallel.hpp"

namespace lentavo {
namespace {

// Rows of the canvas handled together where the work goes band by band.
constexpr int kStrip = 256;
// Bytes the photos blended at once may take, and how many at most: each
// holds its pyramids until its turn to be summed.
constexpr double kBlendMemory = 6e9;
constexpr int kMostAtOnce = 3;

double read_sample(const std::uint8_t* p, SampleType t) {
  if (t == SampleType::u16) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  return p[0];
}

void write_sample(std::uint8_t* p, SampleType t, double v, double full) {
  const double c = std::clamp(v, 0.0, full);
  const int i = trunc_to_int(c + 0.5);
  if (t == SampleType::u16) {
    const std::uint16_t s = static_cast<std::uint16_t>(i);
    std::memcpy(p, &s, sizeof s);
  } else {
    p[0] = static_cast<std::uint8_t>(i);
  }
}

// Continues a picture past where its alpha ends: each coarser level holds
// the alpha-weighted mean of the finer, and going back up every pixel
// takes its own colour as far as it is opaque and the coarser level's for
// the rest.  Pixels with any alpha keep their colour exactly.
cv::Mat filled(const cv::Mat& colour, const cv::Mat& alpha, int threads) {
  std::vector<cv::Mat> f(1), a{alpha};
  {
    cv::Mat a3;
    cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(colour.channels()), alpha), a3);
    f[0] = colour.mul(a3);
  }
  while (f.back().cols > 2 && f.back().rows > 2) {
    cv::Mat fd, ad;
    cv::pyrDown(f.back(), fd);
    cv::pyrDown(a.back(), ad);
    // The finest level serves only the next: on the way up the photo's
    // own colour takes its place.
    if (f.size() == 1) f[0].release();
    f.push_back(fd);
    a.push_back(ad);
  }
  // The coarsest level: the mean where anything is opaque.
  cv::Mat c = f.back().clone();
  {
    cv::Mat am;
    cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(colour.channels()), cv::max(a.back(), 1e-6)), am);
    c = c / am;
  }
  for (std::size_t k = f.size() - 1; k-- > 0;) {
    cv::Mat up;
    cv::pyrUp(c, up, k == 0 ? colour.size() : f[k].size());
    if (k == 0) {
      // Every pixel with any alpha keeps its own colour.
      const int nc = colour.channels();
      parallel_for(up.rows, threads, 64,
                   [&](int b, int e) {
                     for (int y = b; y < e; ++y) {
                       const float* al = alpha.ptr<float>(y);
                       const float* co = colour.ptr<float>(y);
                       float* u = up.ptr<float>(y);
                       for (int x = 0; x < up.cols; ++x)
                         if (al[x] > 0.0f)
                           for (int q = 0; q < nc; ++q) u[x * nc + q] = co[x * nc + q];
                     }
                   },
                   {});
      return up;
    }
    cv::Mat rest;
    cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(colour.channels()), cv::max(cv::Mat(1.0 - a[k]), 0.0)), rest);
    c = f[k] + up.mul(rest);
  }
  return c;
}

int bands_for(const RowJoin& j, const BlendSettings& s) {
  if (s.bands > 0) return std::min(s.bands, kMaxBands);
  double narrowest = 1e30;
  for (const JoinReport& r : j.shifts.joins) {
    const PlacedPhoto& p = j.photos[static_cast<std::size_t>(r.left)];
    narrowest = std::min(narrowest, p.mapped.width - std::fabs(r.shift));
  }
  return bands_for_overlap(narrowest);
}

}  // namespace

int bands_for_overlap(double narrowest) {
  int b = 1;
  while (b < kMaxBands && std::ldexp(1.0, b + 2) <= narrowest / 2.0) ++b;
  return b;
}

std::vector<double> row_gains(const RowJoin& j) {
  const std::size_t n = j.photos.size();
  std::vector<double> g(n, 1.0);
  if (n == 0 || j.shifts.order.size() != n) return g;
  for (std::size_t k = 0; k + 1 < n && k < j.shifts.joins.size(); ++k) {
    const JoinReport& r = j.shifts.joins[k];
    const double gain = r.gain > 0.0 && std::isfinite(r.gain) ? r.gain : 1.0;
    g[static_cast<std::size_t>(r.right)] = g[static_cast<std::size_t>(r.left)] * gain;
  }
  double log_mean = 0.0;
  for (double v : g) log_mean += std::log(v);
  log_mean /= static_cast<double>(n);
  for (double& v : g) v /= std::exp(log_mean);
  return g;
}

Image blend_row(const RowJoin& j, const BlendSettings& s) {
  if (j.photos.empty() || j.width <= 0 || j.height <= 0) return Image{};
  const PixelLayout layout = j.photos[0].mapped.layout;
  if ((layout.type != SampleType::u8 && layout.type != SampleType::u16) || layout.indexed || !layout.alpha ||
      layout.channels < 2)
    return Image{};
  for (const PlacedPhoto& p : j.photos)
    if (!(p.mapped.layout == layout)) return Image{};
  const int nc = layout.channels - 1;
  const double full = full_alpha(layout.type);
  const int sb = sample_bytes(layout.type);
  const int bands = bands_for(j, s);
  const int unit = 1 << bands;
  const int cw = (j.width + unit - 1) / unit * unit, ch = (j.height + unit - 1) / unit * unit;
  const std::vector<double> gains = s.gains.size() == j.photos.size() ? s.gains
                                    : s.exposure                       ? row_gains(j)
                                                                       : std::vector<double>(j.photos.size(), 1.0);

  const int threads = resolve_threads(s.threads);

  // Which photo each canvas pixel takes: opaque before partly transparent,
  // then the nearest centre column.  Band by band of rows, each band's
  // ranks its own.
  cv::Mat owner(ch, cw, CV_32S, cv::Scalar(-1));
  const int strips = (ch + kStrip - 1) / kStrip;
  parallel_for(strips, threads, 1,
               [&](int b, int e) {
                 for (int q = b; q < e; ++q) {
                   const int sy0 = q * kStrip, sy1 = std::min(ch, sy0 + kStrip);
                   cv::Mat rank(sy1 - sy0, cw, CV_32F, cv::Scalar(-1e30f));
                   for (std::size_t i = 0; i < j.photos.size(); ++i) {
                     const PlacedPhoto& p = j.photos[i];
                     const double centre = p.x + p.mapped.width / 2.0, axis_x = p.x + p.axis_x,
                                  axis_y = p.y + p.axis_y;
                     const int y0 = std::max(0, sy0 - p.y), y1 = std::min(p.mapped.height, sy1 - p.y);
                     for (int y = y0; y < y1; ++y)
                       for (int x = 0; x < p.mapped.width; ++x) {
                         const double a = read_sample(p.mapped.pixel(x, y) + nc * sb, layout.type) / full;
                         if (!(a > 0.0)) continue;
                         const int cx = p.x + x, cy = p.y + y;
                         const double distance = s.seams_by_axis ? std::hypot(cx + 0.5 - axis_x, cy + 0.5 - axis_y)
                                                                 : std::fabs(cx + 0.5 - centre);
                         const float score = static_cast<float>((a >= 1.0 ? 2e6 : a * 1e6) - distance);
                         if (score > rank.at<float>(cy - sy0, cx)) {
                           rank.at<float>(cy - sy0, cx) = score;
                           owner.at<int>(cy, cx) = static_cast<int>(i);
                         }
                       }
                   }
                 }
               },
               {});

  // The finest band needs no sum: each pixel takes its owner's alone, so
  // only that is kept, and the coarser bands are summed and weighed.
  const int type = CV_MAKETYPE(CV_32F, nc);
  cv::Mat fine = cv::Mat::zeros(ch, cw, type);
  std::vector<cv::Mat> acc(static_cast<std::size_t>(bands) + 1), weight(acc.size());
  for (int k = 1; k <= bands; ++k) {
    acc[static_cast<std::size_t>(k)] = cv::Mat::zeros(ch >> k, cw >> k, type);
    weight[static_cast<std::size_t>(k)] = cv::Mat::zeros(ch >> k, cw >> k, CV_32F);
  }
  // The photos' bands worked out side by side, a few at a time (each
  // holds its pyramids), and summed in the photos' order, so that the sums
  // do not depend on which finishes first.  The finest band's pixels are
  // each one photo's: those are written as they come.
  std::mutex turn_lock;
  std::condition_variable turn_changed;
  std::size_t turn = 0;
  const auto in_turn = [&](std::size_t i, const std::function<void()>& add) {
    std::unique_lock<std::mutex> hold(turn_lock);
    turn_changed.wait(hold, [&] { return turn == i; });
    if (add) add();
    ++turn;
    turn_changed.notify_all();
  };
  // As many at once as the largest photo's pyramids (some 64 bytes a
  // pixel) fit kBlendMemory.
  double largest = 1.0;
  for (const PlacedPhoto& p : j.photos)
    largest = std::max(largest, (p.mapped.width + 4.0 * unit) * (p.mapped.height + 4.0 * unit));
  const int at_once = std::clamp(trunc_to_int(kBlendMemory / (64.0 * largest)), 1, std::min(threads, kMostAtOnce));
  // The threads not on photos of their own share the lines of each.
  const int inner = std::max(1, threads / at_once);
  const auto contribute = [&](std::size_t i) {
    const PlacedPhoto& p = j.photos[i];
    // The photo's area with room for the coarsest band's reach, on the
    // coarsest band's grid.
    const int pad = 2 * unit;
    const int x0 = std::max(0, (p.x - pad) / unit * unit), y0 = std::max(0, (p.y - pad) / unit * unit);
    const int x1 = std::min(cw, (p.x + p.mapped.width + pad + unit - 1) / unit * unit);
    const int y1 = std::min(ch, (p.y + p.mapped.height + pad + unit - 1) / unit * unit);
    const cv::Rect roi(x0, y0, x1 - x0, y1 - y0);
    cv::Mat colour = cv::Mat::zeros(roi.size(), type), alpha = cv::Mat::zeros(roi.size(), CV_32F);
    cv::Mat mask(roi.size(), CV_32F);
    parallel_for(roi.height, inner, 64,
                 [&](int b, int e) {
                   for (int ry = b; ry < e; ++ry) {
                     const int* o = owner.ptr<int>(y0 + ry);
                     float* m = mask.ptr<float>(ry);
                     for (int x = 0; x < roi.width; ++x) m[x] = o[x0 + x] == static_cast<int>(i) ? 1.0f : 0.0f;
                     const int y = ry + y0 - p.y;
                     if (y < 0 || y >= p.mapped.height) continue;
                     float* c = colour.ptr<float>(ry);
                     float* a = alpha.ptr<float>(ry);
                     for (int x = 0; x < p.mapped.width; ++x) {
                       const int rx = p.x + x - x0;
                       const std::uint8_t* px = p.mapped.pixel(x, y);
                       for (int q = 0; q < nc; ++q)
                         c[rx * nc + q] = static_cast<float>(read_sample(px + q * sb, layout.type) * gains[i]);
                       a[rx] = static_cast<float>(read_sample(px + nc * sb, layout.type) / full);
                     }
                   }
                 },
                 {});
    cv::Mat g = filled(colour, alpha, inner), m = mask;
    colour.release();
    alpha.release();
    std::vector<cv::Mat> weighted(static_cast<std::size_t>(bands) + 1), masks(weighted.size());
    for (int k = 0; k <= bands; ++k) {
      cv::Mat lap = g, gd, md, up;
      if (k < bands) {
        cv::pyrDown(g, gd);
        cv::pyrUp(gd, up, g.size());
        // The finest band only where the photo owns the pixel.
        if (k > 0) lap = g - up;
      }
      if (k == 0) {
        parallel_for(roi.height, inner, 64,
                     [&](int b, int e) {
                       for (int y = b; y < e; ++y) {
                         const int* o = owner.ptr<int>(y0 + y);
                         const float* l = g.ptr<float>(y);
                         const float* u = up.empty() ? nullptr : up.ptr<float>(y);
                         float* f = fine.ptr<float>(y0 + y);
                         for (int x = 0; x < roi.width; ++x)
                           if (o[x0 + x] == static_cast<int>(i))
                             for (int q = 0; q < nc; ++q)
                               f[(x0 + x) * nc + q] = u ? l[x * nc + q] - u[x * nc + q] : l[x * nc + q];
                       }
                     },
                     {});
      } else {
        cv::Mat m3;
        cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(nc), m), m3);
        weighted[static_cast<std::size_t>(k)] = lap.mul(m3);
        masks[static_cast<std::size_t>(k)] = m;
      }
      if (k < bands) {
        cv::pyrDown(m, md);
        g = gd;
        m = md;
      }
    }
    g.release();
    in_turn(i, [&] {
      for (int k = 1; k <= bands; ++k) {
        const cv::Rect rk(x0 >> k, y0 >> k, roi.width >> k, roi.height >> k);
        acc[static_cast<std::size_t>(k)](rk) += weighted[static_cast<std::size_t>(k)];
        weight[static_cast<std::size_t>(k)](rk) += masks[static_cast<std::size_t>(k)];
      }
    });
  };
  parallel_for(static_cast<int>(j.photos.size()), at_once, 1,
               [&](int b, int e) {
                 for (int i = b; i < e; ++i) {
                   try {
                     contribute(static_cast<std::size_t>(i));
                   } catch (...) {
                     // The others' turns must still come.
                     in_turn(static_cast<std::size_t>(i), {});
                     throw;
                   }
                 }
               },
               {});
  // Each coarser band normalised by the weights it was given and the bands
  // summed, in place, down to the second finest.
  for (int k = bands; k >= 1; --k) {
    cv::Mat& a = acc[static_cast<std::size_t>(k)];
    {
      cv::Mat w3;
      cv::merge(std::vector<cv::Mat>(static_cast<std::size_t>(nc), cv::max(weight[static_cast<std::size_t>(k)], 1e-8)),
                w3);
      weight[static_cast<std::size_t>(k)].release();
      cv::divide(a, w3, a);
    }
    if (k < bands) {
      cv::Mat up;
      cv::pyrUp(acc[static_cast<std::size_t>(k) + 1], up, a.size());
      acc[static_cast<std::size_t>(k) + 1].release();
      cv::add(up, a, a);
    }
  }
  const cv::Mat& coarse = bands >= 1 ? acc[1] : fine;

  // The finest band added band by band of rows: each enlarged from the
  // next coarser with two of its rows to spare on either side, so that
  // every row comes out as from the whole.
  Image out = make_image(j.width, j.height, layout);
  const int out_strips = (j.height + kStrip - 1) / kStrip;
  parallel_for(out_strips, threads, 1,
               [&](int b, int e) {
                 for (int q = b; q < e; ++q) {
                   const int sy0 = q * kStrip, sy1 = std::min(j.height, sy0 + kStrip);
                   cv::Mat up;
                   int up_y = 0;
                   if (bands >= 1) {
                     const int c0 = std::max(0, sy0 / 2 - 2), c1 = std::min(coarse.rows, (sy1 + 1) / 2 + 2);
                     cv::pyrUp(coarse.rowRange(c0, c1), up, cv::Size(cw, 2 * (c1 - c0)));
                     up_y = 2 * c0;
                   }
                   for (int y = sy0; y < sy1; ++y) {
                     const float* f = fine.ptr<float>(y);
                     const float* u = bands >= 1 ? up.ptr<float>(y - up_y) : nullptr;
                     const int* o = owner.ptr<int>(y);
                     for (int x = 0; x < j.width; ++x) {
                       std::uint8_t* px = out.pixel(x, y);
                       if (o[x] < 0) continue;  // all zero: transparent
                       const PlacedPhoto& p = j.photos[static_cast<std::size_t>(o[x])];
                       const double a = read_sample(p.mapped.pixel(x - p.x, y - p.y) + nc * sb, layout.type);
                       for (int q = 0; q < nc; ++q)
                         write_sample(px + q * sb, layout.type, u ? u[x * nc + q] + f[x * nc + q] : f[x * nc + q], full);
                       write_sample(px + nc * sb, layout.type, a, full);
                     }
                   }
                 }
               },
               {});
  return out;
}

}  // namespace lentavo
