// The settings dialog with its live preview.
#pragma once

#include <libgimp/gimp.h>

#include "lentavo.hpp"

// Shows the dialog, editing vals in place; TRUE when the user pressed OK.
gboolean dialog(gint32 image_id, GimpDrawable* drawable, TransformVals* vals, ImageVals* image_vals,
                DrawableVals* drawable_vals, UIVals* ui_vals);
