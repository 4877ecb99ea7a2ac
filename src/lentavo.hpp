// Settings records and translation macros shared by the plug-in's sources.
#pragma once

#include <libintl.h>

#include "lentavo/settings.hpp"

#define LENTAVO_TEXT_DOMAIN "gimp-lentavo"
#define _(String) dgettext(LENTAVO_TEXT_DOMAIN, String)
#define N_(String) (String)

using lentavo::DrawableVals;
using lentavo::ImageVals;
using lentavo::TransformVals;
using lentavo::UIVals;
