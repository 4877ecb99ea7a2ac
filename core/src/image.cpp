#include "lentavo/image.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lentavo/resample.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lentavo {

namespace {

// Column passes over a row-major buffer touch one pixel per row, each rows
// apart: with small pages nearly every access misses the TLB.  Large
// buffers ask for huge pages before their first touch.
void prefer_huge_pages(std::vector<std::uint8_t>& data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  data.reserve(size);
  const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

Image make_image(int width, int height, const PixelLayout& layout) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = layout;
  img.bpp = pixel_bytes(layout);
  const std::size_t size = static_cast<std::size_t>(width) * height * img.bpp;
  prefer_huge_pages(img.data, size);
  img.data.assign(size, 0);
  return img;
}

Image make_image(int width, int height, int bpp) { return make_image(width, height, layout_8bit(bpp)); }

std::uint8_t fixture_byte(std::uint32_t seed, int x, int y, int k) {
  std::uint32_t h = seed * 0x9E3779B1u;
  h ^= static_cast<std::uint32_t>(x) * 0x85EBCA77u;
  h = (h << 13) | (h >> 19);
  h ^= static_cast<std::uint32_t>(y) * 0xC2B2AE3Du;
  h = (h << 11) | (h >> 21);
  h ^= static_cast<std::uint32_t>(k) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(h & 0xffu);
}

Image make_fixture(int width, int height, int bpp, std::uint32_t seed) {
  Image img = make_image(width, height, bpp);
  std::uint8_t* p = img.data.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < bpp; ++k) *p++ = fixture_byte(seed, x, y, k);
  return img;
}

bool has_alpha(int bpp) { return bpp == 2 || bpp == 4; }

namespace {

template <typename T>
void append_alpha(const Image& img, Image& out) {
  const T* s = reinterpret_cast<const T*>(img.data.data());
  T* d = reinterpret_cast<T*>(out.data.data());
  const int ch = img.layout.channels;
  for (std::size_t n = 0; n < static_cast<std::size_t>(img.width) * img.height; ++n) {
    for (int k = 0; k < ch; ++k) *d++ = *s++;
    *d++ = kFullAlpha<T>;
  }
}

}  // namespace

Image with_alpha(const Image& img) {
  if (img.layout.alpha) return img;
  PixelLayout l = img.layout;
  l.channels += 1;
  l.alpha = true;
  Image out = make_image(img.width, img.height, l);
  with_sample_type(l.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    append_alpha<T>(img, out);
  });
  return out;
}

void spread_alpha(std::uint8_t* data, std::size_t pixels, const PixelLayout& with) {
  with_sample_type(with.type, [&](auto tag) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(tag)>>;
    T* d = reinterpret_cast<T*>(data);
    const std::size_t ch = static_cast<std::size_t>(with.channels) - 1;
    // From the last pixel back: each pixel moves up by its index in
    // samples, never over a pixel not yet moved.
    for (std::size_t n = pixels; n-- > 0;) {
      std::memmove(d + n * (ch + 1), d + n * ch, ch * sizeof(T));
      d[n * (ch + 1) + ch] = kFullAlpha<T>;
    }
  });
}

void spread_alpha(Image& img) {
  spread_alpha(img.data.data(), static_cast<std::size_t>(img.width) * img.height, img.layout);
}

Image with_alpha(Image&& img) {
  if (img.layout.alpha) return std::move(img);
  Image out = with_alpha(static_cast<const Image&>(img));
  // Freed now rather than when the caller's temporary ends, so that the
  // layer without alpha is never held beside what is computed from the copy.
  img = Image{};
  return out;
}

Image cropped(const Image& img, int x, int y, int w, int h) {
  return resized(img, w, h, -x, -y);
}

Image resized(const Image& img, int width, int height, int offx, int offy) {
  Image out = make_image(width, height, img.layout);
  const std::size_t bpp = static_cast<std::size_t>(img.bpp);
  // Old column sx lands at sx + offx: the old columns that land within the
  // new width, the same span on every row.
  const int first = std::max(0, -offx), last = std::min(img.width, width - offx);
  if (last <= first) return out;
  for (int y = 0; y < height; ++y) {
    const int sy = y - offy;
    if (sy < 0 || sy >= img.height) continue;
    std::memcpy(out.pixel(first + offx, y), img.pixel(first, sy), static_cast<std::size_t>(last - first) * bpp);
  }
  return out;
}

namespace {

void check_rect(const Image& img, int x, int y, int w, int h) {
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > img.width || y + h > img.height) std::abort();
}
void check_rect(const PixelView& v, int x, int y, int w, int h) {
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > v.width || y + h > v.height) std::abort();
}

std::uint8_t* pixel_of(const PixelView& v, int x, int y) {
  return v.data + (static_cast<std::size_t>(y) * v.width + x) * v.bpp;
}

// n pixels of bpp bytes from s to d, the pixels dstep and sstep bytes apart.
// A size known at compile time turns each pixel's copy into a move instead
// of a library call, which dominates a column's traffic.
template <std::size_t N>
void copy_pixels_of(std::uint8_t* d, std::size_t dstep, const std::uint8_t* s, std::size_t sstep, int n) {
  for (int i = 0; i < n; ++i, d += dstep, s += sstep) std::memcpy(d, s, N);
}

void copy_pixels(std::uint8_t* d, std::size_t dstep, const std::uint8_t* s, std::size_t sstep, int n,
                 std::size_t bpp) {
  switch (bpp) {
    case 1: return copy_pixels_of<1>(d, dstep, s, sstep, n);
    case 2: return copy_pixels_of<2>(d, dstep, s, sstep, n);
    case 3: return copy_pixels_of<3>(d, dstep, s, sstep, n);
    case 4: return copy_pixels_of<4>(d, dstep, s, sstep, n);
    case 6: return copy_pixels_of<6>(d, dstep, s, sstep, n);
    case 8: return copy_pixels_of<8>(d, dstep, s, sstep, n);
    case 12: return copy_pixels_of<12>(d, dstep, s, sstep, n);
    case 16: return copy_pixels_of<16>(d, dstep, s, sstep, n);
    case 24: return copy_pixels_of<24>(d, dstep, s, sstep, n);
    case 32: return copy_pixels_of<32>(d, dstep, s, sstep, n);
    default:
      for (int i = 0; i < n; ++i, d += dstep, s += sstep) std::memcpy(d, s, bpp);
  }
}

// The part [first, last) of a line of n pixels starting at index at that
// falls within [0, size).
struct Span {
  int first, last;
};
Span clip(int at, int n, int size) {
  const int first = at < 0 ? -at : 0;
  const int last = at + n > size ? size - at : n;
  return {first, last < first ? first : last};
}

}  // namespace

LineIo image_io(const Image& src, Image& dst, std::function<void(double)> progress) {
  LineIo io;
  const Image* s = &src;
  Image* d = &dst;
  io.read_rect = [s](std::uint8_t* buf, int x, int y, int w, int h) {
    check_rect(*s, x, y, w, h);
    const std::size_t row = static_cast<std::size_t>(w) * s->bpp;
    for (int r = 0; r < h; ++r) std::memcpy(buf + r * row, s->pixel(x, y + r), row);
  };
  io.view_rect = [s](int x, int y, int w, int h, std::size_t* stride) {
    check_rect(*s, x, y, w, h);
    *stride = static_cast<std::size_t>(s->width) * s->bpp;
    return s->pixel(x, y);
  };
  io.read_col = [s](std::uint8_t* buf, int x, int y, int h) {
    check_rect(*s, x, y, 1, h);
    const std::size_t bpp = static_cast<std::size_t>(s->bpp);
    copy_pixels(buf, bpp, s->pixel(x, y), static_cast<std::size_t>(s->width) * bpp, h, bpp);
  };
  io.read_row = [s](std::uint8_t* buf, int x, int y, int w) {
    check_rect(*s, x, y, w, 1);
    std::memcpy(buf, s->pixel(x, y), static_cast<std::size_t>(w) * s->bpp);
  };
  io.write_col = [d](const std::uint8_t* buf, int x, int y, int h) {
    check_rect(*d, x, y, 1, h);
    const std::size_t bpp = static_cast<std::size_t>(d->bpp);
    copy_pixels(d->pixel(x, y), static_cast<std::size_t>(d->width) * bpp, buf, bpp, h, bpp);
  };
  io.write_row = [d](const std::uint8_t* buf, int x, int y, int w) {
    check_rect(*d, x, y, w, 1);
    std::memcpy(d->pixel(x, y), buf, static_cast<std::size_t>(w) * d->bpp);
  };
  io.progress = std::move(progress);
  return io;
}

LineIo window_io(const Image& src, int sx, int sy, Image& dst, int dx, int dy,
                 std::function<void(double)> progress) {
  // The source is only read through the view.
  return window_io(PixelView{const_cast<std::uint8_t*>(src.data.data()), src.width, src.height, src.bpp}, sx, sy,
                   PixelView{dst.data.data(), dst.width, dst.height, dst.bpp}, dx, dy, std::move(progress));
}

LineIo window_io(PixelView src, int sx, int sy, PixelView dst, int dx, int dy,
                 std::function<void(double)> progress) {
  LineIo io;
  const PixelView s = src, d = dst;
  const std::size_t bpp = static_cast<std::size_t>(src.bpp);
  io.read_rect = [s, sx, sy, bpp](std::uint8_t* buf, int x, int y, int w, int h) {
    check_rect(s, x - sx, y - sy, w, h);
    const std::size_t row = static_cast<std::size_t>(w) * bpp;
    for (int r = 0; r < h; ++r) std::memcpy(buf + r * row, pixel_of(s, x - sx, y - sy + r), row);
  };
  io.view_rect = [s, sx, sy, bpp](int x, int y, int w, int h, std::size_t* stride) -> const std::uint8_t* {
    check_rect(s, x - sx, y - sy, w, h);
    *stride = static_cast<std::size_t>(s.width) * bpp;
    return pixel_of(s, x - sx, y - sy);
  };
  io.read_col = [s, sx, sy, bpp](std::uint8_t* buf, int x, int y, int h) {
    check_rect(s, x - sx, y - sy, 1, h);
    copy_pixels(buf, bpp, pixel_of(s, x - sx, y - sy), static_cast<std::size_t>(s.width) * bpp, h, bpp);
  };
  io.read_row = [s, sx, sy, bpp](std::uint8_t* buf, int x, int y, int w) {
    check_rect(s, x - sx, y - sy, w, 1);
    std::memcpy(buf, pixel_of(s, x - sx, y - sy), static_cast<std::size_t>(w) * bpp);
  };
  io.write_col = [d, dx, dy, bpp](const std::uint8_t* buf, int x, int y, int h) {
    const int c = x - dx;
    if (c < 0 || c >= d.width) return;
    const Span rows = clip(y - dy, h, d.height);
    if (rows.last == rows.first) return;
    copy_pixels(pixel_of(d, c, y - dy + rows.first), static_cast<std::size_t>(d.width) * bpp,
                buf + static_cast<std::size_t>(rows.first) * bpp, bpp, rows.last - rows.first, bpp);
  };
  io.write_row = [d, dx, dy, bpp](const std::uint8_t* buf, int x, int y, int w) {
    const int row = y - dy;
    if (row < 0 || row >= d.height) return;
    const Span cols = clip(x - dx, w, d.width);
    if (cols.last == cols.first) return;
    std::memcpy(pixel_of(d, x - dx + cols.first, row), buf + static_cast<std::size_t>(cols.first) * bpp,
                static_cast<std::size_t>(cols.last - cols.first) * bpp);
  };
  io.progress = std::move(progress);
  return io;
}

void carry_out(Image& layer, const TransformPlan& plan, int threads, std::function<void(double)> progress) {
  // The layer gives its pixels up to the copy with alpha, and the copy to
  // the output: never more than two of them are held at once.
  Image src = with_alpha(std::move(layer));
  if (!plan.changes) {
    layer = std::move(src);
    return;
  }
  const Box& b = plan.box;
  if (b.x1 != 0 || b.y1 != 0 || b.x2 != src.width || b.y2 != src.height) {
    // Only the box is handed to the transform, so that a read beyond it aborts.
    src = cropped(src, b.x1, b.y1, b.width(), b.height());
  }
  Image out = make_image(plan.width, plan.height, src.layout);
  run_transform(plan, src.layout, window_io(src, b.x1, b.y1, out, plan.offx, plan.offy, std::move(progress)),
                threads);
  layer = std::move(out);
}

}  // namespace lentavo
