// Error codes inside the library, their mapping onto API status codes, and the log line.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "zentile.h"

namespace zentile::rpc {

namespace ec {

// The library's own failures of an engine call; any non-zero result of the engine's
// Exchange procedure travels in this category too.
enum client_errc : std::int32_t {
  response_missing = 0x40001,
  unexpected_sequence = 0x40002,
  verification_failed = 0x40003,
  cannot_find_engine = 0x40004,
};

const std::error_category &client_error_category() noexcept;

inline std::error_code make_client_error(std::int32_t value) noexcept {
  return {value, client_error_category()};
}

}  // namespace ec

// Client codes pass unchanged; system 1722/1726 mean no engine; anything else is a
// general client error. Never 0 for an error.
zentile_status error_code_to_status(const std::error_code &error) noexcept;

// The call state every context carries.
struct call_state {
  std::uint32_t sequence_counter = 0;
  zentile_log_cb log_cb = nullptr;
  void *log_user_data = nullptr;
};

// "Zentile API error: <category> error: <message> (code <value>)"
std::string format_log_line(const std::error_code &error);

// Writes one log line through the context's callback, if one is installed.
void log_error(const call_state &state, const std::error_code &error);

}  // namespace zentile::rpc

template <>
struct fmt::formatter<std::error_code> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const std::error_code &error, FormatContext &ctx) const {
    return fmt::format_to(ctx.out(), "{} error: {} (code {})", error.category().name(),
                          error.message(), error.value());
  }
};
