// Line access through which a transform reads its source and writes its
// output.  The host layer backs it with pixel regions, the in-memory image
// with plain buffers.  Coordinates are those of the drawable; buffers hold
// bpp bytes per pixel, packed, in row-major order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace lentavo {

struct LineIo {
  std::function<void(std::uint8_t* buf, int x, int y, int height)> read_col;
  std::function<void(std::uint8_t* buf, int x, int y, int width)> read_row;
  std::function<void(std::uint8_t* buf, int x, int y, int width, int height)> read_rect;
  std::function<void(const std::uint8_t* buf, int x, int y, int height)> write_col;
  std::function<void(const std::uint8_t* buf, int x, int y, int width)> write_row;
  // Optional: the source rectangle in place, without a copy, as a pointer to
  // its first pixel and the byte distance between its rows.  A source held
  // in memory offers it; a host's tiles do not.
  std::function<const std::uint8_t*(int x, int y, int width, int height, std::size_t* stride)> view_rect;
  // Optional, beside view_rect, for a source filled top to bottom while it
  // is read: the same view at once, before its rows are all there; a reader
  // calls wait_rows(first, end) before it reads rows [first, end) of it.
  std::function<const std::uint8_t*(int x, int y, int width, int height, std::size_t* stride)> view_filling;
  std::function<void(int first, int end)> wait_rows;
  // Empty in a preview, which reports no progress.
  std::function<void(double fraction)> progress;
  // The output rows this io takes, [first_row, end_row) counted from the
  // output's top; end_row < 0 takes every row.  A host that streams runs
  // the transform once per band: each band gets exactly its rows of the
  // whole run's result, and reads only the source rows they need.  Rows
  // outside the band are not written.
  int first_row = 0;
  int end_row = -1;
};

// The rows of an output height rows tall that io takes.
struct RowBand {
  int first, end;
  bool whole;  // every row: the run as it was before bands
};
inline RowBand row_band(const LineIo& io, int rows) {
  if (io.end_row < 0 && io.first_row <= 0) return {0, rows, true};
  const int first = std::clamp(io.first_row, 0, rows);
  const int end = io.end_row < 0 ? rows : std::clamp(io.end_row, first, rows);
  return {first, end, first == 0 && end == rows};
}

}  // namespace lentavo
