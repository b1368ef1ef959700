// A connection's block of shared memory for large uploads (the protocol's side is
// zentile/protocol/shared_upload.h). The first upload of upload_block::threshold bytes
// or more on a connection makes one of its size; a larger upload later makes a larger
// one, at least twice as large, up to protocol::max_shared_block; each new block's
// descriptor goes out with the next request, and the server maps it in place of the
// one before. The block lives as long as its connection.
//
// The block's first 64 bytes hold the count of a streamed request's bytes written (its
// own cache line); the request follows at request_offset. A request of stream_threshold
// bytes or more is streamed: the client sends its ExchangeSharedStreamed first and then
// writes the request in parts of stream_part bytes, publishing the count after each, so
// that the server copies one part out while the client writes the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zentile/protocol/shared_upload.h"
#include "zentile/protocol/socket.h"

namespace zentile::transport {

class upload_block {
 public:
  // Requests from this size on go through the block; smaller ones inline. Pinned to one
  // core, through a block a 4 KiB upload took 1.01 of its raw transfer and a 16 KiB one
  // 0.99 to 1.00, against 1.09 and 1.10 inline: one copy into the block instead of two
  // through the kernel already outweighs the block's bookkeeping there.
  static constexpr std::size_t threshold = 4 * 1024;
  // Requests from this size on are streamed: the server's copy runs beside the client's.
  static constexpr std::size_t stream_threshold = 1 << 20;
  // The part after which the count is published: small enough that the server's copy
  // starts soon after the client's, large enough that the count's stores, wake-ups and
  // the server's look-ups stay a small part of the bytes' time.
  static constexpr std::size_t stream_part(std::size_t length) noexcept {
    return std::clamp<std::size_t>(length / 8, 64 * 1024, 256 * 1024);
  }

  static constexpr std::size_t progress_offset = 0;
  static constexpr std::size_t request_offset = 64;

  // Whether a request of `length` bytes goes through a block at all.
  static constexpr bool takes(std::size_t length) noexcept {
    return length >= threshold && length <= protocol::max_shared_block - request_offset;
  }
  static constexpr bool streams(std::size_t length) noexcept { return length >= stream_threshold; }
  // The size of the block that follows one of `current` bytes for a request of
  // `length` bytes: whole pages, at least twice `current`, at most the largest block.
  static std::size_t next_size(std::size_t current, std::size_t length) noexcept;

  upload_block() noexcept = default;
  upload_block(const upload_block &) = delete;
  upload_block &operator=(const upload_block &) = delete;
  ~upload_block() { release(); }

  // Room for a request of `length` bytes: the block as it is, or a new one whose
  // descriptor is offered with the next request. 0, or the errno that left no block.
  int reserve(std::size_t length);

  // The request, its parts in order, written at request_offset; `length` bytes in all,
  // no more than reserve() made room for.
  void write(std::span<const std::span<const std::uint8_t>> parts) noexcept;

  // A streamed request: begin_stream() sets the count to 0 before the request is sent;
  // write_streamed() writes it as write() does, in parts of stream_part(its length)
  // bytes, and after each publishes the count and wakes the server.
  void begin_stream() noexcept;
  void write_streamed(std::span<const std::span<const std::uint8_t>> parts) noexcept;

  // The descriptor of a block the server has not taken yet, or -1.
  int offer() const noexcept { return unoffered_.get(); }
  // The server has the block now: its descriptor here is closed, the mapping stays.
  void offered() noexcept { unoffered_.reset(); }

  std::size_t size() const noexcept { return size_; }

  // Unmaps the block: the next reserve() makes a new one.
  void release() noexcept;

 private:
  std::uint64_t *progress() const noexcept;

  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  protocol::unique_fd unoffered_;
};

}  // namespace zentile::transport
