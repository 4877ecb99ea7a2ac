// A projection's exact geometry through the lens: the pinhole source
// position the geometry gives, moved to where the lens put that point on
// the photo, so that one resampling both undistorts and maps.  The kernel
// keeps the geometry's scales: the lens changes them by a few per cent at
// the corners.
#pragma once

#include "lentavo/lens.hpp"
#include "lentavo/warp.hpp"

namespace lentavo {

template <WarpGeometry G>
struct Lensed {
  G inner;
  LensDistortion lens;

  SourcePoint source(int x, int y) const {
    SourcePoint p = inner.source(x, y);
    if (!p.valid) return p;
    const LensPoint d = distorted(lens, p.x, p.y);
    p.x = d.x;
    p.y = d.y;
    return p;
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
