// Every scene function of the API as one entry of a table, with fixed arguments that
// name the fixture's resources and its out-parameters placed in a guarded arena. The
// reply fuzzer picks an entry per input; the seed generator runs each once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fixture.h"
#include "zentile.h"

namespace zentile::fuzz {

// The out-parameters' bytes between two guards, all set to a pattern first, so that
// any byte a call writes is seen, including a write past its own out-parameters.
class out_arena {
 public:
  static constexpr std::size_t guard = 32;
  static constexpr std::size_t room = 64;  // the largest call's out-parameters
  static constexpr std::uint8_t pattern = 0xa5;

  out_arena() { std::memset(bytes_, pattern, sizeof bytes_); }

  // The out-parameter of type T at `offset` within the room.
  template <class T>
  T *at(std::size_t offset) {
    return reinterpret_cast<T *>(bytes_ + guard + offset);
  }

  // True when no byte outside the first `written` bytes of the room changed.
  bool untouched_beyond(std::size_t written) const {
    for (std::size_t i = 0; i < sizeof bytes_; ++i)
      if ((i < guard || i >= guard + written) && bytes_[i] != pattern) return false;
    return true;
  }

 private:
  alignas(16) std::uint8_t bytes_[guard + room + guard];
};

struct api_call {
  const char *name;
  // Runs the call; `arg` is a byte of the input that the call may use (the path
  // buffer's size).
  zentile_status (*invoke)(zentile_context *ctx, const fixture_handles &f, out_arena &out,
                           std::uint8_t arg);
  // How many bytes at the front of the room the call may write on success.
  std::size_t (*writes)(std::uint8_t arg);
  // What those bytes hold beyond plain values.
  enum class layout {
    plain,
    bool_first,  // a bool at 0, which holds 0 or 1
    path,        // a bool at 0, the length at 8, the path buffer at path_offset
  } kind;
};

std::span<const api_call> api_calls();

// The path buffer of zentile_diag_get_server_path: its offset in the room, and its size
// for an input byte.
inline constexpr std::size_t path_offset = 16;
inline constexpr std::size_t path_size_for(std::uint8_t arg) {
  return arg % (out_arena::room - path_offset + 1);
}

}  // namespace zentile::fuzz
