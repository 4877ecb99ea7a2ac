/*
 * Describes how a tilted and rolled camera stands and converts picture positions into directions.
 * make_pose turns an angle in radians and a Roll into three axes, which direction_of and sees_pole
 * both need.
 */
#include "lentavo/roll.hpp"

#include "lentavo/numeric.hpp"

namespace lentavo {

Roll make_roll(double degrees) {
  if (degrees == 0.0) return {};
  const double q = (degrees * kPi) / 180.0;
  return {std::sin(q), std::cos(q)};
}

Pose make_pose(double a, const Roll& q) {
  const double sp = std::sin(a), cp = std::cos(a);
  const double r0[3] = {1.0, 0.0, 0.0}, d0[3] = {0.0, -cp, sp};
  Pose p{};
  for (int i = 0; i < 3; ++i) {
    p.r[i] = q.c * r0[i] + q.s * d0[i];
    p.d[i] = q.c * d0[i] - q.s * r0[i];
  }
  p.f[0] = 0.0;
  p.f[1] = sp;
  p.f[2] = cp;
  return p;
}

Direction direction_of(const Frame& fr, const Pose& p, double x, double y) {
  const double dx = x - fr.cx, dy = y - fr.cy;
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = (p.r[i] * dx + p.d[i] * dy) + p.f[i] * fr.f;
  return {std::atan2(v[0], v[2]), std::atan2(v[1], std::hypot(v[0], v[2]))};
}

bool sees_pole(const Frame& fr, const Pose& p, int pole) {
  const double up = pole > 0 ? 1.0 : -1.0;
  const double z = p.f[1] * up;
  // At zero or below, the pole lies beside or behind the camera, where dividing by z would give no
  // true position in the picture.
  if (!(z > 0.0)) return false;
  const double x = fr.cx + fr.f * (p.r[1] * up) / z, y = fr.cy + fr.f * (p.d[1] * up) / z;
  const Box& b = fr.box;
  return x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2;
}

}  // namespace lentavo
