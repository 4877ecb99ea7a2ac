// The dispatcher and the host frame of each transform.
#pragma once

#include <libgimp/gimp.h>

#include "lentavo.hpp"
#include "lentavo/geometry.hpp"

// Transforms the drawable by the settings.  In place (preview FALSE) the
// handle is taken over; in a preview the caller keeps it.  Returns the
// result layer's ID, or -1 when no picture was made; why says what was
// refused (may be null).
gint32 render(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals* image_vals,
              DrawableVals* drawable_vals, gboolean preview, lentavo::Refusal* why = nullptr);

gint32 map_cylinder(gint32 image_id, GimpDrawable* drawable, TransformVals* vals,
                    ImageVals* image_vals, DrawableVals* drawable_vals, gboolean preview,
                    lentavo::Refusal* why);

gint32 correct_perspective(gint32 image_id, GimpDrawable* drawable, TransformVals* vals,
                           ImageVals* image_vals, DrawableVals* drawable_vals, gboolean preview,
                           lentavo::Refusal* why);

gint32 map_cone(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals* image_vals,
                DrawableVals* drawable_vals, gboolean preview, lentavo::Refusal* why);
