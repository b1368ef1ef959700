// What both ends know of a Message beyond the generated code: the one verification of a
// size-prefixed buffer (replies in the library, requests in the emulator), and which
// MessageBody member carries each call table.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>

#include "engine_generated.h"

namespace zentile::protocol {

inline constexpr flatbuffers::uoffset_t verifier_max_depth = 64;
inline constexpr flatbuffers::uoffset_t verifier_max_tables = 1000000;

// Verifies `bytes` as a size-prefixed Message without file identifier, alignment
// checked; the size prefix must equal the length minus 4.
inline bool verify_message(std::span<const std::uint8_t> bytes) {
  // The length comes from outside; the verifier asserts rather than fails past 2 GiB.
  if (bytes.size() <= sizeof(flatbuffers::uoffset_t) || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    return false;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), verifier_max_depth,
                                 verifier_max_tables, /*check_alignment=*/true);
  return wire::VerifySizePrefixedMessageBuffer(verifier);
}

// The member number of the call table that `table` points to, e.g. 15 for
// SetSpritePosition.
template <class T>
constexpr wire::MessageBody member_of(flatbuffers::Offset<T> /*table*/) noexcept {
  return wire::MessageBodyTraits<T>::enum_value;
}

}  // namespace zentile::protocol
