// What both emulator programs print, written once: the scene's dump and the trace lines.
#pragma once

#include <string>
#include <string_view>

#include "scene.h"

namespace zentile::emulator {

// Writes the scene as JSON to `path`, or to standard output when `path` is empty; a
// file that cannot be written is reported on standard error.
void dump_scene(const scene &s, const std::string &path);

// One --trace line on standard error.
void print_trace_line(std::string_view line);

}  // namespace zentile::emulator
