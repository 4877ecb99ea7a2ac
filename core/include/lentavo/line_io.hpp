// Line access through which a transform reads its source and writes its
// output.  The host layer backs it with pixel regions, the in-memory image
// with plain buffers.  Coordinates are those of the drawable; buffers hold
// bpp bytes per pixel, packed, in row-major order.
#pragma once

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
  // Empty in a preview, which reports no progress.
  std::function<void(double fraction)> progress;
};

}  // namespace lentavo
