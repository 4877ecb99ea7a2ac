// Helpers for the in-GIMP test cases: fixtures on real layers, pixels read
// back through pixel regions, and calls of the real procedure through the
// host with any parameter count.
#pragma once

#include <gexiv2/gexiv2.h>
#include <gtest/gtest.h>
#include <libgimp/gimp.h>

#include <cstring>
#include <string>
#include <vector>

#include "lentavo/image.hpp"
#include "lentavo/settings.hpp"
#include "params.hpp"

namespace probe {

// Holds only the host's ids, so copying it copies no pixels and nothing is freed when it goes out
// of scope. The test that made it ends with gimp_image_delete, which takes the layer along.
struct Fixture {
  gint32 image;
  gint32 layer;
};

// The base goes to gimp_image_new and the type to gimp_layer_new, so the two must agree. The bpp
// sizes the test pattern and must be what the type stores per pixel at 8 bits.
struct LayerType {
  const char* name;
  GimpImageBaseType base;
  GimpImageType type;
  int bpp;
};

// Alpha adds one byte to each kind; an indexed pixel is a single palette index, not three colour
// bytes.
inline const LayerType kLayerTypes[] = {
    {"RGB", GIMP_RGB, GIMP_RGB_IMAGE, 3},           {"RGBA", GIMP_RGB, GIMP_RGBA_IMAGE, 4},
    {"GRAY", GIMP_GRAY, GIMP_GRAY_IMAGE, 1},        {"GRAYA", GIMP_GRAY, GIMP_GRAYA_IMAGE, 2},
    {"INDEXED", GIMP_INDEXED, GIMP_INDEXED_IMAGE, 1}, {"INDEXEDA", GIMP_INDEXED, GIMP_INDEXEDA_IMAGE, 2},
};

// Copies the whole drawable into an image that owns its bytes, so the result outlives the drawable
// and later changes in the host don't reach it.
inline lentavo::Image read_pixels(gint32 drawable_id) {
  GimpDrawable* d = gimp_drawable_get(drawable_id);
  lentavo::PixelLayout layout = lentavo::layout_8bit(static_cast<int>(d->bpp));
  // The byte count can't tell indexed from gray, as both take 1 byte, or 2 with alpha, so the host
  // is asked.
  layout.indexed = gimp_drawable_is_indexed(drawable_id);
  lentavo::Image img = lentavo::make_image(static_cast<int>(d->width), static_cast<int>(d->height), layout);
  GimpPixelRgn rgn;
  gimp_pixel_rgn_init(&rgn, d, 0, 0, img.width, img.height, FALSE, FALSE);
  gimp_pixel_rgn_get_rect(&rgn, img.data.data(), 0, 0, img.width, img.height);
  gimp_drawable_detach(d);
  return img;
}

// Coordinates count from the drawable's own corner, not the image's, so a layer's offset plays no
// part. The image must have the drawable's bytes per pixel and fit inside it.
inline void write_pixels(gint32 drawable_id, const lentavo::Image& img) {
  GimpDrawable* d = gimp_drawable_get(drawable_id);
  GimpPixelRgn rgn;
  // Dirty but not shadow: the bytes go straight into the drawable, and no merge of shadow tiles is
  // needed.
  gimp_pixel_rgn_init(&rgn, d, 0, 0, img.width, img.height, TRUE, FALSE);
  gimp_pixel_rgn_set_rect(&rgn, const_cast<guchar*>(img.data.data()), 0, 0, img.width, img.height);
  // Tiles are changed on the plug-in's side first; the flush hands them to the host, where the
  // procedure under test will read them.
  gimp_drawable_flush(d);
  gimp_drawable_update(drawable_id, 0, 0, img.width, img.height);
  gimp_drawable_detach(d);
}

// An image holding one layer filled with the deterministic test pattern.
inline Fixture make_fixture(const LayerType& t, int width, int height, std::uint32_t seed) {
  Fixture fx;
  fx.image = gimp_image_new(width, height, t.base);
  if (t.base == GIMP_INDEXED) {
    // A full palette of 256 colours at three bytes each, so whatever byte the pattern writes is a
    // valid index. Entry 10 takes bytes 30 to 32. The seed 99 is fixed, so the palette is the same
    // whatever seed the pixels use.
    std::vector<guchar> cmap(256 * 3);
    for (int i = 0; i < 256 * 3; ++i) cmap[i] = lentavo::fixture_byte(99, i, 0, 0);
    gimp_image_set_colormap(fx.image, cmap.data(), 256);
  }
  fx.layer = gimp_layer_new(fx.image, "fixture", width, height, t.type, 100.0, GIMP_NORMAL_MODE);
  gimp_image_insert_layer(fx.image, fx.layer, 0, 0);
  write_pixels(fx.layer, lentavo::make_fixture(width, height, t.bpp, seed));
  gimp_image_clean_all(fx.image);
  return fx;
}

// The image's EXIF as a camera writes it: Make, Model, LensModel (none
// when empty) and FocalLength as a rational.
inline void set_camera_tags(gint32 image, const char* make, const char* model, const char* lens,
                            const char* focal) {
  GimpMetadata* md = gimp_metadata_new();
  GExiv2Metadata* g = GEXIV2_METADATA(md);
  gexiv2_metadata_set_tag_string(g, "Exif.Image.Make", make);
  gexiv2_metadata_set_tag_string(g, "Exif.Image.Model", model);
  // An empty name leaves the tag out altogether instead of writing an empty one.
  if (*lens != '\0') gexiv2_metadata_set_tag_string(g, "Exif.Photo.LensModel", lens);
  gexiv2_metadata_set_tag_string(g, "Exif.Photo.FocalLength", focal);
  gimp_image_set_metadata(image, md);
  // Drops the only reference held here; g is the same object under another type and needs no
  // release of its own.
  g_object_unref(md);
}

struct CallResult {
  GimpPDBStatusType status;
  std::string message;
};

// Calls a procedure with the first nparams of the ten settings parameters
// (and an eleventh integer when nparams is 11).
inline CallResult call(const char* name, int nparams, gint32 run_mode, const Fixture& fx,
                       const lentavo::TransformVals& v, double viewangle_override = 0.0,
                       bool override_viewangle = false) {
  // Three target parameters, seven settings and one spare integer. All eleven slots are filled,
  // but only the first nparams are sent, so a wrong count can be tried without passing unset
  // values; nparams must not exceed 11.
  GimpParam p[11];
  set_target(p, run_mode, fx.image, fx.layer);
  set_settings(p, v);
  // Must follow set_settings, which fills the same slot from v.
  if (override_viewangle) p[3].data.d_float = viewangle_override;
  p[10].type = GIMP_PDB_INT32;
  p[10].data.d_int32 = 0;
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(name, &nret, nparams, p);
  // Starts as a failure, so a call that returns no values at all doesn't pass for a success.
  CallResult r{GIMP_PDB_EXECUTION_ERROR, ""};
  if (nret > 0) r.status = ret[0].data.d_status;
  if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr)
    r.message = ret[1].data.d_string;
  // Frees the returned strings too, so the message has to be copied before this.
  gimp_destroy_params(ret, nret);
  return r;
}

// Calls gimp_lentavo_project with the first nparams of its parameters, or
// the procedure named with an eighth, lens_correction.
inline CallResult call_project(const Fixture& fx, const char* projection, double va, double incl, double roll,
                               int nparams = 7, const char* name = "gimp_lentavo_project",
                               gint32 lens_correction = 1) {
  // Seven parameters are the target, the projection and three angles; the eighth is the lens
  // switch. The count isn't derived from the name, which lets a test pair either procedure with
  // the other's count and expect a calling error.
  GimpParam p[8];
  set_target(p, GIMP_RUN_NONINTERACTIVE, fx.image, fx.layer);
  p[3].type = GIMP_PDB_STRING;
  p[3].data.d_string = const_cast<gchar*>(projection);
  const double floats[3] = {va, incl, roll};
  for (int i = 0; i < 3; ++i) {
    p[4 + i].type = GIMP_PDB_FLOAT;
    p[4 + i].data.d_float = floats[i];
  }
  p[7].type = GIMP_PDB_INT32;
  p[7].data.d_int32 = lens_correction;
  gint nret = 0;
  GimpParam* ret = gimp_run_procedure2(name, &nret, nparams, p);
  CallResult r{GIMP_PDB_EXECUTION_ERROR, ""};
  if (nret > 0) r.status = ret[0].data.d_status;
  if (nret > 1 && ret[1].type == GIMP_PDB_STRING && ret[1].data.d_string != nullptr) r.message = ret[1].data.d_string;
  gimp_destroy_params(ret, nret);
  return r;
}

inline CallResult call_lentavo(gint32 run_mode, const Fixture& fx, const lentavo::TransformVals& v) {
  return call(lentavo::kProcedureName, 10, run_mode, fx, v);
}

// The host keeps the record under its key for the rest of the session, so a case that stores one
// puts the default back for those that follow.
inline void store_blob(const char* key, const void* data, std::size_t size) {
  gimp_procedural_db_set_data(key, data, static_cast<guint32>(size));
}

// The size is asked first because the host's copy is written into the buffer without a bound. A
// key with nothing stored gives an empty vector.
inline std::vector<guchar> stored_blob(const char* key) {
  const gint size = gimp_procedural_db_get_data_size(key);
  std::vector<guchar> out(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size > 0) gimp_procedural_db_get_data(key, out.data());
  return out;
}

// A snapshot: the offsets are the layer's place in the image, needed to line up pixels after a
// resize has moved its corner.
struct LayerState {
  lentavo::Image pixels;
  gint offx, offy;
};

inline LayerState layer_state(gint32 layer) {
  LayerState s{read_pixels(layer), 0, 0};
  gimp_drawable_offsets(layer, &s.offx, &s.offy);
  return s;
}

// The layer exactly as it was: size, bytes per pixel, position and pixels.
inline ::testing::AssertionResult same_layer(const LayerState& was, const LayerState& now) {
  const lentavo::Image &a = was.pixels, &b = now.pixels;
  // The shape is compared before the bytes, since 2x6 and 3x4 layers hold equally many.
  if (a.width != b.width || a.height != b.height || a.bpp != b.bpp)
    return ::testing::AssertionFailure() << "was " << a.width << "x" << a.height << "x" << a.bpp << ", now "
                                         << b.width << "x" << b.height << "x" << b.bpp;
  if (was.offx != now.offx || was.offy != now.offy)
    return ::testing::AssertionFailure() << "was at " << was.offx << "," << was.offy << ", now at " << now.offx
                                         << "," << now.offy;
  if (a.data != b.data) return ::testing::AssertionFailure() << "pixels differ";
  return ::testing::AssertionSuccess();
}

// The plug-in's result against the core's on the same pixels.  Pixels that
// the host's resize brought in are compared by alpha only: an indexed layer
// fills them with its palette's darkest entry.
inline ::testing::AssertionResult same_as_core(const LayerState& before, const LayerState& after,
                                               const lentavo::Image& expected) {
  const lentavo::Image& got = after.pixels;
  // Also guards the loop below, which uses the same x, y and k for both images.
  if (got.width != expected.width || got.height != expected.height || got.bpp != expected.bpp)
    return ::testing::AssertionFailure()
           << "size " << got.width << "x" << got.height << "x" << got.bpp << ", core gives "
           << expected.width << "x" << expected.height << "x" << expected.bpp;
  long mismatches = 0;
  std::string first;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      // Finds where this pixel lay in the layer before the call. If the offset went from 0 to -30,
      // column 0 maps to -30 and is new, while column 30 maps to the old column 0.
      const int ox = x + after.offx - before.offx, oy = y + after.offy - before.offy;
      const bool new_area = ox < 0 || oy < 0 || ox >= before.pixels.width || oy >= before.pixels.height;
      // Alpha is the last byte of a pixel: for RGBA a new pixel is compared from byte 3 on, an old
      // one from byte 0.
      const int from = new_area ? got.bpp - 1 : 0;
      for (int k = from; k < got.bpp; ++k) {
        if (got.pixel(x, y)[k] != expected.pixel(x, y)[k]) {
          // Counts bytes, not pixels, and only the first mismatch is written out, which keeps the
          // report short when a whole layer differs.
          if (mismatches++ == 0)
            first = "(" + std::to_string(x) + "," + std::to_string(y) + ")[" + std::to_string(k) +
                    "] = " + std::to_string(got.pixel(x, y)[k]) + ", core " +
                    std::to_string(expected.pixel(x, y)[k]);
        }
      }
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " bytes differ, first " << first;
}

}  // namespace probe
