// Requests to the Xvfb session script: key presses and screenshots that a
// test running inside GIMP cannot make itself.
#pragma once

#include <glib.h>
#include <libgimp/gimp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lentavo/image.hpp"

namespace probe {

inline std::string work_dir() {
  const char* w = std::getenv("LENTAVO_TEST_WORKDIR");
  return w != nullptr ? w : "/tmp";
}

inline bool in_gui_session() { return std::getenv("LENTAVO_GUI") != nullptr; }

// Writes one request and waits for the session script to carry it out.
// The host keeps serving its windows meanwhile.
inline bool gui_request(const std::string& line, int timeout_s = 60) {
  const std::string dir = work_dir();
  const std::string done = dir + "/done";
  std::remove(done.c_str());
  {
    std::ofstream tmp(dir + "/request.tmp");
    tmp << line << "\n";
  }
  std::rename((dir + "/request.tmp").c_str(), (dir + "/request").c_str());
  for (int i = 0; i < timeout_s * 20; ++i) {
    std::ifstream in(done);
    std::string status;
    if (in >> status) {
      std::remove(done.c_str());
      return status == "ok";
    }
    g_usleep(50000);
  }
  return false;
}

// Hands the session script a sequence of steps ("wait TITLE; shot NAME;
// key alt+o") to run in the background while the test goes on, typically
// into a call that blocks until a dialog closes.
inline bool gui_start(const std::string& name, const std::string& steps) {
  std::remove((work_dir() + "/seq-" + name + ".done").c_str());
  return gui_request("seq " + name + " " + steps);
}

// Waits for the end of a sequence: "ok", or what failed.
inline std::string gui_await(const std::string& name, int timeout_s = 90) {
  const std::string done = work_dir() + "/seq-" + name + ".done";
  for (int i = 0; i < timeout_s * 20; ++i) {
    std::ifstream in(done);
    std::string status;
    if (std::getline(in, status)) return status;
    g_usleep(50000);
  }
  return "no end of sequence " + name + " within " + std::to_string(timeout_s) + " s";
}

inline std::string shot_path(const std::string& name) { return work_dir() + "/shots/" + name + ".png"; }

// A screenshot taken by a sequence, as RGB pixels; empty when unreadable.
inline lentavo::Image load_shot(const std::string& path) {
  const gint32 image = gimp_file_load(GIMP_RUN_NONINTERACTIVE, path.c_str(), path.c_str());
  if (image == -1) return {};
  const gint32 layer = gimp_image_get_active_layer(image);
  GimpDrawable* d = gimp_drawable_get(layer);
  lentavo::Image img =
      lentavo::make_image(static_cast<int>(d->width), static_cast<int>(d->height), static_cast<int>(d->bpp));
  GimpPixelRgn rgn;
  gimp_pixel_rgn_init(&rgn, d, 0, 0, img.width, img.height, FALSE, FALSE);
  gimp_pixel_rgn_get_rect(&rgn, img.data.data(), 0, 0, img.width, img.height);
  gimp_drawable_detach(d);
  gimp_image_delete(image);
  return img;
}

// A file a sequence wrote (a window's title or geometry), without the
// trailing newline.
inline std::string read_work_file(const std::string& name) {
  std::ifstream in(work_dir() + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace probe
