#include "photo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <memory>
#include <random>
#include <vips/vips8>

#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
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
  const Exiv2::XmpData& xmp = img->xmpData();
  const auto lookup = [&](const char* key) -> std::optional<ExifTagValue> {
    const std::string k = key;
    if (k.rfind("Xmp.", 0) == 0) {
      const auto it = xmp.findKey(Exiv2::XmpKey(k));
      if (it == xmp.end() || it->count() == 0) return std::nullopt;
      return ExifTagValue{Exiv2::TypeInfo::typeName(it->typeId()), it->toString()};
    }
    const auto it = exif.findKey(Exiv2::ExifKey(k));
    if (it == exif.end() || it->count() == 0) return std::nullopt;
    const char* type = Exiv2::TypeInfo::typeName(it->typeId());
    return ExifTagValue{type ? type : "?", it->toString()};
  };
  photo.tags = read_exif_tags(lookup, photo.raster.width, photo.raster.height);
  photo.meta.exif = output_exif(exif);
  photo.meta.xmp = output_xmp(xmp);
  if (!img->iptcData().empty()) {
    const Exiv2::DataBuf iim = Exiv2::IptcParser::encode(img->iptcData());
    photo.meta.iptc.assign(iim.pData_, iim.pData_ + iim.size_);
  }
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
  // A pipe or a device would be read for ever, or block the open itself.
  if (S_ISFIFO(st.st_mode)) throw PhotoError("is a named pipe, not a photo file");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) throw PhotoError("is a device, not a photo file");
  if (!S_ISREG(st.st_mode)) throw PhotoError("is not a regular file, not a photo file");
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

std::string os_error(int err) { return std::strerror(err); }

// Every byte, or the reason why not: a short write is a full disk.
void write_fully(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw PhotoError(os_error(errno));
    if (w == 0) throw PhotoError(os_error(ENOSPC));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr const char* kPartialMark = ".partial-";
constexpr std::size_t kRandomChars = 6;

// The hidden temporary's name for an output, before mkstemps fills the
// Xs: "." + name + ".partial-XXXXXX" + suffix, the name cut so that the
// whole fits in a file name of the folder, so any name the output may
// have has a temporary.  The suffix lets libvips pick the writer.
std::string temporary_name(const std::string& path, OutputType type) {
  const std::string dir = folder_of(path), base = base_of(path);
  const std::string suffix = type == OutputType::png ? ".png" : ".tif";
  long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::size_t extra = 1 + std::strlen(kPartialMark) + kRandomChars + suffix.size();
  const std::size_t keep =
      static_cast<std::size_t>(name_max) > extra ? std::min(base.size(), static_cast<std::size_t>(name_max) - extra)
                                                 : 0;
  const std::size_t slash = path.find_last_of('/');
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return prefix + "." + base.substr(0, keep) + kPartialMark + std::string(kRandomChars, 'X') + suffix;
}

// The temporary, created and locked: the lock tells a later run that the
// file is still being written (it ends with the process, however it ends).
// Its name is known to the signal handler before the file exists, so that
// no signal finds a file it does not know of.
std::string temporary_beside(const std::string& path, OutputType type, int* fd, int* slot) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = temporary_name(path, type);
  const std::size_t at = name.size() - 4 - kRandomChars;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < kRandomChars; ++i) name[at + i] = kChars[random() % (sizeof kChars - 1)];
    *slot = claim_slot(name);
    *fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd >= 0) {
      (void)flock(*fd, LOCK_EX);
      return name;
    }
    const int err = errno;
    release_slot(*slot);
    if (err != EEXIST) throw PhotoError("cannot write " + path + ": " + os_error(err));
  }
  throw PhotoError("cannot write " + path + ": " + os_error(EEXIST));
}

// Temporaries of this output's naming left by runs that ended without
// cleaning up (killed, or the machine stopped): a file nobody holds the
// lock of.  A run writing the same output now holds it.
void remove_stale_temporaries(const std::string& path, OutputType type) {
  const std::string tmpl = temporary_name(path, type);
  const std::string name = base_of(tmpl);
  const std::size_t at = name.size() - 4 - kRandomChars;  // the Xs
  DIR* dir = opendir(folder_of(path).c_str());
  if (!dir) return;
  const std::string prefix = tmpl.substr(0, tmpl.size() - name.size());
  while (const dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() != name.size() || n.compare(0, at, name, 0, at) != 0 ||
        n.compare(at + kRandomChars, std::string::npos, name, at + kRandomChars, std::string::npos) != 0)
      continue;
    const std::string file = prefix + n;
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(file.c_str());
    close(fd);
  }
  closedir(dir);
}

// libvips's TIFF writer keeps the ICC profile and the XMP but not the EXIF
// or the IPTC.  exiv2 adds them in memory, keeping what the writer put
// there, and the file is written again through the same checked writes as
// every other byte: exiv2's own file writes report no full disk.
void add_tags_to_tiff(int fd, const std::vector<std::uint8_t>& blob, const std::vector<std::uint8_t>& iim) {
  struct stat st{};
  if (fstat(fd, &st) != 0) throw PhotoError(os_error(errno));
  std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < file.size()) {
    const ssize_t r = pread(fd, file.data() + got, file.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw PhotoError(r < 0 ? os_error(errno) : std::string("the written file is shorter than it was"));
    got += static_cast<std::size_t>(r);
  }
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
  file = {};
  img->readMetadata();
  if (!blob.empty()) {
    Exiv2::ExifData source;
    Exiv2::ExifParser::decode(source, blob.data(), static_cast<std::uint32_t>(blob.size()));
    Exiv2::ExifData& exif = img->exifData();
    for (const Exiv2::Exifdatum& d : source) {
      erase_key(exif, d.key().c_str());
      exif.add(d);
    }
  }
  if (!iim.empty()) {
    Exiv2::IptcData iptc;
    if (Exiv2::IptcParser::decode(iptc, iim.data(), static_cast<std::uint32_t>(iim.size())) == 0)
      img->setIptcData(iptc);
  }
  img->writeMetadata();
  Exiv2::BasicIo& io = img->io();
  const std::size_t n = io.size();
  const std::uint8_t* bytes = io.mmap(false);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) throw PhotoError(os_error(errno));
  write_fully(fd, bytes, n);
  io.munmap();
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

// The tags from which a tool works out a flat photo's focal length in
// pixels or its view angle.
constexpr const char* kLensTags[] = {
    "Exif.Photo.FocalLength",           "Exif.Photo.FocalLengthIn35mmFilm", "Exif.Photo.FocalPlaneXResolution",
    "Exif.Photo.FocalPlaneYResolution", "Exif.Photo.FocalPlaneResolutionUnit", "Exif.Image.FocalLength",
    "Exif.Image.FocalPlaneXResolution", "Exif.Image.FocalPlaneYResolution", "Exif.Image.FocalPlaneResolutionUnit",
};
constexpr const char* kLensXmp[] = {
    "Xmp.exif.FocalLength",           "Xmp.exif.FocalLengthIn35mmFilm",     "Xmp.exif.FocalPlaneXResolution",
    "Xmp.exif.FocalPlaneYResolution", "Xmp.exif.FocalPlaneResolutionUnit",
};

constexpr const char* kNamespace = "http://gimp-lentavo.sourceforge.invalid/ns/1.0/";

const char* projection_name(Transform t) {
  switch (t) {
    case Transform::cylinder: return "cylinder";
    case Transform::perspective: return "perspective";
    case Transform::cone: return "cone";
    case Transform::sphere: return "sphere";
  }
  return "cylinder";
}

void erase_xmp(Exiv2::XmpData& xmp, const char* key) {
  for (auto it = xmp.findKey(Exiv2::XmpKey(key)); it != xmp.end(); it = xmp.findKey(Exiv2::XmpKey(key)))
    xmp.erase(it);
}

std::string decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

namespace {

// The XMP of a mapped picture: the lens's tags dropped from it and from
// the EXIF, as the mapping changes the lens.
Exiv2::XmpData mapped_xmp(Metadata& meta) {
  if (!meta.exif.empty()) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, meta.exif.data(), static_cast<std::uint32_t>(meta.exif.size()));
    for (const char* key : kLensTags) erase_key(exif, key);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    meta.exif.assign(blob.begin(), blob.end());
  }
  Exiv2::XmpData xmp;
  if (!meta.xmp.empty() && Exiv2::XmpParser::decode(xmp, meta.xmp) != 0) xmp.clear();
  for (const char* key : kLensXmp) erase_xmp(xmp, key);
  return xmp;
}

void store_xmp(Metadata& meta, const Exiv2::XmpData& xmp) {
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) == 0) meta.xmp = packet;
}

void gpano(Exiv2::XmpData& xmp, double full_width, double full_height, int width, int height, double left, double top) {
  const auto whole = [](double v) { return static_cast<std::int32_t>(trunc_to_int(std::round(v))); };
  xmp["Xmp.GPano.UsePanoramaViewer"] = "True";
  xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
  xmp["Xmp.GPano.FullPanoWidthPixels"] = whole(full_width);
  xmp["Xmp.GPano.FullPanoHeightPixels"] = whole(full_height);
  xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = static_cast<std::int32_t>(width);
  xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = static_cast<std::int32_t>(height);
  xmp["Xmp.GPano.CroppedAreaLeftPixels"] = whole(left);
  xmp["Xmp.GPano.CroppedAreaTopPixels"] = whole(top);
}

}  // namespace

void describe_mapping(Metadata& meta, const TransformPlan& plan, double inclination, double roll) {
  Exiv2::XmpData xmp = mapped_xmp(meta);
  const Frame& fr = std::visit([](const auto& p) -> const Frame& { return p.frame; }, plan.projection);
  xmp["Xmp.lentavo.Projection"] = projection_name(plan.kind());
  xmp["Xmp.lentavo.FocalLengthPixels"] = decimal(fr.f);
  xmp["Xmp.lentavo.Inclination"] = decimal(inclination);
  xmp["Xmp.lentavo.Roll"] = decimal(roll);
  if (const SpherePlan* s = std::get_if<SpherePlan>(&plan.projection))
    gpano(xmp, s->full_width, s->full_height, plan.width, plan.height, s->left, s->top);
  store_xmp(meta, xmp);
}

void describe_panorama(Metadata& meta, const PanoramaWindow& w) {
  Exiv2::XmpData xmp = mapped_xmp(meta);
  xmp["Xmp.lentavo.Projection"] = "sphere";
  xmp["Xmp.lentavo.FocalLengthPixels"] = decimal(w.f);
  // Level by the mapping, whatever the photos' inclinations were.
  erase_xmp(xmp, "Xmp.lentavo.Inclination");
  erase_xmp(xmp, "Xmp.lentavo.Roll");
  gpano(xmp, w.full_width, w.full_height, w.width, w.height, w.left, w.top);
  store_xmp(meta, xmp);
}

void describe_row(Metadata& meta, Transform kind, double spacing, double inclination) {
  Exiv2::XmpData xmp = mapped_xmp(meta);
  xmp["Xmp.lentavo.Projection"] = projection_name(kind);
  xmp["Xmp.lentavo.PixelsPerRadian"] = decimal(spacing);
  xmp["Xmp.lentavo.Inclination"] = decimal(inclination);
  // The photos' own, not the row's.
  erase_xmp(xmp, "Xmp.lentavo.FocalLengthPixels");
  erase_xmp(xmp, "Xmp.lentavo.Roll");
  store_xmp(meta, xmp);
}

void init_photo_io(const char* argv0) {
  if (VIPS_INIT(argv0)) throw PhotoError("libvips cannot start");
  // Each photo is read once: a cache would only keep decoded pixels alive.
  vips_cache_set_max(0);
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize(xmp_lock, nullptr);
  Exiv2::XmpProperties::registerNs(kNamespace, "lentavo");
}

namespace {

// The photo's pixels as libvips will decode them: upright, CMYK as RGB.
// Only the header is read until the pixels are written somewhere.
VImage open_upright(const std::string& path, Photo* photo) {
  VImage in =
      VImage::new_from_file(path.c_str(), VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  // Read top to bottom straight into the raster, unless it must be turned:
  // otherwise libvips decodes the whole photo into a buffer of its own first.
  const int orientation = in.get_typeof(VIPS_META_ORIENTATION) != 0 ? in.get_int(VIPS_META_ORIENTATION) : 1;
  if (orientation <= 1 || orientation > 8)
    in = VImage::new_from_file(path.c_str(), VImage::option()
                                                 ->set("fail_on", VIPS_FAIL_ON_TRUNCATED)
                                                 ->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (photo != nullptr) {
    photo->orientation = orientation;
    if (in.get_typeof(VIPS_META_ICC_NAME) != 0) {
      std::size_t n = 0;
      const void* p = in.get_blob(VIPS_META_ICC_NAME, &n);
      photo->meta.icc.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    }
  }
  // libvips reads the first page alone: the others would be dropped unsaid.
  if (in.get_typeof("n-pages") != 0 && in.get_int("n-pages") > 1)
    throw PhotoError("has " + std::to_string(in.get_int("n-pages")) +
                     " pages: only a file of one picture is mapped; save its pages as files of their own first");
  in = in.autorot();
  if (photo != nullptr) {
    photo->meta.xres = in.xres();
    photo->meta.yres = in.yres();
  }
  if (in.interpretation() == VIPS_INTERPRETATION_CMYK) {
    // The output is RGB: a CMYK profile would no longer describe it.
    in = in.colourspace(VIPS_INTERPRETATION_sRGB);
    if (photo != nullptr) photo->meta.icc.clear();
  }
  if (in.format() != VIPS_FORMAT_UCHAR && in.format() != VIPS_FORMAT_USHORT)
    throw PhotoError("samples of " + std::string(vips_enum_nick(VIPS_TYPE_BAND_FORMAT, in.format())) +
                     ": only 8 and 16 bits per sample are mapped");
  if (in.bands() < 1 || in.bands() > 4)
    throw PhotoError(std::to_string(in.bands()) + " channels: only gray and RGB, with or without alpha, are mapped");
  return in;
}

}  // namespace

Photo read_photo_header(const std::string& path) {
  check_readable(path);
  Photo photo;
  try {
    const VImage in = open_upright(path, &photo);
    Raster& r = photo.raster;
    r.width = in.width();
    r.height = in.height();
    r.channels = in.bands();
    r.sample_bytes = in.format() == VIPS_FORMAT_USHORT ? 2 : 1;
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

void read_pixels(const std::string& path, Photo& photo) {
  Raster& r = photo.raster;
  try {
    VImage in = open_upright(path, nullptr);
    // The file changed since its header was read.
    if (in.width() != r.width || in.height() != r.height || in.bands() != r.channels ||
        (in.format() == VIPS_FORMAT_USHORT ? 2 : 1) != r.sample_bytes)
      throw PhotoError("the file changed while it was read");
    // Decoded straight into the raster's own buffer, with room for the
    // alpha channel the mapping adds in place.
    const std::size_t pixels = static_cast<std::size_t>(r.width) * r.height;
    const bool alpha = r.channels == 2 || r.channels == 4;
    r.data.reserve(pixels * static_cast<std::size_t>((r.channels + (alpha ? 0 : 1)) * r.sample_bytes));
    r.data.resize(pixels * static_cast<std::size_t>(r.channels * r.sample_bytes));
    VImage target = VImage::new_from_memory(r.data.data(), r.data.size(), r.width, r.height, r.channels,
                                            in.format());
    in.write(target);
  } catch (const VError& e) {
    r.data = {};
    throw PhotoError(vips_message(e));
  }
}

void read_pixels_with_alpha(const std::string& path, const Photo& photo, std::uint8_t* out,
                            const std::function<bool(int rows)>& done) {
  const Raster& r = photo.raster;
  try {
    const VImage in = open_upright(path, nullptr);
    if (in.width() != r.width || in.height() != r.height || in.bands() != r.channels ||
        (in.format() == VIPS_FORMAT_USHORT ? 2 : 1) != r.sample_bytes)
      throw PhotoError("the file changed while it was read");
    const bool alpha = r.channels == 2 || r.channels == 4;
    const PixelLayout with{r.channels + (alpha ? 0 : 1), true, false,
                           r.sample_bytes == 2 ? SampleType::u16 : SampleType::u8};
    const std::size_t row = static_cast<std::size_t>(r.width) * r.channels * r.sample_bytes;
    const std::size_t out_row = static_cast<std::size_t>(r.width) * with.channels * r.sample_bytes;
    std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(vips_region_new(in.get_image()),
                                                              [](VipsRegion* g) { g_object_unref(g); });
    // Strips of a few JPEG rows of blocks: the first bands are mapped while
    // the rest is decoded.
    constexpr int kStrip = 32;
    for (int y0 = 0; y0 < r.height; y0 += kStrip) {
      const int h = std::min(kStrip, r.height - y0);
      const VipsRect rect{0, y0, r.width, h};
      if (vips_region_prepare(region.get(), &rect) != 0) throw VError();
      const std::size_t skip = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.get()));
      const auto* src = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y0));
      for (int y = 0; y < h; ++y) {
        std::uint8_t* dst = out + static_cast<std::size_t>(y0 + y) * out_row;
        std::memcpy(dst, src + static_cast<std::size_t>(y) * skip, row);
        if (!alpha) spread_alpha(dst, static_cast<std::size_t>(r.width), with);
      }
      if (!done(y0 + h)) return;
    }
  } catch (const VError& e) {
    throw PhotoError(vips_message(e));
  }
}

Photo read_photo(const std::string& path) {
  Photo photo = read_photo_header(path);
  read_pixels(path, photo);
  return photo;
}

namespace {

// The file's bytes on the disk, then its name in the folder: without both
// a crash after the run could leave the output's name on an empty file.
void sync_file(int fd) {
  if (fsync(fd) != 0) throw PhotoError(os_error(errno));
}

void sync_folder(const std::string& path) {
  const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) throw PhotoError(os_error(errno));
  const int rc = fsync(dir);
  const int err = errno;
  close(dir);
  // Some file systems cannot sync a folder; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) throw PhotoError(os_error(err));
}

// The IPTC records in the Photoshop resource block that PNG's "Raw profile
// type iptc" holds, as exiv2 and exiftool read it.
std::vector<std::uint8_t> iptc_resources(const std::vector<std::uint8_t>& iim) {
  if (iim.empty()) return {};
  Exiv2::IptcData iptc;
  if (Exiv2::IptcParser::decode(iptc, iim.data(), static_cast<std::uint32_t>(iim.size())) != 0) return {};
  const Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
  return {irb.pData_, irb.pData_ + irb.size_};
}

// libvips's progress as a fraction, for the caller's progress.
void tiff_progress(VipsImage*, VipsProgress* p, void* progress) {
  (*static_cast<const std::function<void(double)>*>(progress))(p->percent / 100.0);
}

// Rows of a libvips image for the PNG writer, each thread through a region
// of its own: reading them computes them.
PngPixels png_pixels(const VImage& image) {
  VipsImage* im = image.get_image();
  PngPixels p{image.width(), image.height(), image.bands(), image.format() == VIPS_FORMAT_USHORT ? 2 : 1, {}, {}};
  p.reader = [im] {
    std::shared_ptr<VipsRegion> region(vips_region_new(im), [](VipsRegion* r) { g_object_unref(r); });
    return RowReader([region, width = vips_image_get_width(im)](int y0, int y1, std::size_t* stride) {
      const VipsRect rect{0, y0, width, y1 - y0};
      if (vips_region_prepare(region.get(), &rect) != 0) throw VError();
      *stride = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.get()));
      return reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y0));
    });
  };
  // libvips keeps buffers for each thread that has used it.
  p.thread_done = [] { vips_thread_shutdown(); };
  return p;
}

void write_pixels(const VImage& pixels, const Metadata& meta, const std::string& tmp, int fd, OutputType type,
                  int threads, const std::function<void(double)>& progress) {
  const std::vector<std::uint8_t> exif = sized_exif(meta.exif, pixels.width(), pixels.height());
  if (type == OutputType::png) {
    // Level 2: a stitcher's intermediate, written twice as fast as at the
    // default 6 for a fifth more bytes.
    const PngChunks chunks{meta.icc, exif, meta.xmp, iptc_resources(meta.iptc), meta.xres, meta.yres};
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw PhotoError(os_error(errno));
    try {
      write_png(f, png_pixels(pixels), chunks, 2, threads, progress);
    } catch (...) {
      std::fclose(f);
      try {
        throw;
      } catch (const std::runtime_error& e) {
        throw PhotoError(e.what());
      }
    }
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    if (std::fclose(f) != 0 || !flushed) throw PhotoError(os_error(flushed ? errno : err));
    return;
  }
  Raster shape;
  shape.channels = pixels.bands();
  shape.sample_bytes = pixels.format() == VIPS_FORMAT_USHORT ? 2 : 1;
  auto* layout = VImage::option()->set("interpretation", interpretation(shape));
  if (meta.xres > 0.0 && meta.yres > 0.0) layout->set("xres", meta.xres)->set("yres", meta.yres);
  VImage out = pixels.copy(layout);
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
  if (!exif.empty() || !meta.iptc.empty()) add_tags_to_tiff(fd, exif, meta.iptc);
}

}  // namespace

namespace {

// The finished file under its name.  Without replace a file already there
// (made since the run began, perhaps) is kept and the write fails.
void put_in_place(const std::string& tmp, const std::string& path, bool replace) {
  if (replace) {
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw PhotoError(os_error(errno));
    return;
  }
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw PhotoError(kExistsText);
  if (errno != EINVAL && errno != ENOSYS) throw PhotoError(os_error(errno));
  // A file system without the atomic test: a link fails where a file is.
  if (link(tmp.c_str(), path.c_str()) == 0) {
    unlink(tmp.c_str());
    return;
  }
  if (errno == EEXIST) throw PhotoError(kExistsText);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) throw PhotoError(kExistsText);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw PhotoError(os_error(errno));
}

}  // namespace

void write_photo(const Raster& r, const Metadata& meta, const std::string& path, OutputType type, int threads,
                 bool replace, const std::function<void(double)>& progress) {
  VImage pixels;
  try {
    pixels = VImage::new_from_memory(const_cast<std::uint8_t*>(r.data.data()), r.data.size(), r.width, r.height,
                                     r.channels, band_format(r.sample_bytes));
  } catch (const VError& e) {
    throw PhotoError("cannot write " + path + ": " + vips_message(e));
  }
  write_photo(pixels, meta, path, type, threads, replace, progress);
}

void write_photo(const VImage& pixels, const Metadata& meta, const std::string& path, OutputType type, int threads,
                 bool replace, const std::function<void(double)>& progress) {
  remove_stale_temporaries(path, type);
  int fd = -1;
  int slot = -1;
  const std::string tmp = temporary_beside(path, type, &fd, &slot);
  bool renamed = false;
  try {
    write_pixels(pixels, meta, tmp, fd, type, threads, progress);
    sync_file(fd);
    put_in_place(tmp, path, replace);
    renamed = true;
    release_slot(slot);
    close(fd);
    fd = -1;
    sync_folder(path);
  } catch (...) {
    if (!renamed) {
      std::remove(tmp.c_str());
      release_slot(slot);
    }
    if (fd >= 0) close(fd);
    try {
      throw;
    } catch (const PhotoError& e) {
      throw PhotoError("cannot write " + path + ": " + e.what());
    } catch (const VError& e) {
      throw PhotoError("cannot write " + path + ": " + vips_message(e));
    } catch (const Exiv2::AnyError& e) {
      throw PhotoError("cannot write the metadata of " + path + ": " + e.what());
    }
  }
}

void remove_partial_outputs() {
  for (int i = 0; i < kSlots; ++i)
    if (partial_state[i].load() == 2) unlink(partial_paths[i]);
}

}  // namespace lentavo::cli
