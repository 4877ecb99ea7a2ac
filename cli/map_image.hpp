// The one call from the tool into the core's mapping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vips/vips8>

#include "lentavo/geometry.hpp"
#include "lentavo/image.hpp"
#include "lentavo/rendering.hpp"
#include "lentavo/settings.hpp"
#include "lentavo/transform.hpp"
#include "photo.hpp"

namespace lentavo::cli {

// The photo's samples as the core's layer, taken over without a copy: give
// them back by moving the layer's data into the photo.
Image core_layer(Raster& photo);

// The plan for the whole photo, from its size and samples alone (no pixel
// need be decoded), and the most memory mapping and writing it hold at
// once: the decoded photo with room for its alpha channel (the core's box,
// run_memory), the bands in flight on threads threads, and a TIFF's
// encoded file when EXIF is added to it.  exif: whether the output gets
// EXIF; turned: whether the photo is turned upright as it is decoded
// (libvips then decodes it whole first).
struct PhotoPlan {
  std::optional<TransformPlan> plan;
  Refusal why = Refusal::none;
  std::uint64_t peak = 0;
};
PhotoPlan plan_photo(const Raster& photo, const TransformVals& vals, Rendering rendering, OutputType type,
                     bool exif, bool turned, int threads);
// The same for the projection chosen and the camera's roll.
PhotoPlan plan_photo(const Raster& photo, Transform projection, const TransformVals& vals, Rendering rendering,
                     double roll, OutputType type, bool exif, bool turned, int threads);

// The photo mapped by its plan as the plug-in maps a layer (with an alpha
// channel, at the result's size, in the photo's own sample type), as a
// libvips image whose rows are computed band by band when they are read,
// on the thread that reads them: decoded photo in, a few bands out at a
// time.  The image takes the photo's pixels over and frees them with it.
vips::VImage mapped_image(Raster&& photo, const TransformPlan& plan);

// A photo's box (its pixels with alpha) filled top to bottom as it is
// decoded: a band whose taps reach rows not yet there waits for them, so
// the mapping starts on the first rows while the rest is decoded.
struct DecodedRows {
  std::mutex mutex;
  std::condition_variable more;
  std::atomic<int> ready{0};  // rows in the box, from the top
  bool failed = false;
  std::string failure;  // why the rest will never come
  std::atomic<bool> stop{false};

  void publish(int rows) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ready.store(rows, std::memory_order_release);
    }
    more.notify_all();
  }
  void fail(std::string why) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
      failure = std::move(why);
    }
    more.notify_all();
  }
  // Throws PhotoError with the decoder's failure when the rows never come.
  void wait_for(int rows) {
    if (ready.load(std::memory_order_acquire) >= rows) return;
    std::unique_lock<std::mutex> lock(mutex);
    more.wait(lock, [&] { return failed || ready.load(std::memory_order_relaxed) >= rows; });
    if (ready.load(std::memory_order_relaxed) < rows) throw PhotoError(failure);
  }
};

// The box a decoder fills, without the zero-fill a buffer written in full
// does not need: width x height pixels of the layout.
struct StreamedBox {
  PixelLayout layout;
  int width = 0, height = 0;
  std::unique_ptr<std::uint8_t[]> data;
  DecodedRows rows;
};
std::shared_ptr<StreamedBox> streamed_box(const Raster& photo);

// The same mapped image over a box being filled: its bands are computed
// as the rows they read arrive.
vips::VImage mapped_image(std::shared_ptr<StreamedBox> box, const TransformPlan& plan);

// A photo decoded on a thread of its own into a streamed box, mapped as it
// is decoded.  Ending it stops the decoder and waits for it.
struct StreamedPhoto {
  std::shared_ptr<StreamedBox> box;
  std::thread decoder;
  ~StreamedPhoto() {
    if (box) box->rows.stop = true;
    if (decoder.joinable()) decoder.join();
  }
};
// Starts decoding the photo at path, whose header photo is, into s.box.
void stream_photo(StreamedPhoto& s, const std::string& path, const Photo& photo);

// The message the plug-in gives for a refusal of these settings on the
// whole photo; need: the bytes the run needs (output_memory).
std::string refusal_text(const Raster& photo, const TransformVals& vals, Refusal why, std::uint64_t need = 0);
std::string refusal_text(const Raster& photo, Transform projection, const TransformVals& vals, double roll,
                         Refusal why, std::uint64_t need);

}  // namespace lentavo::cli
