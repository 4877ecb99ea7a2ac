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

// Writes the whole file; level is zlib's, threads the bands compressed at
// once.  Throws std::runtime_error when the file cannot be written.
// progress, when given, hears the fraction of rows compressed, from any of
// the threads.
void write_png(std::FILE* f, const Raster& r, const PngChunks& chunks, int level, int threads,
               const std::function<void(double)>& progress = {});

}  // namespace lentavo::cli
