// The cameras' crop factors and the lenses' distortion from lensfun's
// database, loaded once on the first lookup.
#include <lensfun.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "lentavo/exif.hpp"
#include "lentavo/lens.hpp"

namespace lentavo {

namespace {

// lensfun's lookups are not documented as safe to share; one lock guards
// them.  A missing database knows no camera and no lens.
struct Database {
  std::mutex mutex;
  std::unique_ptr<lfDatabase> db;
  bool loaded = false;
};

// The database lensfun's own Load() would find (the system's or the newest
// update, then the user's own files), loaded folder by folder: Load() keeps
// a path it builds, which the sanitizers report as a leak.
int timestamp(const std::string& folder) {
  std::FILE* f = std::fopen((folder + "/timestamp.txt").c_str(), "r");
  if (f == nullptr) return -1;
  int t = -1;
  if (std::fscanf(f, "%d", &t) != 1) t = -1;
  std::fclose(f);
  return t;
}

bool load(lfDatabase& db) {
  std::string best = LENTAVO_LENSFUN_DB;
  int newest = std::max(0, timestamp(best));
  const std::string updates[] = {"/var/lib/lensfun-updates/version_1",
                                 std::string(db.UserUpdatesDir ? db.UserUpdatesDir : "") + "/version_1"};
  for (const std::string& u : updates)
    if (timestamp(u) > newest) {
      newest = timestamp(u);
      best = u;
    }
  bool ok = db.LoadDirectory(best.c_str());
  if (db.HomeDataDir != nullptr) ok = db.LoadDirectory(db.HomeDataDir) || ok;
  return ok;
}

lfDatabase* database(std::unique_lock<std::mutex>& lock) {
  static Database d;
  lock = std::unique_lock<std::mutex>(d.mutex);
  if (!d.loaded) {
    d.loaded = true;
    auto db = std::make_unique<lfDatabase>();
    if (load(*db)) d.db = std::move(db);
  }
  return d.db.get();
}

// The default names, not the locale's.
std::string default_name(const lfMLstr s) { return s ? static_cast<const char*>(s) : ""; }

bool starts_with_ignoring_case(const std::string& s, const std::string& prefix) {
  if (prefix.empty() || s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string full_name(const lfMLstr maker, const lfMLstr model) {
  const std::string m = default_name(maker), n = default_name(model);
  return starts_with_ignoring_case(n, m) ? n : m + " " + n;
}

}  // namespace

std::optional<CropFactor> camera_crop_factor(const std::string& make, const std::string& model) {
  if (make.empty() || model.empty()) return std::nullopt;
  std::unique_lock<std::mutex> lock;
  lfDatabase* db = database(lock);
  if (db == nullptr) return std::nullopt;
  const lfCamera** found = db->FindCameras(make.c_str(), model.c_str());
  if (found == nullptr) return std::nullopt;
  std::optional<CropFactor> out;
  if (found[0] != nullptr && found[0]->CropFactor > 0.0f)
    out = CropFactor{static_cast<double>(found[0]->CropFactor), full_name(found[0]->Maker, found[0]->Model)};
  lf_free(found);
  return out;
}

std::optional<LensProfile> find_lens_profile(const std::string& make, const std::string& model,
                                             const std::string& lens_model, double focal_length) {
  if (!(focal_length > 0.0)) return std::nullopt;
  std::unique_lock<std::mutex> lock;
  lfDatabase* db = database(lock);
  if (db == nullptr) return std::nullopt;
  const lfCamera** cameras = make.empty() || model.empty() ? nullptr : db->FindCameras(make.c_str(), model.c_str());
  const lfCamera* camera = cameras != nullptr ? cameras[0] : nullptr;
  // Without a lens named, only a camera whose lens is built in says which.
  const lfLens** lenses = nullptr;
  if (!lens_model.empty())
    lenses = db->FindLenses(camera, nullptr, lens_model.c_str());
  else if (camera != nullptr)
    lenses = db->FindLenses(camera, nullptr, nullptr);
  std::optional<LensProfile> out;
  if (lenses != nullptr && lenses[0] != nullptr && (!lens_model.empty() || lenses[1] == nullptr)) {
    const lfLens* lens = lenses[0];
    lfLensCalibDistortion calib{};
    if (lens->InterpolateDistortion(static_cast<float>(focal_length), calib) &&
        (calib.Model == LF_DIST_MODEL_POLY3 || calib.Model == LF_DIST_MODEL_POLY5 ||
         calib.Model == LF_DIST_MODEL_PTLENS)) {
      LensProfile p;
      p.lens = full_name(lens->Maker, lens->Model);
      p.model = calib.Model == LF_DIST_MODEL_POLY3   ? DistortionModel::poly3
                : calib.Model == LF_DIST_MODEL_POLY5 ? DistortionModel::poly5
                                                     : DistortionModel::ptlens;
      for (int i = 0; i < 3; ++i) p.terms[i] = calib.Terms[i];
      p.crop_factor = lens->CropFactor;
      p.aspect = lens->AspectRatio;
      out = p;
    }
  }
  if (lenses != nullptr) lf_free(lenses);
  if (cameras != nullptr) lf_free(cameras);
  return out;
}

}  // namespace lentavo
