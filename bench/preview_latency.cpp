// The preview's latency in the real dialog, as the user meets it: from one
// step of a drag on the view angle's scale (a Right key press, which moves
// the scale by one step as a drag does) to the redrawn preview reaching the
// X server.  Runs outside GIMP, as an X client of the Xvfb session that
// bench/preview_latency.sh starts: it sends the key through XTest and waits
// for the Damage event of the redrawn preview, so neither the plug-in nor
// GIMP is changed or asked for timestamps.
//
//   preview_latency drive OUT NAME...  one dialog per NAME, in turn: 50 steps
//                                      each, figures to OUT, then Escape
//   preview_latency blob NAME          the 28-byte settings the dialog
//                                      opens with, as a Script-Fu vector
//   preview_latency core PHOTO         the same 50 steps through the core
//                                      alone on the 128-pixel copy: the
//                                      floor below the dialog's figures
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "lentavo/dialog_rules.hpp"
#include "lentavo/image.hpp"
#include "lentavo/numeric.hpp"
#include "lentavo/settings.hpp"

#if __has_include(<X11/extensions/XTest.h>)
#include <X11/extensions/XTest.h>
#else
// Some systems ship libXtst without its header; this is the one call used.
extern "C" int XTestFakeKeyEvent(Display*, unsigned int keycode, Bool is_press, unsigned long delay);
#endif

namespace {

constexpr int kSteps = 50;
constexpr double kNoRedrawMs = 5000.0;

struct Transform {
  const char* name;
  lentavo::TransformVals vals;  // the drag starts at view angle 40
};
// Stick off, so that each step changes the view angle alone.
const Transform kTransforms[] = {
    {"cylinder", {40.0f, 18.0f, 35.0f, 0.0f, 0, 0, 1}},
    {"perspective", {40.0f, 18.0f, 35.0f, 10.0f, 1, 0, 1}},
    {"cone", {40.0f, 18.0f, 35.0f, 10.0f, 0, 0, 1}},
};

const Transform* find_transform(const std::string& name) {
  for (const Transform& t : kTransforms)
    if (name == t.name) return &t;
  return nullptr;
}

int print_blob(const lentavo::TransformVals& v) {
  unsigned char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  std::printf("#(");
  for (std::size_t i = 0; i < sizeof v; ++i) std::printf("%s%d", i ? " " : "", b[i]);
  std::printf(")\n");
  return 0;
}

void print_figures(std::FILE* out, const std::string& key, const std::vector<double>& ms, int missing) {
  if (ms.empty()) {
    std::fprintf(out, "# %s: no step redrew the preview\n", key.c_str());
    return;
  }
  double worst = 0.0;
  for (double t : ms) worst = std::max(worst, t);
  std::fprintf(out, "%s_median_ms %.1f\n%s_worst_ms %.1f\n", key.c_str(), bench::median(ms), key.c_str(), worst);
  std::fprintf(out, "# %s steps (%d without a redraw):", key.c_str(), missing);
  for (double t : ms) std::fprintf(out, " %.1f", t);
  std::fprintf(out, "\n");
  std::fflush(out);
}

// ---- the dialog, from outside ----

struct Session {
  Display* dpy = nullptr;
  int damage_event = 0;
};

// Windows come and go while the dialogs open and close; a request about one
// that has just gone is no reason to stop.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Window find_dialog(Display* dpy) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) && name != nullptr) {
      if (std::strcmp(name, "GIMP Lentavo") == 0) found = kids[i];
      XFree(name);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// The next event, or false when none comes before the deadline.
bool next_event(Display* dpy, double deadline_ms, XEvent* ev) {
  while (!XPending(dpy)) {
    const double left = deadline_ms - bench::now_ms();
    if (left <= 0) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(dpy), &fds);
    timeval tv{static_cast<long>(left / 1000), static_cast<long>(std::fmod(left, 1000.0) * 1000)};
    select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv);
  }
  XNextEvent(dpy, ev);
  return true;
}

// A redraw that holds the preview.  The toolkit paints a window's changed
// parts in one pass and hands them to the server at once, so one step shows
// as one damaged rectangle: the preview together with the scale and its spin
// button.  Without a new preview (a refused setting) it would cover the
// scale and the spin button only.
bool is_preview(const Session& s, const XEvent& ev) {
  if (ev.type != s.damage_event + XDamageNotify) return false;
  const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(ev);
  return d.area.width >= 256 && d.area.height >= 256;
}

// Swallows events until none has come for quiet_ms.
void settle(Display* dpy, double quiet_ms) {
  XEvent ev;
  while (next_event(dpy, bench::now_ms() + quiet_ms, &ev)) {
  }
}

void press(Display* dpy, KeySym sym) {
  const KeyCode kc = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
  XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  XFlush(dpy);
}

int drive(const char* out_path, int n, char** names) {
  Session s;
  s.dpy = XOpenDisplay(nullptr);
  if (s.dpy == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  int damage_error = 0;
  if (!XDamageQueryExtension(s.dpy, &s.damage_event, &damage_error)) {
    std::fprintf(stderr, "the X server has no Damage extension\n");
    return 1;
  }
  std::FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) return 1;
  for (int i = 0; i < n; ++i) {
    const std::string name = names[i];
    Window dialog = 0;
    for (double until = bench::now_ms() + 120000.0; dialog == 0 && bench::now_ms() < until;) {
      dialog = find_dialog(s.dpy);
      if (dialog == 0) usleep(100000);
    }
    if (dialog == 0) {
      std::fprintf(out, "# %s: the dialog never showed\n", name.c_str());
      break;
    }
    const Damage damage = XDamageCreate(s.dpy, dialog, XDamageReportRawRectangles);
    XSetInputFocus(s.dpy, dialog, RevertToParent, CurrentTime);
    settle(s.dpy, 1000.0);  // the first preview and the focus are drawn

    std::vector<double> ms;
    int missing = 0;
    for (int step = 0; step < kSteps; ++step) {
      const double t0 = bench::now_ms();
      press(s.dpy, XK_Right);
      XEvent ev;
      bool redrawn = false;
      while (!redrawn && next_event(s.dpy, t0 + kNoRedrawMs, &ev)) redrawn = is_preview(s, ev);
      if (redrawn)
        ms.push_back(bench::now_ms() - t0);
      else
        ++missing;
      settle(s.dpy, 60.0);  // the rest of the step's drawing
    }
    print_figures(out, "dialog_" + name, ms, missing);
    XDamageDestroy(s.dpy, damage);
    press(s.dpy, XK_Escape);
    for (double until = bench::now_ms() + 20000.0; find_dialog(s.dpy) == dialog && bench::now_ms() < until;)
      usleep(100000);
  }
  std::fclose(out);
  XCloseDisplay(s.dpy);
  return 0;
}

// ---- the same steps through the core alone ----

int core(const char* photo_path) {
  char* args[] = {nullptr, const_cast<char*>(photo_path)};
  std::string source;
  const lentavo::Image photo = bench::load_photo(2, args, &source);
  const lentavo::PreviewCopy pc =
      lentavo::preview_copy(static_cast<unsigned>(photo.width), static_cast<unsigned>(photo.height));
  lentavo::Image copy = lentavo::make_image(static_cast<int>(pc.width), static_cast<int>(pc.height), 4);
  for (int y = 0; y < copy.height; ++y) {
    for (int x = 0; x < copy.width; ++x) {
      std::uint8_t* o = copy.pixel(x, y);
      std::memcpy(o, photo.pixel(lentavo::trunc_to_int(x * pc.scale), lentavo::trunc_to_int(y * pc.scale)), 3);
      o[3] = 255;
    }
  }
  std::printf("# core alone on the %dx%d copy of %s (%dx%d)\n", copy.width, copy.height, source.c_str(), photo.width,
              photo.height);
  for (const Transform& t : kTransforms) {
    std::vector<double> ms;
    lentavo::TransformVals v = t.vals;
    for (int step = 1; step <= kSteps; ++step) {
      v.viewangle = t.vals.viewangle + static_cast<float>(step);
      lentavo::Image work = copy;
      const double t0 = bench::now_ms();
      const lentavo::Refusal why = lentavo::apply_in_place(work, v, lentavo::Box{0, 0, copy.width, copy.height});
      const double t1 = bench::now_ms();
      if (why == lentavo::Refusal::none) ms.push_back(t1 - t0);
    }
    print_figures(stdout, std::string("core_") + t.name, ms, kSteps - static_cast<int>(ms.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "blob" && argc == 3 && find_transform(argv[2]) != nullptr)
    return print_blob(find_transform(argv[2])->vals);
  if (mode == "core" && argc == 3) return core(argv[2]);
  if (mode == "drive" && argc >= 4) {
    for (int i = 3; i < argc; ++i)
      if (find_transform(argv[i]) == nullptr) {
        std::fprintf(stderr, "unknown transform %s\n", argv[i]);
        return 2;
      }
    return drive(argv[2], argc - 3, argv + 3);
  }
  std::fprintf(stderr,
               "usage: preview_latency drive OUT cylinder|perspective|cone...\n"
               "       preview_latency blob cylinder|perspective|cone\n"
               "       preview_latency core PHOTO\n");
  return 2;
}
