// A projection's exact geometry through the lens: the pinhole source
// position the geometry gives, moved to where the lens put that point on
// the photo, so that one resampling both undistorts and maps.  The kernel
// keeps the geometry's scales: the lens changes them by a few per cent at
// the corners.
#pragma once

#include "lentavo/lens.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

namespace lens_detail {

inline SourcePoint through(const LensDistortion& lens, SourcePoint p) {
  if (!p.valid) return p;
  const LensPoint d = distorted(lens, p.x, p.y);
  p.x = d.x;
  p.y = d.y;
  return p;
}

}  // namespace lens_detail

// The lens moves every point off its row and column, so no geometry stays
// separable through it; one whose terms are shared along a column keeps
// sharing them.
template <WarpGeometry G>
struct Lensed {
  G inner;
  LensDistortion lens;

  SourcePoint source(int x, int y) const { return lens_detail::through(lens, inner.source(x, y)); }
};

template <WarpGeometry G>
  requires ColumnTerms<G>
struct Lensed<G> {
  using Column = typename G::Column;
  G inner;
  LensDistortion lens;

  SourcePoint source(int x, int y) const { return lens_detail::through(lens, inner.source(x, y)); }
  Column column(int x) const { return inner.column(x); }
  SourcePoint at(const Column& c, int y) const { return lens_detail::through(lens, inner.at(c, y)); }
};

// A geometry separable by columns shares its column's terms the same way.
template <WarpGeometry G>
  requires(SeparableColumns<G> && !ColumnTerms<G>)
struct Lensed<G> {
  using Column = typename G::Column;
  G inner;
  LensDistortion lens;

  SourcePoint source(int x, int y) const { return lens_detail::through(lens, inner.source(x, y)); }
  Column column(int x) const { return inner.column(x); }
  SourcePoint at(const Column& c, int y) const {
    return lens_detail::through(lens, SourcePoint{c.valid, c.x, inner.row_in(c, y), c.sx, c.sy});
  }
};

// The warp through the geometry, and through the lens when there is one.
template <WarpGeometry G>
void warp_through_lens(const G& geometry, const LensDistortion* lens, const WarpExtent& extent,
                       const PixelLayout& layout, const LineIo& io, int threads) {
  if (lens == nullptr)
    warp(geometry, extent, layout, io, threads);
  else
    warp(Lensed<G>{geometry, *lens}, extent, layout, io, threads);
}

}  // namespace lentavo
