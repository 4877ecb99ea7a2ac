// Requests to the Xvfb session script: key presses and screenshots that a
// test running inside GIMP cannot make itself.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace probe
