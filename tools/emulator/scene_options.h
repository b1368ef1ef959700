// The command-line options of the scene: its limits, the trace and the dump. Shared by
// the emulator's programs on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "options.h"
#include "scene.h"

namespace zentile::emulator {

struct scene_settings {
  scene_limits limits;
  bool trace = false;
  std::string dump_path;  // empty: SIGUSR1 prints the dump, and none is written on exit
};

// Adds --max-resources, --max-placements, --max-texture-bytes,
// --max-total-texture-bytes, --trace and --dump to `cli`, writing into `settings`.
void add_scene_options(command_line &cli, scene_settings &settings);

// A count such as "100000", or a byte count with a binary suffix: "64K", "256M", "1G".
// Empty when the text is no such number, or lies outside [minimum, maximum].
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t minimum,
                                         std::uint64_t maximum);

}  // namespace zentile::emulator
