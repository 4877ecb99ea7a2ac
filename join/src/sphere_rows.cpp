/*
 * Groups photos into rows of similar camera inclination for a join on the sphere. Each photo is
 * measured separately, in parallel; those with a usable estimate that see no pole are sorted and
 * cut into rows at wide gaps, while the others become rows of one. The lists rows and inclinations
 * stay index for index, ascending, with the unmeasured photos last.
 */
#include "lentavo/sphere_rows.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "lentavo/parallel.hpp"
#include "lentavo/sphere.hpp"
#include "lentavo/transform.hpp"
#include "lentavo/sphere_join.hpp"

namespace lentavo {

SphereRows find_sphere_rows(const std::vector<const Image*>& photos, const std::vector<std::string>& names,
                            double viewangle, int threads, const std::vector<const LensDistortion*>& lenses) {
  SphereRows r;
  {
    const RowShifts checked = check_photos(photos, names);
    if (checked.status != JoinStatus::ok) {
      r.status = checked.status;
      r.photo = checked.photo;
      r.message = checked.message;
      return r;
    }
  }
  const int n = static_cast<int>(photos.size());
  r.own.resize(photos.size());
  // own has its full size before the workers start, so each writes only its own slots and nothing
  // reallocates.
  parallel_for(n, threads, 1,
               [&](int b, int e) {
                 for (int k = b; k < e; ++k) {
                   const Image& img = *photos[static_cast<std::size_t>(k)];
                   r.own[static_cast<std::size_t>(k)] =
                       estimate_inclination(img, viewangle, Box{0, 0, img.width, img.height},
                                            k < static_cast<int>(lenses.size()) ? lenses[static_cast<std::size_t>(k)] : nullptr);
                 }
               },
               {});
  const auto incl = [&](int k) { return r.own[static_cast<std::size_t>(k)].inclination; };
  // A photo that sees a pole at its own estimate is a row of its own: its
  // yaw and roll are one turn, and its window goes all round.
  const auto sees_a_pole = [&](int k) {
    const InclinationEstimate& e = r.own[static_cast<std::size_t>(k)];
    TransformVals v = kDefaultVals;
    v.viewangle = static_cast<float>(viewangle);
    v.inclination = static_cast<float>(e.inclination);
    v.perspective = 0;
    const std::optional<SpherePlan> p =
        plan_sphere(v, Box{0, 0, photos[static_cast<std::size_t>(k)]->width, photos[static_cast<std::size_t>(k)]->height},
                    nullptr, e.roll);
    return p && p->full;
  };
  std::vector<int> by, alone, poles;
  for (int k = 0; k < n; ++k)
    (r.own[static_cast<std::size_t>(k)].status != EstimateStatus::ok ? alone : sees_a_pole(k) ? poles : by).push_back(k);
  std::stable_sort(by.begin(), by.end(), [&](int a, int b) { return incl(a) < incl(b); });
  for (std::size_t k = 0; k < by.size(); ++k) {
    // Only neighbours are compared, so a row can span more than kRowGap: with a limit of G, photos
    // at 0, 0.8G and 1.6G share one row.
    if (k == 0 || incl(by[k]) - incl(by[k - 1]) > kRowGap) r.rows.emplace_back();
    r.rows.back().push_back(by[k]);
  }
  for (std::vector<int>& row : r.rows) {
    std::vector<double> v;
    for (const int k : row) v.push_back(incl(k));
    const std::size_t m = v.size();
    // The median relies on the order by inclination, which the index sort below destroys: 10, 12,
    // 20 give 12, and 10, 12 give 11.
    r.inclinations.push_back(m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0);
    std::sort(row.begin(), row.end());
  }
  for (const int k : poles) {
    // The search needs ascending numbers, so the NAN rows may be added only after this loop. rows
    // grows first because inserting into inclinations invalidates at.
    const auto at = std::upper_bound(r.inclinations.begin(), r.inclinations.end(), incl(k));
    r.rows.insert(r.rows.begin() + (at - r.inclinations.begin()), {k});
    r.inclinations.insert(at, incl(k));
  }
  for (const int k : alone) {
    r.rows.push_back({k});
    r.inclinations.push_back(NAN);
  }
  r.status = JoinStatus::ok;
  return r;
}

}  // namespace lentavo
