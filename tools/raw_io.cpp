/*
 * Reads and writes images as whole files in two formats: a raw one with an "LRAW" text header, and
 * binary PPM or PGM. Writers check the image against its dimensions, build a header and hand both
 * to one file routine. Readers load the entire file, walk a position through the header with small
 * parsers, check the dimensions before allocating, then copy the pixel bytes. Failures come back
 * as false or an empty optional.
 */
#include "raw_io.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace lentavo {
namespace {

// Large enough for any image the tools make, small enough that
// width * height * bpp cannot overflow.
constexpr std::uint64_t kMaxSide = 1u << 20;

struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The sides are checked before the product is formed, so the size comparison works on bounded
// positive numbers. The first cast makes the whole product std::size_t instead of int.
bool consistent(const Image& img) {
  return img.width >= 1 && img.height >= 1 && img.bpp >= 1 && img.bpp <= 4 &&
         static_cast<std::uint64_t>(img.width) <= kMaxSide &&
         static_cast<std::uint64_t>(img.height) <= kMaxSide &&
         img.data.size() == static_cast<std::size_t>(img.width) * img.height * img.bpp;
}

bool write_file(const std::string& path, const std::string& header, const Image& img) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size()) return false;
  if (std::fwrite(img.data.data(), 1, img.data.size(), f.get()) != img.data.size()) return false;
  // Buffered bytes may reach the disk only at close, so its result counts as part of the write.
  // release() gives up ownership first, or the deleter would close the file a second time.
  return std::fclose(f.release()) == 0;
}

std::optional<std::vector<std::uint8_t>> slurp(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> buf;
  std::uint8_t chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) buf.insert(buf.end(), chunk, chunk + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells a complete read
  // from a broken one.
  if (std::ferror(f.get())) return std::nullopt;
  return buf;
}

// A decimal number of at most 7 digits at buf[*pos], no sign.
bool number(const std::vector<std::uint8_t>& buf, std::size_t* pos, std::uint64_t* v) {
  std::size_t p = *pos;
  std::uint64_t r = 0;
  while (p < buf.size() && std::isdigit(buf[p]) && p - *pos < 8) r = r * 10 + (buf[p++] - '0');
  // The loop takes up to eight digits so that an overlong number is refused here instead of being
  // split after its seventh digit. On failure *pos and *v stay untouched.
  if (p == *pos || p - *pos > 7) return false;
  *pos = p;
  *v = r;
  return true;
}

// Moves *pos only on a full match, which lets read_ppm try "P5" at the same place after "P6" has
// failed.
bool literal(const std::vector<std::uint8_t>& buf, std::size_t* pos, const char* s) {
  std::size_t p = *pos;
  for (; *s; ++s, ++p)
    if (p >= buf.size() || buf[p] != static_cast<std::uint8_t>(*s)) return false;
  *pos = p;
  return true;
}

// Netpbm header separators: whitespace and '#' comments to the end of line.
void skip_space(const std::vector<std::uint8_t>& buf, std::size_t* pos) {
  std::size_t p = *pos;
  while (p < buf.size()) {
    if (buf[p] == '#') {
      while (p < buf.size() && buf[p] != '\n') ++p;
    } else if (std::isspace(buf[p])) {
      ++p;
    } else {
      break;
    }
  }
  *pos = p;
}

std::optional<Image> make(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
  // The parser lets through 0 and values up to 9999999, so both ends of the range are tested
  // before the narrowing to int.
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || bpp < 1 || bpp > 4) return std::nullopt;
  // make_image's storage suits column passes; assign reuses it.
  return make_image(static_cast<int>(w), static_cast<int>(h), static_cast<int>(bpp));
}

}  // namespace

bool write_raw(const std::string& path, const Image& img) {
  if (!consistent(img)) return false;
  // A 90 x 60 image of 4 bytes per pixel starts with "LRAW 90 60 4" and a newline, followed by
  // 21600 bytes.
  const std::string header = "LRAW " + std::to_string(img.width) + " " + std::to_string(img.height) +
                             " " + std::to_string(img.bpp) + "\n";
  return write_file(path, header, img);
}

std::optional<Image> read_raw(const std::string& path) {
  const auto buf = slurp(path);
  if (!buf) return std::nullopt;
  std::size_t p = 0;
  std::uint64_t w, h, bpp;
  if (!literal(*buf, &p, "LRAW ") || !number(*buf, &p, &w) || !literal(*buf, &p, " ") ||
      !number(*buf, &p, &h) || !literal(*buf, &p, " ") || !number(*buf, &p, &bpp) ||
      !literal(*buf, &p, "\n"))
    return std::nullopt;
  std::optional<Image> img = make(w, h, bpp);
  // The payload must match exactly, with no trailing bytes. The test of img comes first because
  // the product is meaningful only for dimensions make accepted.
  if (!img || buf->size() - p != w * h * bpp) return std::nullopt;
  img->data.assign(buf->begin() + static_cast<std::ptrdiff_t>(p), buf->end());
  return img;
}

bool write_ppm(const std::string& path, const Image& img) {
  // P6 holds three bytes per pixel and P5 one, so images with 2 or 4 are refused.
  if (!consistent(img) || (img.bpp != 3 && img.bpp != 1)) return false;
  const std::string header = std::string(img.bpp == 3 ? "P6\n" : "P5\n") + std::to_string(img.width) +
                             " " + std::to_string(img.height) + "\n255\n";
  return write_file(path, header, img);
}

std::optional<Image> read_ppm(const std::string& path) {
  const auto buf = slurp(path);
  if (!buf) return std::nullopt;
  std::size_t p = 0;
  std::uint64_t bpp;
  if (literal(*buf, &p, "P6"))
    bpp = 3;
  else if (literal(*buf, &p, "P5"))
    bpp = 1;
  else
    return std::nullopt;
  std::uint64_t w, h, maxval;
  // Each field must be preceded by at least one separator.
  auto field = [&](std::uint64_t* v) {
    const std::size_t before = p;
    skip_space(*buf, &p);
    // Requiring progress past a separator refuses a header such as "P690 60 255", where the width
    // touches the magic.
    return p > before && number(*buf, &p, v);
  };
  if (!field(&w) || !field(&h) || !field(&maxval) || maxval != 255) return std::nullopt;
  // Exactly one whitespace byte ends the header.
  if (p >= buf->size() || !std::isspace((*buf)[p])) return std::nullopt;
  // Not skip_space: the first pixel bytes may themselves equal whitespace or '#' and must be kept.
  ++p;
  std::optional<Image> img = make(w, h, bpp);
  const std::uint64_t size = w * h * bpp;
  // Unlike read_raw, this accepts bytes after the pixels and ignores them.
  if (!img || buf->size() - p < size) return std::nullopt;
  img->data.assign(buf->begin() + static_cast<std::ptrdiff_t>(p),
                   buf->begin() + static_cast<std::ptrdiff_t>(p + size));
  return img;
}

bool write_image_file(const std::string& path, const Image& img) {
  const std::string ext = ".raw";
  // The length test keeps the subtraction from wrapping for paths shorter than the ending. The
  // match is case-sensitive, so "a.RAW" is written as PPM.
  const bool raw = path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
  return raw ? write_raw(path, img) : write_ppm(path, img);
}

}  // namespace lentavo
