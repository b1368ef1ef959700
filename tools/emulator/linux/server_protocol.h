// The server's side of the Linux local RPC protocol: the listening socket, the client's
// handshake and its verdict, the header of each call. The frames themselves and the
// socket streams are the protocol's (zentile/protocol).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::emulator {

// A listening stream socket bound to `path`, or the errno of the failure.
std::expected<protocol::unique_fd, int> listen_unix(const std::string &path);

// The verdict on a handshake: 0 accepts, else an RPC status before the server closes.
protocol::answer_bytes encode_answer(std::int32_t status) noexcept;

// The client's handshake; true when it names the interface this side serves.
std::expected<bool, protocol::frame_error> read_handshake(protocol::stream_reader &in);

// The header of the next call; end_of_stream when the client ended cleanly between
// calls. The payload follows (read_payload or skip).
std::expected<protocol::call_header, protocol::frame_error> read_call_header(
    protocol::stream_reader &in);

// A source that limits how long a peer may stall inside a frame. A session tells it,
// before each call, whether the next read waits between frames, where silence is no
// fault. A plain source needs to know nothing of it.
class paced_source : public protocol::byte_source {
 public:
  virtual void set_between_frames(bool between) noexcept = 0;
  // While set, each read inside a frame may wait for all it asks rather than return
  // what has arrived: for a large request read straight into its block.
  virtual void set_whole_reads(bool) noexcept {}

 protected:
  ~paced_source() = default;
};

}  // namespace zentile::emulator
