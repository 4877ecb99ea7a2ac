/*
 * Finds the lens of the photo a layer holds from its EXIF tags, and scales a lens's distortion to
 * a reduced copy.
 */
#include "layer_lens.hpp"

#include "interface.hpp"

LayerLens layer_lens(const lentavo::ExifTags& tags, gint32 drawable_id) {
  LayerLens out;
  const std::optional<lentavo::PhotoLens> found = lentavo::photo_lens(tags, std::nullopt);
  if (!found) return out;
  out.name = found->name;
  // Tags without a size also leave distortion empty; the name set above stays.
  if (tags.width && tags.height && gimp_drawable_width(drawable_id) == *tags.width &&
      gimp_drawable_height(drawable_id) == *tags.height)
    out.distortion = found->distortion;
  return out;
}

LayerLens layer_lens(gint32 image_id, gint32 drawable_id) { return layer_lens(read_exif(image_id), drawable_id); }

// At scale 4 a centre at cx 2000 moves to 500.
lentavo::LensDistortion reduced_lens(const lentavo::LensDistortion& d, double scale) {
  lentavo::LensDistortion r = d;
  r.cx = d.cx / scale;
  r.cy = d.cy / scale;
  r.unit = d.unit / scale;
  return r;
}
