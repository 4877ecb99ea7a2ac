// The host frame: carries out a transform's plan on a drawable.
#pragma once

#include <libgimp/gimp.h>

#include <optional>

#include "lentavo.hpp"
#include "lentavo/geometry.hpp"
#include "lentavo/layout.hpp"
#include "lentavo/lens.hpp"
#include "lentavo/refusal.hpp"

// Pixels in the drawable's own precision, through GEGL buffers: call once
// at the start of a run.
void start_gegl();
#include "lentavo/rendering.hpp"

// Why a drawable cannot be mapped, or null when it can: the transforms work
// on a layer of the image passed (a text layer or a floating selection
// included), never on a group, a mask, a channel or another image's item.
const char* drawable_refusal(gint32 image_id, gint32 drawable_id);

// Why the layer cannot be changed, or null: a lock on its pixels (or on a
// group that holds it, or on its mask), or on its position and size.  The
// user set the lock to keep the layer as it is: a run refuses, before any
// change, rather than lift it.
const char* lock_refusal(gint32 layer);

// Transforms the drawable by the settings.  The whole output is computed
// before the first change, so a run stopped during the computation leaves
// the image as it was; the changes then form one undo step, and the run
// can no longer be cancelled.  In a preview
// the result is a new layer of the (undo-free) preview image and the
// drawable is left alone.  Returns the result layer's ID, or -1 when no
// picture was made; why says what the settings' check refused, failure
// what else stopped the run (both may be null).  fit_canvas: the canvas
// takes the result's size and place in the same undo step.
gint32 render(gint32 image_id, gint32 drawable_id, const TransformVals& vals, gboolean preview,
              lentavo::RefusalRecord* why = nullptr, lentavo::Rendering rendering = lentavo::Rendering::classic,
              const char** failure = nullptr, gboolean fit_canvas = FALSE);

// The projection chosen and the camera's roll (degrees, right side down
// positive), instead of the projection the settings choose; the lens, in
// the layer's coordinates, the precise rendering undistorts in the same
// resampling (the classic one ignores it).
struct Projection {
  lentavo::Transform transform;
  double roll;
  std::optional<lentavo::LensDistortion> lens = std::nullopt;
};
gint32 render(gint32 image_id, gint32 drawable_id, const TransformVals& vals, gboolean preview,
              lentavo::RefusalRecord* why, lentavo::Rendering rendering, const Projection& projection,
              const char** failure = nullptr, gboolean fit_canvas = FALSE);

// Threads for the transforms: GIMP's own preference.
int host_threads();

// The drawable's format as the transforms see it: its own channels and
// sample type, with half floats read and written as floats.
struct HostFormat {
  const Babl* format;
  lentavo::PixelLayout layout;
};
HostFormat host_format(gint32 drawable_id);

// Writes an output held in a GEGL buffer of raw samples in the drawable's
// format (its extent at 0, 0) over the drawable's whole extent.  In a run
// the drawable's buffer is the one the resize (or the added alpha) just put
// in place, the old one kept by that undo step, so the write needs neither
// a shadow nor a merge: nothing of the selection, the alpha lock or the
// channels switched off comes between the output and the layer.
void write_output(gint32 drawable_id, GeglBuffer* output);
