// The scene dump: a snapshot as one JSON document (format in docs/emulator.md).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "scene.h"

namespace zentile::emulator {

std::string to_json(const scene_snapshot &snapshot);

// Writes to_json(snapshot) to `path` through a temporary file beside it, so that a
// reader finds the previous document or the new one, never part of one. The error is a
// sentence for the user.
std::expected<void, std::string> write_json_file(const scene_snapshot &snapshot,
                                                 const std::filesystem::path &path);

// A JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view bytes);

// zlib's CRC-32: the dump names texture samples by it instead of printing them.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zentile::emulator
