// lentavo-scene: renders the project's sample photo of a synthetic scene.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "raw_io.hpp"
#include "scene.hpp"

// Exits with 2 for bad arguments, 1 when rendering or writing fails, and 0 on success or after
// printing help. Usage goes to standard output only when asked for, otherwise to standard error
// behind the message.
int main(int argc, char** argv) {
  using namespace lentavo;
  const std::vector<std::string> args(argv + 1, argv + argc);
  scene::Options opts;
  std::string error;
  if (!scene::parse_args(args, &opts, &error)) {
    std::fprintf(stderr, "lentavo-scene: %s\n%s", error.c_str(), scene::usage().c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(scene::usage().c_str(), stdout);
    return 0;
  }
  try {
    const Image img = scene::render_image(opts.camera);
    // The ending of the output path picks the format: .raw gives the raw one, any other a PPM.
    if (!write_image_file(opts.out, img)) {
      std::fprintf(stderr, "lentavo-scene: cannot write %s\n", opts.out.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    // Out of memory for the largest sizes.
    std::fprintf(stderr, "lentavo-scene: %s\n", e.what());
    return 1;
  }
  return 0;
}
