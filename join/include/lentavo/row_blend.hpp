// The placed photos of a row blended into one picture.
//
// Each canvas pixel belongs to the photo whose centre column lies nearest
// among those opaque there, so the seams run down the middle of every
// overlap.  Across a seam the photos are blended band by band (Burt and
// Adelson's multi-band blending, on OpenCV's pyramids in single-precision
// floats): fine detail over a few pixels, the broad tones over the width
// of the coarsest band, so that neither a cut nor a ghost shows.  Each
// photo's picture is first continued smoothly past its own edge, so that
// the coarse bands see no step to transparent there.  Optionally each
// photo's exposure is matched to its neighbours' first, by the gains the
// shifts measured on the overlaps.  The canvas is transparent where no
// photo is.
#pragma once

#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/row_join.hpp"

namespace lentavo {

struct BlendSettings {
  int bands = 0;          // 0: from the narrowest overlap, at most kMaxBands
  bool exposure = false;  // match the photos' exposures first
  // Each photo's gain, in place of the row's chain of them, when given.
  std::vector<double> gains;
  // Each canvas pixel to the photo whose axis (PlacedPhoto) lies nearest,
  // rather than the nearest centre column: seams between rows as well.
  bool seams_by_axis = false;
  int threads = 0;  // 0: every core; the bytes are the same for any count
};

inline constexpr int kMaxBands = 7;

// Bands for the narrowest overlap (pixels): the coarsest a quarter of it wide.
int bands_for_overlap(double narrowest);

// The photos' gains for exposure matching: 1 for the first of the row,
// each neighbour's from the join's gain, then scaled so that their
// geometric mean is 1.
std::vector<double> row_gains(const RowJoin& j);

// The row's photos (8- or 16-bit, gray or RGB, with alpha, as join_row
// gives them) on one canvas of j.width x j.height in the same layout; an
// empty image for any other layout or photos of different layouts.
Image blend_row(const RowJoin& j, const BlendSettings& s);

}  // namespace lentavo
