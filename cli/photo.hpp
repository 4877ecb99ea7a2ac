// Reading and writing photos through libvips, their tags through exiv2.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

#include "lentavo/exif.hpp"
#include "lentavo/transform.hpp"
#include "options.hpp"

namespace lentavo::cli {

// Decoded pixels: interleaved samples of sample_bytes each (1 or 2, native
// byte order), channels per pixel with the alpha channel last.
struct Raster {
  int width = 0, height = 0;
  int channels = 0;  // 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA
  int sample_bytes = 1;
  std::vector<std::uint8_t> data;
};

// What the output keeps of the input, already adjusted: EXIF as a TIFF
// structure with Orientation 1 and without the thumbnail, XMP as a packet,
// IPTC as its IIM records.
struct Metadata {
  std::vector<std::uint8_t> exif;
  std::string xmp;
  std::vector<std::uint8_t> iptc;
  std::vector<std::uint8_t> icc;
  double xres = 0.0, yres = 0.0;  // pixels per millimetre, 0 when unknown
};

struct Photo {
  Raster raster;  // upright
  ExifTags tags;  // for the view angle, over the upright photo
  int orientation = 1;  // EXIF Orientation as stored, 1 .. 8
  Metadata meta;
  std::string warning;  // metadata that could not be read, the pixels could
};

// A photo or file that cannot be read or written; the message names no file.
struct PhotoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The metadata of a mapped photo: the lens tags that describe a flat photo
// taken out (a next tool would read the mapped one as unmapped), and the
// projection written into the XMP, on the sphere with the GPano tags.
void describe_mapping(Metadata& meta, const TransformPlan& plan, double inclination, double roll);

// A panorama blended on the sphere, width x height pixels at (left, top)
// of the full sphere's full_width x full_height, f pixels per radian: the
// lens's tags dropped, the sphere and the GPano window named.
struct PanoramaWindow {
  double f = 0.0;
  int full_width = 0, full_height = 0, width = 0, height = 0, left = 0, top = 0;
};
void describe_panorama(Metadata& meta, const PanoramaWindow& w);

// A row blended at one inclination onto a cylinder or cone, spacing pixels
// per radian of azimuth: the lens's tags dropped, the projection named.
void describe_row(Metadata& meta, Transform kind, double spacing, double inclination);

// Once, before any thread reads a photo.
void init_photo_io(const char* argv0);

Photo read_photo(const std::string& path);

// The same in two steps, so that what the pixels will take is known before
// any is decoded: everything but the pixels (raster.data stays empty), then
// the pixels of that photo.
Photo read_photo_header(const std::string& path);
void read_pixels(const std::string& path, Photo& photo);
// The pixels of that photo decoded top to bottom into out, packed rows
// with an alpha channel (of full opacity where the photo has none), a strip
// at a time: done hears the rows finished so far and returns false to stop.
void read_pixels_with_alpha(const std::string& path, const Photo& photo, std::uint8_t* out,
                            const std::function<bool(int rows)>& done);

// Writes to a temporary file beside path, syncs it and renames it; on any
// failure no file is left.  A file already at path is replaced only when
// replace is set (otherwise the write fails with kExistsText).  Stale
// temporaries of path's naming are removed first.  The pixels' dimensions
// update the EXIF sizes.  A PNG is compressed on threads threads.  progress
// hears the fraction written.
void write_photo(const Raster& raster, const Metadata& meta, const std::string& path,
                 OutputType type, int threads, bool replace, const std::function<void(double)>& progress = {});
// The same for pixels as a libvips image of interleaved samples (1 to 4
// bands, 8 or 16 bits), read band by band as they are written: a mapped
// image (mapped_image) is computed as it is written, on threads threads.
void write_photo(const vips::VImage& pixels, const Metadata& meta, const std::string& path, OutputType type,
                 int threads, bool replace, const std::function<void(double)>& progress = {});

inline constexpr const char* kExistsText = "a file of that name exists: give --overwrite to replace it";

// Removes the temporary files being written, from a signal handler.
void remove_partial_outputs();

}  // namespace lentavo::cli
