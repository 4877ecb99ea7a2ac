// Sizes libgimp's tile cache for a transform's access pattern: without room
// for the tiles a pass keeps busy, every line read refetches them from the
// host.  Shared with the benchmarks' pixel-region floors.
#pragma once

// Column passes: one column of tiles of the source, one of its left
// neighbour (a column that blends), one of the shadow, with room to spare.
void size_tile_cache_for_columns(int rows);
// Row passes: two neighbouring source rows and one output row.
void size_tile_cache_for_rows(int src_width, int dst_width);
// Column passes over bands: the band's tiles of the source, which the next
// columns mostly reuse, and one column of tiles of the shadow.
void size_tile_cache_for_bands(int band_width, int rows, int out_rows);
