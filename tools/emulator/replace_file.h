// Writing a whole file so that a reader finds the old content or the new, never a part:
// the scene dump and the scene picture are read while the emulator rewrites them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zentile::emulator {

// Writes `bytes` to a temporary file beside `path`, then renames it over `path`. The
// error is a sentence for the user; no temporary file is left behind.
std::expected<void, std::string> replace_file(const std::filesystem::path &path,
                                              std::span<const std::byte> bytes);

}  // namespace zentile::emulator
