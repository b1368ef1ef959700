// One connection's side of the Linux local RPC protocol, free of sockets so that it can
// be driven from a buffer: the client's handshake and its verdict, the header and the
// payload of each call, and the session that serves them. The frames themselves and
// the socket streams are the protocol's (zentile/protocol).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "byte_block.h"
#include "engine.h"
#include "request_memory.h"
#include "shared_block.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::emulator {

// A source that may limit how long a peer stalls inside a frame. A session tells it,
// before each call, whether the next read waits between frames, where silence is no
// fault; and, while a large request is read straight into its block, that each read may
// wait for all it asks rather than return what has arrived.
class paced_source : public protocol::byte_source {
 public:
  virtual void set_between_frames(bool between) noexcept = 0;
  virtual void set_whole_reads(bool whole) noexcept = 0;
  // Reads the one byte, a frame of its own, that ends an offer of a block and carries
  // its descriptor: the count, 0 at the end of the stream, or a negative errno.
  // `descriptor` stays empty when none came with it, as from a source that carries none.
  virtual std::ptrdiff_t read_descriptor(protocol::unique_fd &descriptor) {
    (void)descriptor;
    std::uint8_t byte = 0;
    return read_some(&byte, 1);
  }
  // `bytes` more of the frame came another way than the stream (a request written into
  // shared memory), and count as bytes read would: the time until which the frame may
  // wait for its next ones, past which the peer is cut off as stalled() says. A source
  // that does not pace never cuts off.
  virtual std::chrono::steady_clock::time_point arrived_elsewhere(std::uint64_t bytes) noexcept {
    (void)bytes;
    return std::chrono::steady_clock::time_point::max();
  }
  // Why a frame past its deadline is cut off: EAGAIN silent, ETIMEDOUT too slow.
  virtual int stalled() const noexcept { return EAGAIN; }
  // Whether the stream has ended or broken (the peer closed it, or the server shut it
  // down), looked at without reading.
  virtual bool hung_up() noexcept { return false; }

 protected:
  ~paced_source() = default;
};

// A source that does not pace: every read as it comes (buffers, fuzzers).
class unpaced_source final : public paced_source {
 public:
  explicit unpaced_source(protocol::byte_source &source) noexcept : source_(source) {}
  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override {
    return source_.read_some(data, size);
  }
  void set_between_frames(bool) noexcept override {}
  void set_whole_reads(bool) noexcept override {}

 private:
  protocol::byte_source &source_;
};

// The client's handshake; true when it names the interface this side serves.
std::expected<bool, protocol::frame_error> read_handshake(protocol::stream_reader &in);

// The header of the next call; end_of_stream when the client ended cleanly between
// calls. The payload follows (read_payload or skip).
std::expected<protocol::call_header, protocol::frame_error> read_call_header(
    protocol::stream_reader &in);

// Large enough that an ordinary call arrives whole in one read, and an upload of 64 KiB
// with its envelope too: it is then served where it lies, with no block taken and given
// back and no second read.
inline constexpr std::size_t session_buffer_size = 68 * 1024;

// Reads a payload of `length` bytes into `block` (empty, or a kept one that fits it),
// which grows only as the bytes arrive. One that fits a session's buffer is read in one
// step and takes nothing from the budget; a larger one is read in steps, from 128 KiB on,
// each at most doubling what has arrived and at most request_budget::step_bytes, and
// `hold` holds each step before it is read.
// The count read: `length`, or fewer when `hold` found no room for the next step, whose
// bytes are left unread.
std::expected<std::size_t, protocol::frame_error> read_payload(protocol::stream_reader &in,
                                                               std::uint32_t length,
                                                               byte_block &block,
                                                               budget_hold &hold);

// How one connection went, for its log line.
struct session_summary {
  std::uint64_t calls = 0;
  std::string end;  // why it ended
};

// One connection's whole protocol over a byte stream: the handshake, then calls until
// the stream ends or breaks the protocol. `peer_allowed` false refuses the client after
// its handshake. Before each call it tells `in` whether the next read waits between
// frames, where a source with a stall timeout lets the client idle; a read that gives
// up waiting ends the session as cut off: EAGAIN when the client fell silent, ETIMEDOUT
// when its bytes came too slowly. With `shared` enabled it serves OfferBlock and
// ExchangeShared and ExchangeSharedStreamed too (zentile/protocol/shared_upload.h), the
// connection's block mapped until it ends.
session_summary serve_session(paced_source &in, protocol::byte_sink &out, engine &e,
                              bool peer_allowed,
                              request_budget &budget = request_budget::unlimited(),
                              request_blocks &blocks = request_blocks::none(),
                              shared_uploads &shared = shared_uploads::none());

}  // namespace zentile::emulator
