// The cameras' crop factors from lensfun's database.
#include <lensfun.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "lentavo/exif.hpp"

namespace lentavo {

namespace {

// Loaded once, on the first lookup; a missing database knows no camera.
struct Database {
  // Held for a whole lookup, so that concurrent callers neither load twice nor query the database
  // at once.
  std::mutex mutex;
  std::unique_ptr<lfDatabase> db;
  bool loaded = false;
};

Database& database() {
  static Database d;
  return d;
}

bool starts_with_ignoring_case(const std::string& s, const std::string& prefix) {
  if (prefix.empty() || s.size() < prefix.size()) return false;
  // std::tolower is undefined for negative values other than EOF, hence the casts for bytes above
  // 127.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

std::optional<CropFactor> camera_crop_factor(const std::string& make, const std::string& model) {
  if (make.empty() || model.empty()) return std::nullopt;
  Database& d = database();
  const std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.loaded) {
    // Set before the attempt, so a failed load is not retried: db stays null and later lookups
    // return nothing.
    d.loaded = true;
    auto db = std::make_unique<lfDatabase>();
    if (db->Load() == LF_NO_ERROR) d.db = std::move(db);
  }
  if (!d.db) return std::nullopt;
  const lfCamera** found = d.db->FindCameras(make.c_str(), model.c_str());
  if (found == nullptr) return std::nullopt;
  std::optional<CropFactor> out;
  // Only the first match is considered; without a positive crop factor the result stays empty, but
  // the list is still freed below.
  if (found[0] != nullptr && found[0]->CropFactor > 0.0f) {
    // The default names, not the locale's.
    const std::string maker = found[0]->Maker ? static_cast<const char*>(found[0]->Maker) : "";
    const std::string name = found[0]->Model ? static_cast<const char*>(found[0]->Model) : "";
    // The maker is not repeated: "Abc" with "ABC 10" gives "ABC 10", while "Abc" with "X5" gives
    // "Abc X5".
    out = CropFactor{static_cast<double>(found[0]->CropFactor),
                     starts_with_ignoring_case(name, maker) ? name : maker + " " + name};
  }
  lf_free(found);
  return out;
}

}  // namespace lentavo
