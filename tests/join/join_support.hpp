// What the join tests share: the photos' names and the pointers the joins take.
#pragma once

#include <string>
#include <vector>

#include "lentavo/image.hpp"

namespace lentavo {

inline std::vector<std::string> names_of(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < n; ++k) names.push_back("photo" + std::to_string(k + 1) + ".jpg");
  return names;
}

inline std::vector<const Image*> pointers(const std::vector<Image>& photos) {
  std::vector<const Image*> p;
  for (const Image& img : photos) p.push_back(&img);
  return p;
}

}  // namespace lentavo
