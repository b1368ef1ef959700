#include "program_output.h"

#include <cstdio>

#include "scene_json.h"

namespace zentile::emulator {

// Each output is written in one piece and flushed at once, so that a reader of the
// stream (a test, a pipe into a viewer) sees whole lines as they happen even where the
// C runtime buffers the stream: standard output always when it is a pipe, and
// standard error in Windows programs.

void dump_scene(const scene &s, const std::string &path) {
  const scene_snapshot snapshot = s.snapshot();
  if (path.empty()) {
    const std::string text = to_json(snapshot);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else if (const auto written = write_json_file(snapshot, path); !written) {
    std::fprintf(stderr, "zentile-emulator: %s\n", written.error().c_str());
    std::fflush(stderr);
  }
}

void print_trace_line(std::string_view line) {
  std::string text(line);
  text += '\n';  // one write: lines of calls served at once do not interleave
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zentile::emulator
