// The emulator's connection reader meets a hostile client: the input is everything a
// client sends on one connection, served by the real session (handshake, then calls)
// to the scene engine over a fresh fixture scene. Whatever comes in, what goes out is
// the handshake answer and then one well-formed reply per call served.
//
// Input: [flags] [bytes...]: the low 7 bits of flags are the most bytes per read (0:
// all at once); the high bit makes the peer another user.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "check.h"
#include "fixture.h"
#include "scene.h"
#include "scene_engine.h"
#include "linux_rpc_server.h"
#include "buffer_streams.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/message.h"

namespace emu = zentile::emulator;
namespace protocol = zentile::protocol;

namespace {

std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk =
      (data[0] & 0x7f) == 0 ? std::numeric_limits<std::size_t>::max() : (data[0] & 0x7f);
  const bool peer_allowed = (data[0] & 0x80) == 0;
  zentile::testing::buffer_source bytes({data + 1, size - 1}, chunk);
  emu::unpaced_source source(bytes);
  zentile::testing::buffer_sink sink;
  emu::scene scene;
  zentile::fuzz::fill_fixture(scene);
  emu::scene_engine engine(scene);

  const emu::session_summary summary = emu::serve_session(source, sink, engine, peer_allowed);
  FUZZ_CHECK(!summary.end.empty());

  std::span<const std::uint8_t> out(sink.bytes);
  if (out.empty()) {  // the client ended inside its handshake
    FUZZ_CHECK(summary.calls == 0);
    return 0;
  }
  FUZZ_CHECK(out.size() >= protocol::handshake_answer_size);
  const auto answer = static_cast<std::int32_t>(get_u32(out));
  out = out.subspan(protocol::handshake_answer_size);
  if (!peer_allowed) FUZZ_CHECK(answer == protocol::status::access_denied);
  if (answer != protocol::status::ok) {
    FUZZ_CHECK(answer == protocol::status::access_denied ||
               answer == protocol::status::unknown_interface);
    FUZZ_CHECK(out.empty() && summary.calls == 0);  // refused, and closed
    return 0;
  }
  std::uint64_t replies = 0;
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= protocol::reply_header_size);
    const auto header = protocol::decode_reply_header(out.first<protocol::reply_header_size>());
    FUZZ_CHECK(header.has_value());
    out = out.subspan(protocol::reply_header_size);
    FUZZ_CHECK(out.size() >= header->length);
    // A payload is only ever the engine's reply to an Exchange, which the library
    // accepts as a Message.
    if (header->length > 0)
      FUZZ_CHECK(zentile::protocol::verify_message(out.first(header->length)));
    out = out.subspan(header->length);
    ++replies;
  }
  FUZZ_CHECK(replies == summary.calls);
  return 0;
}
