// The client's reader meets a hostile server: the input is everything a server sends
// on one connection, read as the client reads it (the handshake answer, then one reply
// per call, each through a fresh reader over the connection's buffer). Each reply is
// read twice, into a vector of its own and into one vector kept for every reply, as the
// library reads it, holding what the reply before left: both must accept and refuse
// alike.
//
// Input: [chunk] [bytes...]: at most `chunk` bytes arrive per read (0: all at once).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.h"
#include "buffer_streams.h"
#include "zentile/protocol/frames.h"

namespace protocol = zentile::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const std::uint8_t *stream = data + 1;
  const std::size_t length = size - 1;
  zentile::testing::buffer_source source({stream, length}, chunk);
  // The size of a client connection's buffer, on the heap so that ASan fences it tightly.
  std::vector<std::uint8_t> buffer(16 * 1024);

  zentile::testing::buffer_source kept_source({stream, length}, chunk);
  std::vector<std::uint8_t> kept_buffer(16 * 1024);
  std::vector<std::uint8_t> kept_body;

  {
    protocol::stream_reader in(source, buffer);
    const auto answer = protocol::read_handshake_answer(in);
    if (!answer || *answer != protocol::status::ok) return 0;  // the client gives up
    protocol::stream_reader kept_in(kept_source, kept_buffer);
    FUZZ_CHECK(protocol::read_handshake_answer(kept_in) == answer);
  }
  for (;;) {
    const std::size_t start = length - source.remaining();
    protocol::stream_reader in(source, buffer);
    const auto reply = protocol::read_reply(in);
    protocol::stream_reader kept_in(kept_source, kept_buffer);
    const auto kept = protocol::read_reply(kept_in, kept_body);
    FUZZ_CHECK(reply.has_value() == kept.has_value());
    if (!reply) {
      FUZZ_CHECK(reply.error() == kept.error());
      return 0;  // the connection is dropped
    }
    FUZZ_CHECK(kept->kind == reply->kind && kept->value == reply->value &&
               kept->length == reply->body.size() && kept_body == reply->body);
    FUZZ_CHECK(kept_source.remaining() == source.remaining());
    // Accepted whole and alone: the reply is exactly the bytes it was read from.
    const std::size_t end = length - source.remaining();
    FUZZ_CHECK(in.buffered() == 0);
    FUZZ_CHECK(end - start == protocol::reply_header_size + reply->body.size());
    const auto header =
        protocol::decode_reply_header(std::span<const std::uint8_t, protocol::reply_header_size>(
            stream + start, protocol::reply_header_size));
    FUZZ_CHECK(header && header->kind == reply->kind && header->value == reply->value &&
               header->length == reply->body.size());
    if (!reply->body.empty())
      FUZZ_CHECK(std::memcmp(reply->body.data(), stream + start + protocol::reply_header_size,
                             reply->body.size()) == 0);
    if (reply->kind == protocol::reply_kind::fault)
      FUZZ_CHECK(reply->value != 0 && reply->body.empty());
  }
}
