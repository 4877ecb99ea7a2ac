// Settings records shared by the plug-in, the dialog and the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lentavo {

// Stored by the host byte for byte between runs: the layout is a persistent
// format and must never change.
struct TransformVals {
  float viewangle;    // horizontal view angle, degrees
  float focallength;  // lens focal length (same unit as chipwidth)
  float chipwidth;    // camera chip width
  float inclination;  // camera inclination, degrees
  std::int32_t perspective;  // non-zero: perspective correction only
  std::int32_t stickincl;    // non-zero: inclination follows the view angle
  std::int32_t all_layers;   // persisted, consulted by nothing
};

static_assert(sizeof(TransformVals) == 28);
static_assert(std::is_trivially_copyable_v<TransformVals>);
static_assert(std::is_standard_layout_v<TransformVals>);
static_assert(offsetof(TransformVals, viewangle) == 0);
static_assert(offsetof(TransformVals, focallength) == 4);
static_assert(offsetof(TransformVals, chipwidth) == 8);
static_assert(offsetof(TransformVals, inclination) == 12);
static_assert(offsetof(TransformVals, perspective) == 16);
static_assert(offsetof(TransformVals, stickincl) == 20);
static_assert(offsetof(TransformVals, all_layers) == 24);

struct ImageVals {
  std::int32_t reserved;
};
struct DrawableVals {
  std::int32_t reserved;
};
struct UIVals {
  std::int32_t show_dialog;
};
static_assert(sizeof(UIVals) == 4);
static_assert(std::is_trivially_copyable_v<UIVals>);

// A first run's lens gives its view angle through the dialog's lens rule
// (28 mm on a 35.7 mm wide chip: 65.04 degrees), so that the three fields
// agree; the view angle is the one runs without stored settings always had.
inline constexpr TransformVals kDefaultVals{65.0f, 28.0f, 35.7f, 0.0f, 0, 0, 1};
inline constexpr ImageVals kDefaultImageVals{0};
inline constexpr DrawableVals kDefaultDrawableVals{0};
inline constexpr UIVals kDefaultUIVals{1};

// Keys of the host-kept blobs; other plug-ins may use the same keys with
// other sizes, so a blob is read only when its size matches.
inline constexpr const char* kSettingsKey = "plug_in_template";
inline constexpr const char* kUISettingsKey = "plug_in_template_ui";

inline constexpr const char* kProcedureName = "gimp_lentavo";

// The rendering the dialog last ran with, in a record of its own so that
// the 28-byte record and its keys stay as they are.  With nothing stored
// the dialog chooses the precise rendering.
struct RenderingVals {
  std::int32_t precise;  // non-zero: the precise rendering, else the classic one
};
static_assert(sizeof(RenderingVals) == 4);
static_assert(std::is_trivially_copyable_v<RenderingVals>);
inline constexpr RenderingVals kDefaultRenderingVals{1};
inline constexpr const char* kRenderingSettingsKey = "plug_in_template_rendering";

// The dialog's projection and the camera's roll, in a record of their own
// beside the 28-byte one: whether the sphere is chosen, and the roll in
// degrees, right side down positive.  With nothing stored: neither.
struct ProjectionVals {
  std::int32_t sphere;
  float roll;
};
static_assert(sizeof(ProjectionVals) == 8);
static_assert(std::is_trivially_copyable_v<ProjectionVals>);
inline constexpr ProjectionVals kDefaultProjectionVals{0, 0.0f};
inline constexpr const char* kProjectionSettingsKey = "plug_in_template_projection";

// Whether the dialog's OK also fits the canvas to the mapped layer, in a
// record of its own like the rendering's; on with nothing stored.  Scripts
// and Repeat never fit it: a script that wants it calls Fit Canvas itself.
struct CanvasVals {
  std::int32_t fit;  // non-zero: the canvas takes the result's size and place
};
static_assert(sizeof(CanvasVals) == 4);
static_assert(std::is_trivially_copyable_v<CanvasVals>);
inline constexpr CanvasVals kDefaultCanvasVals{1};
inline constexpr const char* kCanvasSettingsKey = "plug_in_template_canvas";

// Whether the precise rendering corrects the lens's distortion where
// lensfun has the photo's profile, in a record of its own like the
// rendering's; on with nothing stored.  The dialog and Repeat use it;
// scripts choose per call (gimp_lentavo_project_lens).
struct LensVals {
  std::int32_t correct;  // non-zero: the distortion is corrected
};
static_assert(sizeof(LensVals) == 4);
static_assert(std::is_trivially_copyable_v<LensVals>);
inline constexpr LensVals kDefaultLensVals{1};
inline constexpr const char* kLensSettingsKey = "plug_in_template_lens";

// The same ten parameters, always the precise rendering; no menu entry.
inline constexpr const char* kPreciseProcedureName = "gimp_lentavo_precise";

}  // namespace lentavo
