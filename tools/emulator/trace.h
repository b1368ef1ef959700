// The --trace lines: each request and its reply decoded field by field, with names, by
// the schema's mini-reflection tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine.h"

namespace zentile::emulator {

// Vectors show their first elements and strings their first bytes, so that a line stays
// short whatever a client sends.
inline constexpr std::size_t trace_vector_elements = 16;
inline constexpr std::size_t trace_string_bytes = 256;

// One size-prefixed Message that passed verification, on one line.
std::string describe_message(std::span<const std::uint8_t> verified);

// "request {...}", or only the length of a request that failed verification (an
// unverified buffer is never walked).
std::string trace_request(std::span<const std::uint8_t> request, bool verified);

// "reply {...}", or the Exchange result that was returned instead of a reply.
std::string trace_reply(const exchange_result &result);

}  // namespace zentile::emulator
