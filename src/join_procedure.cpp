/*
 * Registers and runs two GIMP procedures that turn an image's layers into a joined panorama, one
 * for a single row and one for several rows on the sphere. join_query declares them, and join_run
 * picks the run by name. Either run takes its settings from the parameters, the stored data or a
 * dialog, checks the layers, reads them into memory and lets the library compute the whole join.
 * Only then does it open an undo group, in which place_layers writes the mapped pictures, offsets
 * and masks back. What the caller gets lives in the process-wide values array and in the string
 * and arrays that it points into, so these may change only when a new call fills them.
 */
#include "join_procedure.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "join_dialog.hpp"
#include "lentavo.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/row_join.hpp"
#include "lentavo/sphere_join.hpp"
#include "render.hpp"

namespace {

// Live for the whole process: the host library reads the return values
// after run has returned.
GimpParam values[6];
// values[1] points into this string, so it has to be set before c_str() is taken and left alone
// until the next call.
std::string message;
std::vector<gdouble> shifts;

// Has to equal the number of entries in args of join_query: join_run refuses any other count
// before it reads param by index.
constexpr int kParams = 7;
// Used when the seam width given or stored is 0 or less; the same 64 as in the dialogs' default
// settings.
constexpr int kDefaultSeam = 64;

// The layer in its own precision with alpha.
lentavo::Image read_layer(gint32 layer) {
  // layout shapes the memory and format tells GEGL how to fill it, so both come from the one
  // host_format call and describe the same pixels.
  const HostFormat hf = host_format(layer);
  const int w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
  lentavo::Image img = lentavo::make_image(w, h, hf.layout);
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const GeglRectangle rect{0, 0, w, h};
  // The automatic row stride means rows packed without gaps, which is how img.data has to be laid
  // out. The pixels are the layer's own: its mask is not applied.
  gegl_buffer_get(buffer, &rect, 1.0, hf.format, img.data.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  // The drawable's buffer comes with a reference that the caller owns.
  g_object_unref(buffer);
  // The photos go to the join with alpha even if the layer has none; place_layers adds the channel
  // to such a layer before it writes back.
  return lentavo::with_alpha(std::move(img));
}

// Writes the whole picture from the drawable's corner; format has to describe img's pixels. With
// through_shadow the pixels land in the shadow buffer and show only after the caller merges it,
// which also records the undo step. Without it they go straight into the drawable.
void write_buffer(gint32 drawable, const lentavo::Image& img, const Babl* format, bool through_shadow) {
  GeglBuffer* buffer = through_shadow ? gimp_drawable_get_shadow_buffer(drawable) : gimp_drawable_get_buffer(drawable);
  const GeglRectangle rect{0, 0, img.width, img.height};
  gegl_buffer_set(buffer, &rect, 0, format, img.data.data(), GEGL_AUTO_ROWSTRIDE);
  // The host works on the tiles from another process, so the writes have to be pushed out before
  // the buffer is let go and the shadow merged.
  gegl_buffer_flush(buffer);
  g_object_unref(buffer);
}

// A mask that fades the layer in over width columns about column seam (the
// layer's own columns), opaque right of it; no seam: opaque throughout.
lentavo::Image seam_mask(int w, int h, double seam, double width, bool has_seam) {
  // One byte per pixel with no alpha, matching the "Y u8" format in which place_layers writes the
  // masks.
  lentavo::Image m = lentavo::make_image(w, h, lentavo::PixelLayout{1, false, false, lentavo::SampleType::u8});
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) {
    double v = 1.0;
    // Taken at the pixel's centre, hence x + 0.5; width has to be above 0. With seam 100 and width
    // 64 the ramp runs from 68 to 132: column 67 gives 0, column 99 gives 31.5 / 64 = 0.49 and so
    // 126, and column 132 is clamped to 1, so 255.
    if (has_seam) v = std::clamp(((x + 0.5) - (seam - width / 2.0)) / width, 0.0, 1.0);
    // Adding 0.5 before the cut rounds to the nearest level; a full 1.0 becomes 255.5 and is cut
    // to 255, so it cannot overflow the byte.
    row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(lentavo::trunc_to_int(v * 255.0 + 0.5));
  }
  // The fade depends on the column alone, so the one computed row serves for the full height.
  for (int y = 0; y < h; ++y) std::memcpy(m.pixel(0, y), row.data(), row.size());
  return m;
}

// The image's layers from the bottom up (a row from the left) and their
// names; why they cannot be joined, empty when they can.
std::string photo_layers(gint32 image, std::vector<gint32>* layers, std::vector<std::string>* names) {
  // Fills both vectors side by side, one name for each layer. On a refusal names stops at the
  // refused layer, so the caller must not use the pair then. An image without layers is not
  // refused here.
  gint count = 0;
  gint* ids = gimp_image_get_layers(image, &count);
  layers->assign(ids, ids + count);
  g_free(ids);
  // GIMP lists the layers from the top down; the joins count from the bottom up.
  std::reverse(layers->begin(), layers->end());
  for (gint32 layer : *layers) {
    gchar* n = gimp_item_get_name(layer);
    // Added before the checks, so that names->back() in the refusals is the layer at fault.
    names->emplace_back(n != nullptr ? n : "");
    g_free(n);
    if (gimp_item_is_group(layer))
      return names->back() + ": a layer group is no photo: the row's photos are the image's layers";
    // The user locked the layer to keep it as it is.
    if (const char* locked = lock_refusal(layer)) return names->back() + ": " + locked;
    if (host_format(layer).layout.indexed)
      return names->back() + ": indexed colours: convert the image to RGB or grayscale first";
  }
  return "";
}

// A layer's picture and its place on the canvas.
struct LayerPlace {
  // Not owned: it points into the join's result, which has to stay alive and unmoved until
  // place_layers is done.
  const lentavo::Image* mapped;
  int x, y;
};

// Each layer given its mapped picture at its place, and the mask; the
// selection kept out of the way.  In the caller's undo group.
void place_layers(gint32 image, const std::vector<gint32>& layers, const std::vector<LayerPlace>& placed,
                  const std::vector<lentavo::Image>& masks, int width, int height) {
  // A merge of the shadow changes only selected pixels, so a selection left standing would keep
  // parts of the old photos. It is parked in a channel and brought back at the end; -1 says there
  // was none.
  gint32 saved = -1;
  if (!gimp_selection_is_empty(image)) {
    saved = gimp_selection_save(image);
    gimp_selection_none(image);
  }
  const gint32 active = gimp_image_get_active_layer(image);
  // The canvas takes its final size with its corner unmoved; each layer then gets its own absolute
  // offsets below.
  gimp_image_resize(image, width, height, 0, 0);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const gint32 layer = layers[i];
    const LayerPlace& p = placed[i];
    // Has to come before host_format is asked for the format to write: the mapped pictures carry
    // alpha, and without the channel the format would not match their pixels.
    if (!gimp_drawable_has_alpha(layer)) gimp_layer_add_alpha(layer);
    // A locked alpha would make the merge keep the old transparency instead of the mapped
    // picture's, so the lock is lifted for the write and put back after it.
    const gboolean locked = gimp_layer_get_lock_alpha(layer);
    if (locked) gimp_layer_set_lock_alpha(layer, FALSE);
    // A layer holds one mask at most, so an old one must go before the new one is added.
    // Discarding leaves the pixels as they are, just as read_layer read them without the mask.
    if (gimp_layer_get_mask(layer) != -1) gimp_layer_remove_mask(layer, GIMP_MASK_DISCARD);
    // Before the shadow buffer is fetched, since that buffer takes the layer's size.
    gimp_layer_resize(layer, p.mapped->width, p.mapped->height, 0, 0);
    write_buffer(layer, *p.mapped, host_format(layer).format, true);
    gimp_drawable_merge_shadow(layer, TRUE);
    if (locked) gimp_layer_set_lock_alpha(layer, TRUE);
    gimp_layer_set_offsets(layer, p.x, p.y);
    // Created at the layer's size, so only after the resize; masks[i] has to measure the same as
    // the mapped picture. The white is overwritten at once.
    const gint32 mask = gimp_layer_create_mask(layer, GIMP_ADD_MASK_WHITE);
    gimp_layer_add_mask(layer, mask);
    // Written directly, without the shadow: the mask is new, so undoing its addition takes its
    // contents away too.
    write_buffer(mask, masks[i], babl_format("Y u8"), false);
    // A direct write to the mask's buffer does not make the host redraw, so the layer's whole area
    // is reported as changed.
    gimp_drawable_update(layer, 0, 0, p.mapped->width, p.mapped->height);
  }
  if (saved != -1) {
    // The saved channel was only a parking place, so it is removed once the selection is back.
    gimp_image_select_item(image, GIMP_CHANNEL_OP_REPLACE, saved);
    gimp_image_remove_channel(image, saved);
  }
  if (active != -1 && gimp_item_is_valid(active)) gimp_image_set_active_layer(image, active);
}

// Fills in the status and the reason and reports two values. The text is copied into message
// first, because values[1] has to outlive the caller's string. TRUE means that the call was
// answered, not that it succeeded, so the runs can return it directly.
gboolean error(GimpPDBStatusType status, const std::string& text, gint* nreturn_vals) {
  message = text;
  values[0].data.d_status = status;
  values[1].type = GIMP_PDB_STRING;
  values[1].data.d_string = const_cast<gchar*>(message.c_str());
  *nreturn_vals = 2;
  return TRUE;
}

}  // namespace

void join_query() {
  // The order is the contract: join_run reads param by these positions, so an entry moved or added
  // here needs the same change there and in kParams.
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Interactive, non-interactive")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Image whose layers are the row's photos, "
                                                                        "the left end at the bottom")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Any layer of the image (unused)")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("Horizontal view angle, degrees")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"),
       const_cast<gchar*>("Camera inclination, degrees, up > 0 (unused with from_photos)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("from_photos"),
       const_cast<gchar*>("TRUE: the inclination from the verticals of all the photos together")},
      {GIMP_PDB_INT32, const_cast<gchar*>("seam_width"), const_cast<gchar*>("Width of the masks' fade, pixels")},
  };
  // The host puts the status in front, so entry k here is values[k + 1] in join_run. The procedure
  // database expects an array's length as the INT32 just before it, which is why joins precedes
  // shifts.
  static const GimpParamDef results[] = {
      {GIMP_PDB_STRING, const_cast<gchar*>("message"), const_cast<gchar*>("Why the row was not joined; empty otherwise")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("inclination"), const_cast<gchar*>("The inclination used, degrees")},
      {GIMP_PDB_INT32, const_cast<gchar*>("joins"), const_cast<gchar*>("Number of joins")},
      {GIMP_PDB_FLOATARRAY, const_cast<gchar*>("shifts"),
       const_cast<gchar*>("Each join's horizontal shift, pixels, from the bottom layer up (the closing one last)")},
      {GIMP_PDB_INT32, const_cast<gchar*>("closed"), const_cast<gchar*>("TRUE when the row goes round 360 degrees")},
  };
  gimp_install_procedure(kJoinProcedureName, "Join the photos of one panorama row",
                         "Maps every layer (the photos of one row, the left end at the bottom) onto the row's "
                         "cylinder or cone with the precise rendering, finds the shift between neighbours, places "
                         "each layer on whole pixels (the fraction folded into its mapping), gives each a mask "
                         "fading it in over the middle of its overlap with the layer below, and fits the canvas "
                         "to the row, in one undo step.",
                         "The Lentavo developers", "The Lentavo developers", "2026", N_("Join panorama row..."),
                         "RGB*, GRAY*", GIMP_PLUGIN, G_N_ELEMENTS(args), G_N_ELEMENTS(results), args, results);
  gimp_plugin_menu_register(kJoinProcedureName, "<Image>/Filters/Distorts/");

  // The order matters to join_sphere_run, which reads these by index. The seam width is the fifth
  // here but the seventh in the row's procedure. Each array follows its count, and a call may stop
  // after the first five.
  static const GimpParamDef sphere_args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run_mode"), const_cast<gchar*>("Interactive, non-interactive")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"),
       const_cast<gchar*>("Image whose layers are the photos of one or more rows, in any order")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Any layer of the image (unused)")},
      {GIMP_PDB_FLOAT, const_cast<gchar*>("viewangle"), const_cast<gchar*>("Horizontal view angle, degrees")},
      {GIMP_PDB_INT32, const_cast<gchar*>("seam_width"), const_cast<gchar*>("Width of the masks' fade, pixels")},
      {GIMP_PDB_INT32, const_cast<gchar*>("from_photos"),
       const_cast<gchar*>("TRUE: each row's inclination from the verticals of its photos together; FALSE: the "
                          "inclinations given")},
      {GIMP_PDB_INT32, const_cast<gchar*>("num_layers"), const_cast<gchar*>("Number of rows' entries: 0 or the layers'")},
      {GIMP_PDB_INT32ARRAY, const_cast<gchar*>("rows"),
       const_cast<gchar*>("Each layer's row from 1, from the bottom layer up; empty: the rows found by the layers' "
                          "inclinations")},
      {GIMP_PDB_INT32, const_cast<gchar*>("num_inclinations"), const_cast<gchar*>("Number of inclinations")},
      {GIMP_PDB_FLOATARRAY, const_cast<gchar*>("inclinations"),
       const_cast<gchar*>("Each row's inclination, degrees, up > 0, the rows numbered as in rows or, found, from "
                          "the lowest up (unused with from_photos)")},
  };
  // Entry k is values[k + 1] in join_sphere_run; rows doubles as the length of inclinations and so
  // has to stand right before it.
  static const GimpParamDef sphere_results[] = {
      {GIMP_PDB_STRING, const_cast<gchar*>("message"),
       const_cast<gchar*>("Why the photos were not joined; empty otherwise")},
      {GIMP_PDB_INT32, const_cast<gchar*>("rows"), const_cast<gchar*>("Number of rows found")},
      {GIMP_PDB_FLOATARRAY, const_cast<gchar*>("inclinations"),
       const_cast<gchar*>("Each row's inclination, degrees, from the lowest up")},
      {GIMP_PDB_INT32, const_cast<gchar*>("full"), const_cast<gchar*>("TRUE when a row goes round 360 degrees")},
  };
  gimp_install_procedure(kJoinSphereProcedureName, "Join the photos of several panorama rows on the sphere",
                         "Finds the rows by the layers' inclinations (or takes each layer's row), estimates each "
                         "row's inclination and each photo's roll from the verticals (refined by the overlaps), maps "
                         "every layer onto the sphere with the precise rendering, places each on whole pixels (the "
                         "fraction folded into its mapping), gives each a mask fading it in over the seams between "
                         "the photos' axes, and fits the canvas to the panorama, in one undo step. A full circle is "
                         "round(2 pi f) pixels wide, the command line's columns: a layer that goes on past an end "
                         "is shown there by a copy at the other end. "
                         "Called with the first five parameters only, the rows are found and their inclinations "
                         "estimated.",
                         "The Lentavo developers", "The Lentavo developers", "2026", N_("Join panorama rows on the sphere..."),
                         "RGB*, GRAY*", GIMP_PLUGIN, G_N_ELEMENTS(sphere_args), G_N_ELEMENTS(sphere_results),
                         sphere_args, sphere_results);
  gimp_plugin_menu_register(kJoinSphereProcedureName, "<Image>/Filters/Distorts/");
}

namespace {

// Backs the array returned by the sphere's run, as shifts does for the row's, so it has to outlive
// the call.
std::vector<gdouble> inclinations;

// Takes the display name the host passed on or the DISPLAY variable; one that is set but empty
// counts as none.
bool has_display() {
  // Without a display the toolkit would end the process.
  const gchar* host = gimp_display_name();
  const gchar* env = g_getenv("DISPLAY");
  return (host != nullptr && *host != '\0') || (env != nullptr && *env != '\0');
}

// Looked up at each call, so the translation is found after join_run has bound the text domain.
const char* no_display_text() {
  return _("An interactive run needs a display for its dialog: without one, call the procedure "
           "with RUN-NONINTERACTIVE and the settings.");
}

// Relies on join_run having pointed the return values at values, set their number to 1 and given
// values[0] its type: the cancelled path sets nothing but the status. Returns true on each path,
// with failures told by the status.
bool join_sphere_run(gint nparams, const GimpParam* param, gint* nreturn_vals) {
  if (nparams != 5 && nparams != 10)
    return error(GIMP_PDB_CALLING_ERROR, "gimp_lentavo_join_sphere takes 5 or 10 parameters", nreturn_vals);
  start_gegl();
  const gint32 image = param[1].data.d_image;
  if (!gimp_image_is_valid(image)) return error(GIMP_PDB_CALLING_ERROR, _("The image does not exist."), nreturn_vals);
  // Interactive: the dialog on the stored settings; with last values, the
  // stored settings with the rows found; otherwise the parameters.
  const gint32 run_mode = param[0].data.d_int32;
  // These two positions exist in both accepted forms of the call; the short form leaves the
  // inclinations to the photos.
  JoinSphereVals jv{static_cast<float>(param[3].data.d_float), TRUE, param[4].data.d_int32};
  SphereRowChoice choice;
  if (nparams == 10) {
    jv.from_photos = param[5].data.d_int32 != 0 ? TRUE : FALSE;
    // A count of 0 leaves row_of empty, which further down means that the join finds the rows
    // itself.
    for (gint32 i = 0; i < param[6].data.d_int32; ++i) choice.row_of.push_back(param[7].data.d_int32array[i]);
    for (gint32 i = 0; i < param[8].data.d_int32; ++i) choice.inclinations.push_back(param[9].data.d_floatarray[i]);
  }
  if (run_mode != GIMP_RUN_NONINTERACTIVE) {
    jv = kDefaultJoinSphereVals;
    // Stored data of another size would not fit the struct, so it is passed over and the defaults
    // stand.
    if (gimp_procedural_db_get_data_size(kJoinSphereSettingsKey) == static_cast<gint>(sizeof jv))
      gimp_procedural_db_get_data(kJoinSphereSettingsKey, &jv);
    // Only jv is stored between runs, not the rows or their inclinations. A stored from_photos of
    // FALSE would therefore have no angles to go with it when the last values are repeated.
    choice = {};
    // Another image's rows say nothing of this one's.
    if (run_mode == GIMP_RUN_WITH_LAST_VALS) jv.from_photos = TRUE;
  }
  if (run_mode == GIMP_RUN_INTERACTIVE && !has_display())
    return error(GIMP_PDB_CALLING_ERROR, no_display_text(), nreturn_vals);
  const int seam = jv.seam > 0 ? jv.seam : kDefaultSeam;
  std::vector<gint32> layers;
  std::vector<std::string> names;
  if (const std::string why = photo_layers(image, &layers, &names); !why.empty())
    return error(GIMP_PDB_EXECUTION_ERROR, why, nreturn_vals);
  std::vector<lentavo::Image> photos;
  for (gint32 layer : layers) photos.push_back(read_layer(layer));
  // Pointers are taken only once photos is complete: a push_back that reallocates would leave
  // earlier ones dangling.
  std::vector<const lentavo::Image*> views;
  for (const lentavo::Image& p : photos) views.push_back(&p);
  // The dialog works on the photos already read. Nothing in the image has changed yet, so a cancel
  // needs no undoing.
  if (run_mode == GIMP_RUN_INTERACTIVE && !join_sphere_dialog(image, views, names, &jv, &choice)) {
    values[0].data.d_status = GIMP_PDB_CANCEL;
    return true;
  }

  // Given rows: the photos handed to the join row by row, each row's in
  // the layers' order; given[i] is the layer of the join's photo i.
  lentavo::SphereJoinSettings s;
  s.viewangle = jv.viewangle;
  s.threads = host_threads();
  s.auto_inclination = jv.from_photos != 0;
  // The identity order stands when no rows are given: photo i of the join is then layer i.
  std::vector<int> given(layers.size());
  std::iota(given.begin(), given.end(), 0);
  if (!choice.row_of.empty()) {
    if (choice.row_of.size() != layers.size())
      return error(GIMP_PDB_CALLING_ERROR,
                   std::to_string(choice.row_of.size()) + " rows given for " + std::to_string(layers.size()) +
                       " layers",
                   nreturn_vals);
    // If no number is above 0 the list of rows is empty, and the check in the loop below refuses
    // the first layer before anything is counted.
    const int nrows = *std::max_element(choice.row_of.begin(), choice.row_of.end());
    s.rows.assign(static_cast<std::size_t>(std::max(nrows, 0)), 0);
    for (std::size_t k = 0; k < layers.size(); ++k) {
      if (choice.row_of[k] < 1)
        return error(GIMP_PDB_CALLING_ERROR, names[k] + ": rows are numbered from 1", nreturn_vals);
      ++s.rows[static_cast<std::size_t>(choice.row_of[k] - 1)];
    }
    // A gap in the numbering is refused: layers in rows 1 and 3 give the counts 1, 0, 1, so row 2
    // has no photo.
    for (std::size_t r = 0; r < s.rows.size(); ++r)
      if (s.rows[r] == 0)
        return error(GIMP_PDB_EXECUTION_ERROR, "row " + std::to_string(r + 1) + " has no photo", nreturn_vals);
    // The sort has to be stable to keep the layers' order within a row. Rows 2, 1, 2, 1 for four
    // layers give the counts 2, 2 and the order 1, 3, 0, 2.
    std::stable_sort(given.begin(), given.end(), [&](int a, int b) {
      return choice.row_of[static_cast<std::size_t>(a)] < choice.row_of[static_cast<std::size_t>(b)];
    });
  }
  // Angles passed along with from_photos are ignored.
  if (!s.auto_inclination) s.inclinations = choice.inclinations;
  std::vector<const lentavo::Image*> in_order;
  std::vector<std::string> names_in_order;
  for (const int k : given) {
    in_order.push_back(views[static_cast<std::size_t>(k)]);
    names_in_order.push_back(names[static_cast<std::size_t>(k)]);
  }
  gimp_progress_init(_("Joining the rows"));
  // Everything is computed before the image changes.
  lentavo::SphereJoin j = lentavo::join_sphere(in_order, names_in_order, s, [](lentavo::JoinStage stage, int k, int n) {
    // Only the placing moves the bar: k = 3 of n = 8 shows 4 / 8. The other stages leave it where
    // it is.
    if (stage == lentavo::JoinStage::place) gimp_progress_update((1.0 + k) / n);
  });
  // Frees the source pixels before the masks are built. views and in_order point into them and
  // must not be used from here on.
  photos.clear();
  if (j.status != lentavo::JoinStatus::ok) return error(GIMP_PDB_EXECUTION_ERROR, j.message, nreturn_vals);

  // The placed photos in the layers' order, the copies by a full circle's
  // seam after them as the join made them; then the masks, stacked so.
  const std::size_t n = layers.size();
  // Undoes the sort: with the order 1, 3, 0, 2 the join's photo 0 goes back to slot 1. Only the
  // first n entries move. This has to precede seam_masks, which is to see the photos in stacking
  // order.
  std::vector<lentavo::PlacedPhoto> back(n);
  for (std::size_t i = 0; i < n; ++i) back[static_cast<std::size_t>(given[i])] = std::move(j.placed.photos[i]);
  for (std::size_t i = 0; i < n; ++i) j.placed.photos[i] = std::move(back[i]);
  std::vector<lentavo::Image> masks = lentavo::seam_masks(j, seam);
  // The first n pictures now stand in the layers' order, so their index is the layer. A copy
  // behind them names its photo in the join's order, which given translates to the layer.
  const auto layer_of = [&](std::size_t q) {
    return q < n ? q : static_cast<std::size_t>(given[static_cast<std::size_t>(j.placed_photo[q])]);
  };
  // Each placed picture with its mask, as stacked.  A full circle as the
  // command line writes it: the circle's round(2 pi f) columns from the
  // crop on, turned so that column 0 is the sphere's; each picture shows
  // only what lies within them, one across the turn in two pieces, one at
  // each end.
  struct Piece {
    // An index into j.placed.photos and masks, copies included; layer_of turns it into a layer.
    std::size_t q;
    // The canvas column of the picture's left edge, which may be negative.
    int x;
    lentavo::Image mask;
  };
  std::vector<Piece> pieces;
  int width = j.placed.width;
  if (!j.full) {
    for (std::size_t q = 0; q < j.placed.photos.size(); ++q)
      pieces.push_back({q, j.placed.photos[q].x, std::move(masks[q])});
  } else {
    width = j.width;
    // The remainder of a negative number is negative in C++, hence the second step. With width
    // 1000, left -300 and crop 50, -250 becomes a turn of 750 and cut is 250: columns 0 to 249
    // move right by 750, and columns 250 to 999 move left by 250.
    const int turn = ((j.left + j.crop) % width + width) % width, cut = width - turn;
    for (std::size_t q = 0; q < j.placed.photos.size(); ++q) {
      const lentavo::PlacedPhoto& p = j.placed.photos[q];
      // The circle's columns it covers, before the turn.
      const int o0 = std::max(p.x, j.crop) - j.crop, o1 = std::min(p.x + p.mapped.width, j.crop + width) - j.crop;
      // Hides by the mask alone: the picture keeps its full size, and columns outside from to to,
      // counted from the crop, become transparent. The mask is copied, not moved, because a second
      // piece may need it again.
      const auto piece = [&](int from, int to, int shift) {
        lentavo::Image m = masks[q];
        const int lo = from + j.crop - p.x, hi = to + j.crop - p.x;
        for (int y = 0; y < m.height; ++y)
          for (int x = 0; x < m.width; ++x)
            if (x < lo || x >= hi) m.pixel(x, y)[0] = 0;
        pieces.push_back({q, p.x - j.crop + shift, std::move(m)});
      };
      // A picture over columns 200 to 449 with cut 250, turn 750 and width 1000 shows 200 to 249
      // at 950 to 999 and 250 to 449 at 0 to 199. A picture wholly outside the circle has o0 >= o1
      // and yields no piece.
      if (o0 < std::min(o1, cut)) piece(o0, std::min(o1, cut), turn);
      if (std::max(o0, cut) < o1) piece(std::max(o0, cut), o1, turn - width);
    }
  }
  gimp_progress_end();
  // Nothing between here and the group's end returns early; a return added here would leave the
  // undo group open.
  gimp_image_undo_group_start(image);
  // A photo's first piece goes to its own layer, the others to copies of it.
  std::vector<char> used(n, 0);
  // all, placed and piece_masks run in parallel: entry i of each belongs to the same layer, as
  // place_layers expects.
  std::vector<gint32> all;
  std::vector<LayerPlace> placed;
  std::vector<lentavo::Image> piece_masks;
  for (Piece& pc : pieces) {
    const std::size_t k = layer_of(pc.q);
    gint32 layer = layers[k];
    if (used[k]) {
      // The copy is taken while the layer still holds its original photo; place_layers then gives
      // it its own picture and mask like the rest.
      layer = gimp_layer_copy(layers[k]);
      gchar* name = g_strdup_printf(_("%s, once round"), names[k].c_str());
      gimp_item_set_name(layer, name);
      g_free(name);
      // Parent 0 and position 0 put it at the top of the image's main stack.
      gimp_image_insert_layer(image, layer, 0, 0);
    }
    used[k] = 1;
    // Stacked as the pieces are.
    if (j.full) gimp_image_raise_item_to_top(image, layer);
    // With each layer raised in turn, the last piece ends on top, so the stack follows the order
    // the masks were made for.
    all.push_back(layer);
    const lentavo::PlacedPhoto& p = j.placed.photos[pc.q];
    // Two pieces of one photo share the same mapped picture and differ only in offset and mask, so
    // j.placed.photos must not change until place_layers returns.
    placed.push_back({&p.mapped, pc.x, p.y});
    piece_masks.push_back(std::move(pc.mask));
  }
  // A photo whose every picture lies beyond the circle is shown by none.
  for (std::size_t k = 0; k < n; ++k)
    if (!used[k]) {
      // Reached only for a full circle, since otherwise each photo has its piece. The layer still
      // gets its mapped picture and a mask, so that it is not left as an unmapped photo.
      const lentavo::PlacedPhoto& p = j.placed.photos[k];
      all.push_back(layers[k]);
      placed.push_back({&p.mapped, p.x - j.crop, p.y});
      piece_masks.push_back(lentavo::make_image(p.mapped.width, p.mapped.height,
                                                lentavo::PixelLayout{1, false, false, lentavo::SampleType::u8}));
    }
  place_layers(image, all, placed, piece_masks, width, j.placed.height);
  gimp_image_undo_group_end(image);
  // A non-interactive caller is left to refresh the displays itself.
  if (run_mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
  // Kept only after an interactive run that went through, so scripted calls and failed runs leave
  // the stored settings alone.
  if (run_mode == GIMP_RUN_INTERACTIVE) gimp_procedural_db_set_data(kJoinSphereSettingsKey, &jv, sizeof jv);

  // Filled before data() is taken below, since growing the vector could move its storage.
  inclinations.clear();
  for (const lentavo::SphereRow& r : j.rows) inclinations.push_back(r.inclination);
  message.clear();
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  values[1].type = GIMP_PDB_STRING;
  values[1].data.d_string = const_cast<gchar*>(message.c_str());
  values[2].type = GIMP_PDB_INT32;
  values[2].data.d_int32 = static_cast<gint32>(inclinations.size());
  values[3].type = GIMP_PDB_FLOATARRAY;
  values[3].data.d_floatarray = inclinations.data();
  values[4].type = GIMP_PDB_INT32;
  values[4].data.d_int32 = j.full ? TRUE : FALSE;
  *nreturn_vals = 5;
  return true;
}

}  // namespace

// Returns false for a name that is neither procedure, with the return values untouched. Otherwise
// it returns true even on failure, and the outcome is in the status.
bool join_run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
  const bool sphere = std::strcmp(name, kJoinSphereProcedureName) == 0;
  if (!sphere && std::strcmp(name, kJoinProcedureName) != 0) return false;
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  // Starts as an error with a single value, so a path has to set success explicitly and report its
  // further values itself.
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  // Bound before the first message or dialog text can be looked up.
  bindtextdomain(LENTAVO_TEXT_DOMAIN, LENTAVO_LOCALEDIR);
  bind_textdomain_codeset(LENTAVO_TEXT_DOMAIN, "UTF-8");
  if (sphere) return join_sphere_run(nparams, param, nreturn_vals);
  if (nparams != kParams) return error(GIMP_PDB_CALLING_ERROR, "gimp_lentavo_join takes 7 parameters", nreturn_vals);
  start_gegl();
  const gint32 image = param[1].data.d_image;
  if (!gimp_image_is_valid(image)) return error(GIMP_PDB_CALLING_ERROR, _("The image does not exist."), nreturn_vals);
  // Interactive: the dialog on the stored settings; with last values, the
  // stored settings alone; otherwise the parameters.
  const gint32 run_mode = param[0].data.d_int32;
  // Positions as in args of join_query; any nonzero from_photos is normalised to TRUE.
  JoinVals jv{static_cast<float>(param[3].data.d_float), static_cast<float>(param[4].data.d_float),
              param[5].data.d_int32 != 0 ? TRUE : FALSE, param[6].data.d_int32};
  if (run_mode != GIMP_RUN_NONINTERACTIVE) {
    jv = kDefaultJoinVals;
    // As for the sphere, stored data is taken only if its size matches the struct.
    if (gimp_procedural_db_get_data_size(kJoinSettingsKey) == static_cast<gint>(sizeof jv))
      gimp_procedural_db_get_data(kJoinSettingsKey, &jv);
  }
  if (run_mode == GIMP_RUN_INTERACTIVE && !has_display())
    return error(GIMP_PDB_CALLING_ERROR, no_display_text(), nreturn_vals);
  // This dialog is given only the image, so the layers are checked and read after it, unlike in
  // the sphere's run.
  if (run_mode == GIMP_RUN_INTERACTIVE && !join_dialog(image, &jv)) {
    values[0].data.d_status = GIMP_PDB_CANCEL;
    return true;
  }
  const double viewangle = jv.viewangle;
  const int seam = jv.seam > 0 ? jv.seam : kDefaultSeam;

  std::vector<gint32> layers;
  std::vector<std::string> names;
  if (const std::string why = photo_layers(image, &layers, &names); !why.empty())
    return error(GIMP_PDB_EXECUTION_ERROR, why, nreturn_vals);
  std::vector<lentavo::Image> photos;
  if (layers.size() < 2)
    return error(GIMP_PDB_EXECUTION_ERROR,
                 "a row needs at least two photos (" + std::to_string(layers.size()) + " given)", nreturn_vals);

  gimp_progress_init(_("Joining the row"));
  for (gint32 layer : layers) photos.push_back(read_layer(layer));
  std::vector<const lentavo::Image*> views;
  // Taken after photos is complete, as a growing vector would move the images.
  for (const lentavo::Image& p : photos) views.push_back(&p);
  lentavo::JoinSettings s;
  s.viewangle = viewangle;
  s.auto_inclination = jv.from_photos != 0;
  s.inclination = jv.inclination;
  s.threads = host_threads();
  // Everything is computed before the image changes: a run stopped here
  // leaves it as it was.
  const lentavo::RowJoin j = lentavo::join_row(views, names, s, [](lentavo::JoinStage stage, int k, int n) {
    // One step for the estimate, n for the mapping, one for the measuring and n for the placing.
    // With n = 4 there are 10: mapping photo 0 shows 0.1, measuring 0.5 and placing photo 3 shows
    // 0.9.
    const double steps = 2.0 * n + 2.0;
    double done = 0.0;
    switch (stage) {
      case lentavo::JoinStage::estimate: done = 0.0; break;
      case lentavo::JoinStage::map: done = 1.0 + k; break;
      case lentavo::JoinStage::measure: done = 1.0 + n; break;
      case lentavo::JoinStage::place: done = 2.0 + n + k; break;
    }
    gimp_progress_update(done / steps);
  });
  // The join's result holds its own mapped pictures; views dangles from here on.
  photos.clear();
  if (j.shifts.status != lentavo::JoinStatus::ok) return error(GIMP_PDB_EXECUTION_ERROR, j.shifts.message, nreturn_vals);

  // The host cancels a run by killing it: from here on the run changes the
  // image, and a Cancel must no longer reach it half way.
  gimp_progress_end();
  gimp_image_undo_group_start(image);
  // The masks and pixels replace the layers' in full: no selection limits them.
  std::vector<int> position(layers.size());
  // The inverse of order, which lists the layers from the left. The order 2, 0, 1 gives the
  // positions 1, 2, 0, so layer 0 is second from the left.
  for (std::size_t k = 0; k < j.shifts.order.size(); ++k) position[static_cast<std::size_t>(j.shifts.order[k])] = static_cast<int>(k);
  std::vector<LayerPlace> placed;
  std::vector<lentavo::Image> masks;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const lentavo::PlacedPhoto& p = j.photos[i];
    placed.push_back({&p.mapped, p.x, p.y});
    // The seam in the middle of the overlap with the photo to the left: half
    // way between the two centres.
    const int at = position[i];
    // Stays false for the leftmost photo, which has no left neighbour to fade over and gets an
    // opaque mask.
    bool has_seam = false;
    double seam_x = 0.0, width = seam;
    if (at > 0) {
      const lentavo::PlacedPhoto& left = j.photos[static_cast<std::size_t>(j.shifts.order[static_cast<std::size_t>(at) - 1])];
      // Worked in canvas columns, then moved to the layer's own by taking off p.x. Two photos 1000
      // wide at 0 and 700 have centres 500 and 1200, so the seam lies at 850, which is the layer's
      // column 150.
      const double centre_left = left.x + left.mapped.width / 2.0, centre = p.x + p.mapped.width / 2.0;
      seam_x = (centre_left + centre) / 2.0 - p.x;
      const double overlap = left.x + left.mapped.width - p.x;
      // Keeps the fade a pixel inside the overlap at either end: an overlap of 300 leaves a seam
      // of 64 as it is, one of 40 cuts it to 38. The floor of 1 keeps seam_mask from dividing by 0
      // or less when the photos barely touch or do not overlap.
      width = std::max(1.0, std::min<double>(seam, overlap - 2.0));
      has_seam = true;
    }
    masks.push_back(seam_mask(p.mapped.width, p.mapped.height, seam_x, width, has_seam));
  }
  place_layers(image, layers, placed, masks, j.width, j.height);
  gimp_image_undo_group_end(image);
  if (run_mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
  if (run_mode == GIMP_RUN_INTERACTIVE) gimp_procedural_db_set_data(kJoinSettingsKey, &jv, sizeof jv);

  // Refilled before data() is taken below; the host reads the array after this function has
  // returned.
  shifts.clear();
  for (const lentavo::JoinReport& r : j.shifts.joins) shifts.push_back(r.shift);
  message.clear();
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  values[1].type = GIMP_PDB_STRING;
  values[1].data.d_string = const_cast<gchar*>(message.c_str());
  // From here the order follows results in join_query, with the number of joins just ahead of the
  // array that it measures.
  values[2].type = GIMP_PDB_FLOAT;
  values[2].data.d_float = j.inclination;
  values[3].type = GIMP_PDB_INT32;
  values[3].data.d_int32 = static_cast<gint32>(shifts.size());
  values[4].type = GIMP_PDB_FLOATARRAY;
  values[4].data.d_floatarray = shifts.data();
  values[5].type = GIMP_PDB_INT32;
  values[5].data.d_int32 = j.shifts.closed ? TRUE : FALSE;
  *nreturn_vals = 6;
  return true;
}
