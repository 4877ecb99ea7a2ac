// Image files for tools and tests: binary PPM (P6 for RGB, P5 for grey) and
// the project's raw format, a text header "LRAW <width> <height> <bpp>\n"
// followed by width * height * bpp bytes in row-major order.
#pragma once

#include <optional>
#include <string>

#include "lentavo/image.hpp"

namespace lentavo {

// False when the file cannot be written or the image is inconsistent
// (sizes below 1, bpp outside 1 .. 4, data of the wrong length).
bool write_raw(const std::string& path, const Image& img);
// Empty when the file is missing, the header is malformed, or the data is
// shorter or longer than the header says.
std::optional<Image> read_raw(const std::string& path);

// bpp 3 is written as P6, bpp 1 as P5, maxval 255; other bpp are refused.
bool write_ppm(const std::string& path, const Image& img);
// Reads P6 (bpp 3) or P5 (bpp 1) with maxval 255; comments in the header
// are skipped.  Bytes after the first image are ignored, as the format
// allows several images in one file.
std::optional<Image> read_ppm(const std::string& path);

// write_raw when path ends in ".raw", write_ppm otherwise.
bool write_image_file(const std::string& path, const Image& img);

}  // namespace lentavo
