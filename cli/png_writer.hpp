// A PNG writer that compresses the pixels on several threads: the rows are
// cut into bands, each band deflated on its own and flushed to a byte
// boundary, and the pieces joined into one zlib stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "photo.hpp"

namespace lentavo::cli {

struct PngChunks {
  std::vector<std::uint8_t> icc;   // iCCP
  std::vector<std::uint8_t> exif;  // eXIf: a TIFF structure
  std::string xmp;                 // iTXt "XML:com.adobe.xmp"
  std::vector<std::uint8_t> iptc;  // zTXt "Raw profile type iptc": Photoshop resources
  double xres = 0.0, yres = 0.0;   // pHYs, pixels per millimetre; 0: none
};

// Rows [y0, y1) of a picture in place, stride bytes apart, valid until the
// reader's next call.  Each thread has a reader of its own.
using RowReader = std::function<const std::uint8_t*(int y0, int y1, std::size_t* stride)>;

// A picture whose rows are fetched as they are compressed: samples as in a
// Raster, from a reader that reader() makes for each thread.
struct PngPixels {
  int width = 0, height = 0;
  int channels = 0;
  int sample_bytes = 1;
  std::function<RowReader()> reader;
  std::function<void()> thread_done;  // on each thread the writer made, as it ends
  int band_rows = 0;                  // rows a band; 0: about 2 MiB, sixteen or more
};

// Writes the whole file; level is zlib's, threads the bands fetched and
// compressed at once, each written as soon as the bands before it are, so
// that only a few bands per thread are held.  Throws std::runtime_error
// when the file cannot be written, and what a reader throws.  progress,
// when given, hears the fraction of rows written, from any of the threads.
void write_png(std::FILE* f, const PngPixels& pixels, const PngChunks& chunks, int level, int threads,
               const std::function<void(double)>& progress = {});
void write_png(std::FILE* f, const Raster& r, const PngChunks& chunks, int level, int threads,
               const std::function<void(double)>& progress = {});

}  // namespace lentavo::cli
