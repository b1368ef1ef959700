// The transport of the library-alone benchmarks: the platform interface answered in
// memory, so that what they time is the library's own work (builder, envelope, reply
// copy, verification, decoding) and nothing of a socket or a server.
//
// Timed calls get a canned reply: bytes the emulator's engine once gave for the same
// call, with the request's sequence written into them. Nothing is recorded then. Before
// timing, probe() hands a call to a real engine in this process instead, which says
// what the call puts on the wire and gives the reply to can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine.h"

namespace zentile::bench {

class canned_reply {
 public:
  canned_reply() = default;
  // `reply` is a size-prefixed Message with a sequence field, as every reply to a call
  // of a fresh context has.
  explicit canned_reply(std::vector<std::uint8_t> reply);

  // The reply copied into `reply`, as the transport delivers it, answering `sequence`.
  void answer(std::uint32_t sequence, std::vector<std::uint8_t> &reply) const;
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t sequence_offset_ = 0;
};

// What the next timed calls are answered with; null: every call fails as an
// unavailable engine.
void answer_with(const canned_reply *reply);

// What one call put on the wire, as probe() saw it.
struct wire_exchange {
  std::size_t request = 0;  // bytes of the size-prefixed request Message
  std::vector<std::uint8_t> reply;
};

// Runs `call`, which makes exactly one engine call, against `engine` and returns that
// exchange. Setup only: not for timed code.
wire_exchange probe(emulator::engine &engine, const std::function<void()> &call);

}  // namespace zentile::bench
