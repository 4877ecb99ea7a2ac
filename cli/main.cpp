// lentavo: maps photos for panorama stitching without GIMP.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "batch.hpp"
#include "join.hpp"
#include "options.hpp"
#include "photo.hpp"

namespace {

// An interrupted run removes the outputs it was writing; finished ones stay.
void on_signal(int sig) {
  lentavo::cli::remove_partial_outputs();
  lentavo::cli::report_interrupted();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const lentavo::cli::Parsed parsed = lentavo::cli::parse_options(args);
  if (!parsed.options) {
    std::fprintf(stderr, "lentavo: %s\nTry 'lentavo --help' for more information.\n", parsed.error.c_str());
    return 2;
  }
  const lentavo::cli::Options& opts = *parsed.options;
  if (opts.help) {
    std::fputs(lentavo::cli::usage_text().c_str(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("lentavo %s\n", LENTAVO_VERSION);
    return 0;
  }
  try {
    lentavo::cli::init_photo_io(argv[0]);
  } catch (const lentavo::cli::PhotoError& e) {
    std::fprintf(stderr, "lentavo: %s\n", e.what());
    return 1;
  }
  if (opts.estimate) return lentavo::cli::run_estimates(opts);
  // Every signal that would end the run removes the outputs being written.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
    std::signal(sig, on_signal);
  // A reader of the messages that went away (2>&1 | head) costs the run its
  // messages, not its photos; a file beyond `ulimit -f` fails that photo's
  // write (EFBIG) rather than ending the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (!opts.join.empty()) return lentavo::cli::run_join(opts);
  return lentavo::cli::run_batch(opts);
}
