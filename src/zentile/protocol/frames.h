// The framing of the Linux local RPC protocol, shared by the library's transport and the
// emulator's server. Everything here works on an abstract byte stream, so that the
// readers can be driven from a buffer as well as from a socket.
//
// On a new connection the client sends the interface identity (16 UUID bytes in the
// order written, then major and minor version as little-endian u16) and the server
// answers a little-endian u32: 0 to accept, else an RPC status before it closes.
// A call is u32 opnum, u32 length, payload; a reply is u32 kind, i32 value, u32 length,
// payload. All integers are little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace zentile::protocol {

// ---- protocol constants ----

// IEngineChannel 4.0.
inline constexpr std::array<std::uint8_t, 16> interface_uuid = {
    0x1a, 0x6d, 0x4d, 0x17, 0x0a, 0x51, 0x45, 0x2f, 0x9a, 0x75, 0x56, 0x02, 0x27, 0xea, 0x19, 0xa4};
inline constexpr std::uint16_t interface_major = 4;
inline constexpr std::uint16_t interface_minor = 0;

inline constexpr std::size_t handshake_size = 20;
inline constexpr std::size_t handshake_answer_size = 4;
inline constexpr std::size_t call_header_size = 8;
inline constexpr std::size_t reply_header_size = 12;

// A longer payload is a protocol error on either side.
inline constexpr std::uint32_t max_payload = 0x7fffffff;

inline constexpr std::uint32_t opnum_hello = 0;
inline constexpr std::uint32_t opnum_exchange = 1;

enum class reply_kind : std::uint32_t { returned = 0, fault = 1 };

// The Windows RPC statuses that travel on the wire or that the library's transport
// reports for a failed call.
namespace status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t access_denied = 5;            // ERROR_ACCESS_DENIED
inline constexpr std::int32_t out_of_memory = 14;           // ERROR_OUTOFMEMORY
inline constexpr std::int32_t invalid_binding = 1702;       // RPC_S_INVALID_BINDING
inline constexpr std::int32_t unknown_interface = 1717;     // RPC_S_UNKNOWN_IF
inline constexpr std::int32_t server_unavailable = 1722;    // RPC_S_SERVER_UNAVAILABLE
inline constexpr std::int32_t server_too_busy = 1723;       // RPC_S_SERVER_TOO_BUSY, at handshake
inline constexpr std::int32_t call_failed_dne = 1726;       // RPC_S_CALL_FAILED_DNE
inline constexpr std::int32_t call_failed = 1727;           // RPC_S_CALL_FAILED
inline constexpr std::int32_t procnum_out_of_range = 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE
inline constexpr std::int32_t null_ref_pointer = 1780;      // RPC_X_NULL_REF_POINTER
inline constexpr std::int32_t bad_stub_data = 1783;         // RPC_X_BAD_STUB_DATA
}  // namespace status

// ---- byte streams ----

// Where a reader gets its bytes from: a socket, or a buffer in tests and fuzzers.
class byte_source {
 public:
  // Reads up to `size` (> 0) bytes into `data`: the count, 0 at the end of the stream,
  // or a negative errno.
  virtual std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) = 0;

 protected:
  ~byte_source() = default;
};

// Where a writer puts its bytes: all parts in order, as one gathered write if it can.
class byte_sink {
 public:
  // 0 when every byte was written, else an errno.
  virtual int write_all(std::span<const std::span<const std::uint8_t>> parts) = 0;

 protected:
  ~byte_sink() = default;
};

enum class frame_error {
  end_of_stream,  // the stream ended cleanly, between frames
  truncated,      // the stream ended inside a frame
  read_failed,    // the source reported an error
  malformed,      // the bytes break the protocol
  out_of_memory,  // no memory for a payload
};

// Inside a frame, the end of the stream is a truncation.
constexpr frame_error inside_frame(frame_error e) noexcept {
  return e == frame_error::end_of_stream ? frame_error::truncated : e;
}

// A buffered reader over a source. Small frames arrive whole in one read; large
// payloads bypass the buffer and are read straight into their destination.
class stream_reader {
 public:
  stream_reader(byte_source &source, std::span<std::uint8_t> buffer) noexcept
      : source_(source), buffer_(buffer) {}

  // At least `count` (at most the buffer's size) bytes at the front of the buffer;
  // reads only when fewer are buffered, as much as one read gives.
  std::expected<std::span<const std::uint8_t>, frame_error> peek(std::size_t count);
  void consume(std::size_t count) noexcept;

  // Exactly `count` bytes into `out`: buffered ones first, the rest from the source.
  std::expected<void, frame_error> read_into(std::uint8_t *out, std::size_t count);

  // Reads and drops `count` bytes, without allocating.
  std::expected<void, frame_error> skip(std::size_t count);

  std::size_t buffered() const noexcept { return end_ - begin_; }
  // The errno behind the last read_failed.
  int last_errno() const noexcept { return last_errno_; }

 private:
  // One read into the free tail of the buffer.
  std::expected<void, frame_error> fill_once();

  byte_source &source_;
  std::span<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int last_errno_ = 0;
};

// Reads `length` bytes into storage that grows only as they arrive, so that what a peer
// announces costs nothing up front: before each step `reserve(size)` makes the storage
// hold at least `size` bytes (`first_step`, then at most twice what has arrived, and at
// most `max_step` more) and returns where it begins, or null to stop there. The count
// read: `length`, or fewer when `reserve` stopped.
template <class Reserve>
std::expected<std::size_t, frame_error> read_growing(stream_reader &in, std::size_t length,
                                                     std::size_t first_step, std::size_t max_step,
                                                     Reserve &&reserve) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t next =
        std::min({length, std::max(first_step, 2 * done), done + std::min(max_step, length)});
    std::uint8_t *const data = reserve(next);
    if (data == nullptr) return done;
    if (auto got = in.read_into(data + done, next - done); !got)
      return std::unexpected(inside_frame(got.error()));
    done = next;
  }
  return done;
}

// ---- frames ----

using handshake_bytes = std::array<std::uint8_t, handshake_size>;
using answer_bytes = std::array<std::uint8_t, handshake_answer_size>;
using call_header_bytes = std::array<std::uint8_t, call_header_size>;
using reply_header_bytes = std::array<std::uint8_t, reply_header_size>;

// The identity a client introduces.
handshake_bytes encode_handshake() noexcept;
// The server's verdict on a handshake: 0 accepts, else an RPC status before it closes.
answer_bytes encode_answer(std::int32_t status) noexcept;
call_header_bytes encode_call_header(std::uint32_t opnum, std::uint32_t length) noexcept;
reply_header_bytes encode_reply_header(reply_kind kind, std::int32_t value,
                                       std::uint32_t length) noexcept;

struct call_header {
  std::uint32_t opnum;
  std::uint32_t length;
};

struct reply_header {
  reply_kind kind;
  std::int32_t value;
  std::uint32_t length;
};

// Decoders check everything the header alone can tell: a length within max_payload;
// for replies a known kind, and a fault with a non-zero code and no payload.
std::expected<call_header, frame_error> decode_call_header(
    std::span<const std::uint8_t, call_header_size> bytes) noexcept;
std::expected<reply_header, frame_error> decode_reply_header(
    std::span<const std::uint8_t, reply_header_size> bytes) noexcept;

// Client: the server's answer to the handshake. Bytes beyond it are malformed, unless
// the client sent a call behind its handshake and the answer accepts it: then they are
// the start of that call's reply, and stay buffered in `in`.
std::expected<std::int32_t, frame_error> read_handshake_answer(stream_reader &in,
                                                               bool reply_may_follow = false);

// Client: one whole reply, its payload in `body`. Bytes beyond it that arrived with it
// are malformed: the server speaks only when asked. `body` keeps its capacity from one
// reply to the next, so a caller that passes one vector to every call allocates nothing
// for a reply no larger than the largest before; it grows only as the bytes arrive.
// The header's length is the payload's size.
std::expected<reply_header, frame_error> read_reply(stream_reader &in,
                                                    std::vector<std::uint8_t> &body);

// The same into a reply of its own.
struct reply {
  reply_kind kind;
  std::int32_t value;
  std::vector<std::uint8_t> body;
};
std::expected<reply, frame_error> read_reply(stream_reader &in);

}  // namespace zentile::protocol
