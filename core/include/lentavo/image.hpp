// An in-memory layer: the core's stand-in for a host drawable, used by the
// tests and the command-line tool.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/transform.hpp"
#include "lentavo/line_io.hpp"

namespace lentavo {

struct Image {
  int width = 0;
  int height = 0;
  int bpp = 0;  // bytes per pixel
  PixelLayout layout;
  std::vector<std::uint8_t> data;  // row-major, bpp bytes per pixel

  std::uint8_t* pixel(int x, int y) {
    return data.data() + (static_cast<std::size_t>(y) * width + x) * bpp;
  }
  const std::uint8_t* pixel(int x, int y) const {
    return data.data() + (static_cast<std::size_t>(y) * width + x) * bpp;
  }
};

Image make_image(int width, int height, int bpp);  // 8-bit, alpha with 2 and 4 bytes
Image make_image(int width, int height, const PixelLayout& layout);

// Deterministic test pattern: a hash of seed, x, y and channel.
std::uint8_t fixture_byte(std::uint32_t seed, int x, int y, int k);
Image make_fixture(int width, int height, int bpp, std::uint32_t seed);

bool has_alpha(int bpp);  // 2 and 4 bytes per pixel carry alpha
// Appends a full alpha sample to every pixel of an image without alpha.
Image with_alpha(const Image& img);
Image with_alpha(Image&& img);  // no copy when img has alpha already
// The same in place: img has a layout with alpha and room for it, and its
// data begins with the pixels packed without the alpha sample (as a host
// reads them in the format it stores).  A box gains alpha with no second
// copy beside it.
void spread_alpha(Image& img);
// The same on pixels held elsewhere: data holds pixels of the layout with
// alpha, packed without it from its first byte.
void spread_alpha(std::uint8_t* data, std::size_t pixels, const PixelLayout& with);

// Row-major pixels in memory the caller owns, bpp bytes per pixel.
struct PixelView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int bpp = 0;
};

// The rectangle of img at (x, y), w x h; parts outside img are all zero.
Image cropped(const Image& img, int x, int y, int w, int h);

// The host's resize: old pixel (x, y) lands at (x + offx, y + offy); the
// new area is all-zero bytes.
Image resized(const Image& img, int width, int height, int offx, int offy);

// Line access reading src and writing dst, both in drawable coordinates.
// Reads and writes outside an image are programming errors and abort.
LineIo image_io(const Image& src, Image& dst, std::function<void(double)> progress = {});

// Line access reading src, whose first pixel is the layer's pixel (sx, sy),
// and writing dst, whose first pixel is the layer's (dx, dy).  Writes are
// clipped to dst; reads outside src abort.
LineIo window_io(const Image& src, int sx, int sy, Image& dst, int dx, int dy,
                 std::function<void(double)> progress = {});
LineIo window_io(PixelView src, int sx, int sy, PixelView dst, int dx, int dy,
                 std::function<void(double)> progress = {});

// Carries out a plan on an in-memory layer, as a host does: the box read
// with an alpha channel, the output computed, then the layer replaced by it.
// Where the plan changes nothing the layer only gains alpha.  progress, when
// given, hears the fraction of lines done, on the calling thread.
void carry_out(Image& layer, const TransformPlan& plan, int threads = 1,
               std::function<void(double)> progress = {});

// The whole in-place run of the plug-in on one layer, as the host sees it:
// alpha channel, transform, merge and resize.  Returns Refusal::none when a
// picture was made; otherwise the layer is unchanged.
Refusal apply_in_place(Image& layer, const TransformVals& vals, Box box, int threads = 1);
// The same with the given rendering.
Refusal apply_in_place(Image& layer, const TransformVals& vals, Box box, Rendering rendering, int threads = 1);

}  // namespace lentavo
