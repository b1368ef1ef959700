// Large uploads through shared memory, on Linux: what both ends of a connection agree
// on. A socket carries each byte twice through the kernel; a block of shared memory
// lets the client write a large request once and the server copy it out once.
//
// OfferBlock (opnum 2, no payload) hands the connection's block over: the server answers
// returned 0 ("send it"), the client then sends one byte carrying the block's descriptor
// (SCM_RIGHTS), and the server answers returned 0 when it took the block, which replaces
// the one before. The block is a memfd sealed against shrinking and growing, of at most
// max_shared_block bytes. ExchangeShared (opnum 3) is an Exchange whose request lies in
// the block: its payload is u64 offset, u64 length (little-endian), the place of the
// finished request, and its reply is the reply Exchange would give. The server answers
// the faults of the framing: "procedure number out of range" (1745) when it does not know
// a procedure, "bad stub data" (1783) for a payload of another size, an offer with bytes
// behind it, a descriptor it refuses, no block, or a place outside the block.
//
// ExchangeSharedStreamed (opnum 4) is an ExchangeShared sent before its request is
// written, so that the server copies the request out while the client writes the rest:
// its payload is u64 offset, u64 length, u64 progress (little-endian). At `progress`
// in the block lies an 8-byte-aligned little-endian u64, the count of the
// request's bytes written so far; the client stores it with release ordering after
// each part it wrote and wakes any waiter with FUTEX_WAKE (a shared futex on that
// word's first four bytes). The server copies each part out as the count grows, takes
// it as never more than `length` and never going back (what it copied is what it
// serves), waits for progress within the frame's deadline as for the bytes of an
// inline request, and serves the call once the whole request is copied. Besides the
// faults of ExchangeShared it answers "bad stub data" for a count outside the block,
// not aligned, or overlapping the request. A server that does not know the procedure
// answers 1745; the client then sends ExchangeShared for the request it has finished
// writing, and only that from then on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::protocol {

inline constexpr std::uint32_t opnum_offer_block = 2;
inline constexpr std::uint32_t opnum_exchange_shared = 3;
inline constexpr std::uint32_t opnum_exchange_shared_streamed = 4;
inline constexpr std::size_t shared_request_size = 16;
inline constexpr std::size_t streamed_request_size = 24;

// The largest block: the largest texture the emulator takes (256 MiB) with room for
// its request's envelope. One block per connection at most.
inline constexpr std::size_t max_shared_block = 257u << 20;

struct shared_request {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct streamed_request {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t progress = 0;  // where the count of bytes written lies
};

std::array<std::uint8_t, shared_request_size> encode_shared_request(shared_request r) noexcept;
// None unless `payload` is exactly shared_request_size bytes.
std::optional<shared_request> decode_shared_request(std::span<const std::uint8_t> payload) noexcept;
std::array<std::uint8_t, streamed_request_size> encode_streamed_request(
    streamed_request r) noexcept;
// None unless `payload` is exactly streamed_request_size bytes.
std::optional<streamed_request> decode_streamed_request(
    std::span<const std::uint8_t> payload) noexcept;

// The count of a streamed request's bytes written: stored by the writer, loaded by the
// reader, both through their mappings of the block, and waited on as a shared futex.
void publish_progress(std::uint64_t *count, std::uint64_t written) noexcept;
std::uint64_t load_progress(const std::uint64_t *count) noexcept;
// Wakes those waiting for `count` to change.
void wake_progress(const std::uint64_t *count) noexcept;
// Waits until `count` may differ from `seen`, at most `timeout`, or less: a wake-up,
// a signal or a change before the wait all return early.
void wait_progress(const std::uint64_t *count, std::uint64_t seen,
                   std::chrono::nanoseconds timeout) noexcept;

// Writes all `parts` to `socket` as sink.write_all does, with `descriptor` attached to
// the first byte: 0, or the errno of the failure.
int send_with_descriptor(int socket, std::span<const std::span<const std::uint8_t>> parts,
                         int descriptor);

// The descriptors that arrived with a socket's bytes and are not taken yet; a few at
// most: the kernel closes those that find no room.
class descriptor_inbox {
 public:
  static constexpr std::size_t capacity = 4;

  void put(unique_fd fd) noexcept;
  // The first one, closing the others; an empty one when none came.
  unique_fd take_first() noexcept;
  void clear() noexcept;
  bool empty() const noexcept { return count_ == 0; }

 private:
  std::array<unique_fd, capacity> fds_;
  std::size_t count_ = 0;
};

// recv(socket, data, size, flags), keeping any descriptors that came with the bytes
// in `inbox` (close-on-exec): the count, 0 at the end, or -1 with errno.
ssize_t receive_keeping_descriptors(int socket, std::uint8_t *data, std::size_t size, int flags,
                                    descriptor_inbox &inbox) noexcept;

}  // namespace zentile::protocol
