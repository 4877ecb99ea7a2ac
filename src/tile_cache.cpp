/*
 * Sizes libgimp's tile cache from the tiles that a pass by columns, rows or bands can span; each
 * call replaces the previous size.
 */
#include "tile_cache.hpp"

#include <libgimp/gimp.h>

void size_tile_cache_for_columns(int rows) {
  // The 2 covers partly touched tiles at both ends: 130 rows over 64-high tiles can touch 4.
  const int per_column = rows / static_cast<int>(gimp_tile_height()) + 2;
  gimp_tile_cache_ntiles(static_cast<gulong>(4 * per_column));
}

void size_tile_cache_for_rows(int src_width, int dst_width) {
  const int tw = static_cast<int>(gimp_tile_width());
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * (2 * (src_width / tw + 2) + (dst_width / tw + 2))));
}

void size_tile_cache_for_bands(int band_width, int rows, int out_rows) {
  const int tw = static_cast<int>(gimp_tile_width()), th = static_cast<int>(gimp_tile_height());
  // A band spans tiles both ways, so the two counts multiply.
  const int band = (band_width / tw + 2) * (rows / th + 2);
  gimp_tile_cache_ntiles(static_cast<gulong>(2 * band + 2 * (out_rows / th + 2)));
}
