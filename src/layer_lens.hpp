// The lens of the photo a layer holds, as the plug-in corrects it.
#pragma once

#include <libgimp/gimp.h>

#include <optional>
#include <string>

#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"

// The profile lensfun has for the image's EXIF (LensModel, or the camera
// of a fixed-lens compact), at the camera's crop factor from lensfun as a
// script or Repeat would find it.  name is empty without a profile;
// distortion is empty also where the layer is not the photo's whole frame
// (another size than the image the tags describe), whose optical centre
// is then unknown.
struct LayerLens {
  std::string name;
  std::optional<lentavo::LensDistortion> distortion;
};
LayerLens layer_lens(const lentavo::ExifTags& tags, gint32 drawable_id);
LayerLens layer_lens(gint32 image_id, gint32 drawable_id);

// The lens over a copy of the layer reduced by scale (the copy's pixel x
// shows the layer's pixel x * scale), as the dialog's preview maps it.
lentavo::LensDistortion reduced_lens(const lentavo::LensDistortion& d, double scale);
