// The scene dump: a snapshot as one JSON document (format in docs/emulator.md).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scene.h"

namespace zentile::emulator {

std::string to_json(const scene_snapshot &snapshot);

// A JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view bytes);

// CRC-32 (ISO-HDLC, as zlib): the dump names texture samples by it instead of
// printing them.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zentile::emulator
