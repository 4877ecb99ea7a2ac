// The settings dialog with its live preview.
#pragma once

#include <libgimp/gimp.h>

#include "lentavo.hpp"
#include "lentavo/exif.hpp"

// Shows the dialog, editing vals (and the rendering choice and the
// projection record, when given) in place; TRUE when the user pressed OK.
// A locked choice shows but cannot be changed.  canvas, when given: whether
// OK fits the canvas to the result, offered where the layer is the image's
// only one.  lens, when given: whether the precise rendering corrects the
// lens's distortion, offered where lensfun has the photo's profile.
gboolean dialog(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals* image_vals,
                DrawableVals* drawable_vals, UIVals* ui_vals, lentavo::RenderingVals* rendering = nullptr,
                gboolean rendering_locked = FALSE, lentavo::ProjectionVals* projection = nullptr,
                lentavo::CanvasVals* canvas = nullptr, lentavo::LensVals* lens = nullptr);

// The drawable is the image's one layer, so that fitting the canvas to it
// shows the whole result and cuts nothing else.
gboolean only_layer(gint32 image_id, gint32 drawable_id);

// The photo's EXIF tags as the image holds them.
lentavo::ExifTags read_exif(gint32 image_id);
