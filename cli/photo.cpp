#include "photo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <vips/vips8>

#include "png_writer.hpp"

namespace lentavo::cli {

namespace {

using vips::VError;
using vips::VImage;

// exiv2's XMP toolkit is shared by every thread and needs a lock.
std::mutex xmp_mutex;
void xmp_lock(void*, bool lock) {
  if (lock)
    xmp_mutex.lock();
  else
    xmp_mutex.unlock();
}

std::string vips_message(const VError& e) {
  std::string m = e.what();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  for (char& c : m)
    if (c == '\n') c = ';';
  return m.empty() ? "libvips failed" : m;
}

template <class Number>
std::optional<Number> tag(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0 || !exif_type_is_number(it->typeId())) return std::nullopt;
  if constexpr (std::is_floating_point_v<Number>) {
    const Exiv2::Rational r = it->toRational(0);
    if (r.second == 0) return std::nullopt;
    return static_cast<double>(r.first) / static_cast<double>(r.second);
  } else {
    return static_cast<Number>(it->toLong(0));
  }
}

template <class Number>
std::optional<Number> tag_of(const Exiv2::ExifData& exif, const char* photo_key,
                             const char* image_key) {
  // Most cameras write the focal plane tags in the Exif IFD; TIFF/EP writers
  // put them in the image's own IFD.
  if (auto v = tag<Number>(exif, photo_key)) return v;
  return tag<Number>(exif, image_key);
}

// Tags of the image's own IFD that describe a file's pixel layout: a TIFF
// input brings them, and no output may take them over.
const char* const kLayoutTags[] = {
    "Exif.Image.NewSubfileType",   "Exif.Image.SubfileType",      "Exif.Image.ImageWidth",
    "Exif.Image.ImageLength",      "Exif.Image.BitsPerSample",    "Exif.Image.Compression",
    "Exif.Image.PhotometricInterpretation", "Exif.Image.FillOrder", "Exif.Image.StripOffsets",
    "Exif.Image.SamplesPerPixel",  "Exif.Image.RowsPerStrip",     "Exif.Image.StripByteCounts",
    "Exif.Image.PlanarConfiguration", "Exif.Image.Predictor",     "Exif.Image.TileWidth",
    "Exif.Image.TileLength",       "Exif.Image.TileOffsets",      "Exif.Image.TileByteCounts",
    "Exif.Image.SubIFDs",          "Exif.Image.ExtraSamples",     "Exif.Image.SampleFormat",
    "Exif.Image.JPEGTables",       "Exif.Image.InterColorProfile", "Exif.Image.XMLPacket",
    "Exif.Image.ImageResources",   "Exif.Image.IPTCNAA",          "Exif.Image.JPEGInterchangeFormat",
    "Exif.Image.JPEGInterchangeFormatLength",
};

void erase_key(Exiv2::ExifData& exif, const char* key) {
  for (auto it = exif.findKey(Exiv2::ExifKey(key)); it != exif.end();
       it = exif.findKey(Exiv2::ExifKey(key)))
    exif.erase(it);
}

// The input's EXIF as the output keeps it: upright, no thumbnail of the
// unmapped picture, no layout of the input file.
std::vector<std::uint8_t> output_exif(Exiv2::ExifData exif) {
  if (exif.empty()) return {};
  Exiv2::ExifThumb(exif).erase();
  for (const char* key : kLayoutTags) erase_key(exif, key);
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  return {blob.begin(), blob.end()};
}

std::string output_xmp(Exiv2::XmpData xmp) {
  if (xmp.empty()) return {};
  if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
    xmp["Xmp.tiff.Orientation"] = "1";
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) return {};
  return packet;
}

void read_tags(const std::string& path, Photo& photo) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  const Exiv2::ExifData& exif = img->exifData();
  ExifTags& t = photo.tags;
  t.focal_length = tag<double>(exif, "Exif.Photo.FocalLength");
  t.focal_plane_x_resolution =
      tag_of<double>(exif, "Exif.Photo.FocalPlaneXResolution", "Exif.Image.FocalPlaneXResolution");
  t.focal_plane_resolution_unit = tag_of<int>(exif, "Exif.Photo.FocalPlaneResolutionUnit",
                                              "Exif.Image.FocalPlaneResolutionUnit");
  t.focal_length_35mm = tag<double>(exif, "Exif.Photo.FocalLengthIn35mmFilm");
  // The focal plane resolution refers to the camera's image; a photo scaled
  // later often keeps these and so still gives the whole sensor's width.
  const auto px = tag<int>(exif, "Exif.Photo.PixelXDimension");
  const auto py = tag<int>(exif, "Exif.Photo.PixelYDimension");
  if (px && py && *px > 0 && *py > 0) {
    t.width = px;
    t.height = py;
  }
  photo.meta.exif = output_exif(exif);
  photo.meta.xmp = output_xmp(img->xmpData());
}

VipsBandFormat band_format(int sample_bytes) {
  return sample_bytes == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
}

VipsInterpretation interpretation(const Raster& r) {
  const bool colour = r.channels >= 3;
  if (r.sample_bytes == 2) return colour ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
  return colour ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
}

void check_readable(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) throw PhotoError(std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw PhotoError("is a folder, not a photo");
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw PhotoError(std::string("cannot read: ") + std::strerror(errno));
  close(fd);
  if (!vips_foreign_find_load(path.c_str())) {
    vips_error_clear();
    throw PhotoError("not a photo that can be read (JPEG, PNG, TIFF, WebP and others libvips reads)");
  }
}

// Temporary files being written, for the signal handler: fixed slots of
// plain characters.  A slot is free (0), being filled (1) or holds a path
// the handler may remove (2).
constexpr int kSlots = kMaxJobs;
constexpr std::size_t kPathMax = 4096;
char partial_paths[kSlots][kPathMax];
std::atomic<int> partial_state[kSlots];

int claim_slot(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!partial_state[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(partial_paths[i], path.c_str(), path.size() + 1);
    partial_state[i].store(2);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) partial_state[slot].store(0);
}

mode_t file_mask = 022;

std::string temporary_beside(const std::string& path, OutputType type, int* fd) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name with the right suffix: libvips picks the writer by it.
  const std::string suffix = type == OutputType::png ? ".png" : ".tif";
  std::string tmpl = dir + "." + base + ".partial-XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  *fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (*fd < 0) throw PhotoError("cannot write " + path + ": " + std::strerror(errno));
  // mkstemps makes the file private; the output gets the usual mode.
  (void)fchmod(*fd, 0666 & ~file_mask);
  return std::string(buf.data());
}

// libvips's TIFF writer keeps the ICC profile and the XMP but not the EXIF:
// exiv2 adds it to the written file, keeping what the writer put there.
void add_exif_to_tiff(const std::string& file, const std::vector<std::uint8_t>& blob) {
  Exiv2::ExifData source;
  Exiv2::ExifParser::decode(source, blob.data(), static_cast<std::uint32_t>(blob.size()));
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(file);
  img->readMetadata();
  Exiv2::ExifData& exif = img->exifData();
  for (const Exiv2::Exifdatum& d : source) {
    erase_key(exif, d.key().c_str());
    exif.add(d);
  }
  img->writeMetadata();
}

std::vector<std::uint8_t> sized_exif(const std::vector<std::uint8_t>& blob, int width, int height) {
  if (blob.empty()) return {};
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, blob.data(), static_cast<std::uint32_t>(blob.size()));
  if (exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension")) != exif.end())
    exif["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(width);
  if (exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension")) != exif.end())
    exif["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(height);
  Exiv2::Blob out;
  Exiv2::ExifParser::encode(out, Exiv2::littleEndian, exif);
  return {out.begin(), out.end()};
}

}  // namespace

void init_photo_io(const char* argv0) {
  if (VIPS_INIT(argv0)) throw PhotoError("libvips cannot start");
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  file_mask = umask(0);
  umask(file_mask);
  Exiv2::XmpParser::initialize(xmp_lock, nullptr);
}

Photo read_photo(const std::string& path) {
  check_readable(path);
  Photo photo;
  try {
    VImage in = VImage::new_from_file(path.c_str(),
                                      VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    photo.tags.width = in.width();
    photo.tags.height = in.height();
    if (in.get_typeof(VIPS_META_ORIENTATION) != 0) photo.tags.orientation = in.get_int(VIPS_META_ORIENTATION);
    if (in.get_typeof(VIPS_META_ICC_NAME) != 0) {
      std::size_t n = 0;
      const void* p = in.get_blob(VIPS_META_ICC_NAME, &n);
      photo.meta.icc.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    }
    in = in.autorot();
    photo.meta.xres = in.xres();
    photo.meta.yres = in.yres();
    if (in.interpretation() == VIPS_INTERPRETATION_CMYK) {
      // The output is RGB: a CMYK profile would no longer describe it.
      in = in.colourspace(VIPS_INTERPRETATION_sRGB);
      photo.meta.icc.clear();
    }
    if (in.format() != VIPS_FORMAT_UCHAR && in.format() != VIPS_FORMAT_USHORT)
      throw PhotoError("samples of " + std::string(vips_enum_nick(VIPS_TYPE_BAND_FORMAT, in.format())) +
                       ": only 8 and 16 bits per sample are mapped");
    if (in.bands() < 1 || in.bands() > 4)
      throw PhotoError(std::to_string(in.bands()) + " channels: only gray and RGB, with or without alpha, are mapped");
    Raster& r = photo.raster;
    r.width = in.width();
    r.height = in.height();
    r.channels = in.bands();
    r.sample_bytes = in.format() == VIPS_FORMAT_USHORT ? 2 : 1;
    // Decoded straight into the raster's own buffer.
    r.data.resize(static_cast<std::size_t>(r.width) * r.height * r.channels * r.sample_bytes);
    VImage target = VImage::new_from_memory(r.data.data(), r.data.size(), r.width, r.height, r.channels,
                                            in.format());
    in.write(target);
  } catch (const VError& e) {
    throw PhotoError(vips_message(e));
  }
  try {
    read_tags(path, photo);
  } catch (const Exiv2::AnyError& e) {
    // A format exiv2 does not know (PPM, say) holds no tags it could read.
    if (e.code() != Exiv2::kerFileContainsUnknownImageType)
      photo.warning = std::string("its metadata cannot be read and is not kept: ") + e.what();
  }
  return photo;
}

namespace {

// libvips's progress as a fraction, for the caller's progress.
void tiff_progress(VipsImage*, VipsProgress* p, void* progress) {
  (*static_cast<const std::function<void(double)>*>(progress))(p->percent / 100.0);
}

}  // namespace

void write_photo(const Raster& r, const Metadata& meta, const std::string& path, OutputType type, int threads,
                 const std::function<void(double)>& progress) {
  int fd = -1;
  const std::string tmp = temporary_beside(path, type, &fd);
  const int slot = claim_slot(tmp);
  close(fd);
  try {
    const std::vector<std::uint8_t> exif = sized_exif(meta.exif, r.width, r.height);
    if (type == OutputType::png) {
      // Level 2: a stitcher's intermediate, written twice as fast as at the
      // default 6 for a fifth more bytes.
      const PngChunks chunks{meta.icc, exif, meta.xmp, meta.xres, meta.yres};
      std::FILE* f = std::fopen(tmp.c_str(), "wb");
      if (!f) throw PhotoError("cannot write " + path + ": " + std::strerror(errno));
      try {
        write_png(f, r, chunks, 2, threads, progress);
      } catch (const std::runtime_error& e) {
        std::fclose(f);
        throw PhotoError("cannot write " + path + ": " + e.what());
      }
      if (std::fclose(f) != 0) throw PhotoError("cannot write " + path + ": " + std::strerror(errno));
    } else {
      VImage out = VImage::new_from_memory(const_cast<std::uint8_t*>(r.data.data()), r.data.size(), r.width,
                                           r.height, r.channels, band_format(r.sample_bytes));
      auto* layout = VImage::option()->set("interpretation", interpretation(r));
      if (meta.xres > 0.0 && meta.yres > 0.0) layout->set("xres", meta.xres)->set("yres", meta.yres);
      out = out.copy(layout);
      if (!meta.icc.empty())
        vips_image_set_blob_copy(out.get_image(), VIPS_META_ICC_NAME, meta.icc.data(), meta.icc.size());
      if (!meta.xmp.empty())
        vips_image_set_blob_copy(out.get_image(), VIPS_META_XMP_NAME, meta.xmp.data(), meta.xmp.size());
      if (progress) {
        vips_image_set_progress(out.get_image(), TRUE);
        g_signal_connect(out.get_image(), "eval", G_CALLBACK(tiff_progress),
                         const_cast<std::function<void(double)>*>(&progress));
      }
      // LZW with the horizontal predictor: every TIFF reader has it, and
      // libvips writes it six times as fast as deflate for fewer bytes.
      out.tiffsave(tmp.c_str(), VImage::option()
                                    ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                                    ->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL));
      if (!exif.empty()) add_exif_to_tiff(tmp, exif);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
      throw PhotoError("cannot write " + path + ": " + std::strerror(errno));
  } catch (...) {
    std::remove(tmp.c_str());
    release_slot(slot);
    try {
      throw;
    } catch (const VError& e) {
      throw PhotoError("cannot write " + path + ": " + vips_message(e));
    } catch (const Exiv2::AnyError& e) {
      throw PhotoError("cannot write the metadata of " + path + ": " + e.what());
    }
  }
  release_slot(slot);
}

void remove_partial_outputs() {
  for (int i = 0; i < kSlots; ++i)
    if (partial_state[i].load() == 2) unlink(partial_paths[i]);
}

}  // namespace lentavo::cli
