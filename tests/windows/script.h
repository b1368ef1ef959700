// Scripted requests: a transport test sends these bytes through Exchange, and the test
// engine answers with exactly the status and reply bytes they name, or stalls.
// Layout: "ZTST", status (int32, little-endian), action (one byte), reply bytes. The
// magic never reads as the size prefix of a Message of that length.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace zentile::testing {

enum class script_action : std::uint8_t { reply = 0, stall = 1 };

struct script {
  std::int32_t status = 0;
  script_action action = script_action::reply;
  std::span<const std::uint8_t> reply;
};

inline constexpr char script_magic[4] = {'Z', 'T', 'S', 'T'};
inline constexpr std::size_t script_header = 9;

inline std::vector<std::uint8_t> make_script(std::int32_t status,
                                             std::span<const std::uint8_t> reply = {},
                                             script_action action = script_action::reply) {
  std::vector<std::uint8_t> bytes(script_header + reply.size());
  std::memcpy(bytes.data(), script_magic, sizeof script_magic);
  for (int i = 0; i < 4; ++i)
    bytes[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> (8 * i));
  bytes[8] = static_cast<std::uint8_t>(action);
  if (!reply.empty()) std::memcpy(bytes.data() + script_header, reply.data(), reply.size());
  return bytes;
}

inline std::optional<script> parse_script(std::span<const std::uint8_t> request) {
  if (request.size() < script_header ||
      std::memcmp(request.data(), script_magic, sizeof script_magic) != 0)
    return std::nullopt;
  std::uint32_t status = 0;
  for (int i = 0; i < 4; ++i) status |= std::uint32_t{request[4 + i]} << (8 * i);
  if (request[8] > static_cast<std::uint8_t>(script_action::stall)) return std::nullopt;
  return script{static_cast<std::int32_t>(status), static_cast<script_action>(request[8]),
                request.subspan(script_header)};
}

}  // namespace zentile::testing
