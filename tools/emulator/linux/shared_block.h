// A client's block of shared memory for large uploads, as the server holds it: mapped
// read-only for as long as its connection lasts (see zentile/protocol/shared_upload.h).
// The client can still write to its own mapping, so a request is copied out of the
// block before anything in it is read; and since a mapping faults (SIGBUS) where its
// file has shrunk, only a block whose size is sealed is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "request_memory.h"
#include "zentile/protocol/shared_upload.h"
#include "zentile/protocol/socket.h"

namespace zentile::emulator {

class shared_block {
 public:
  shared_block() noexcept = default;
  shared_block(shared_block &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  shared_block &operator=(shared_block &&other) noexcept;
  shared_block(const shared_block &) = delete;
  shared_block &operator=(const shared_block &) = delete;
  ~shared_block() { reset(); }

  // Maps `fd` when it is a memfd of the kernel's own tmpfs (not hugetlbfs, whose pages
  // can run out under a mapping) sealed against shrinking and growing, of 1 to
  // protocol::max_shared_block bytes; else says why not. The descriptor is closed
  // either way: the mapping keeps the memory.
  static std::expected<shared_block, std::string> map(protocol::unique_fd fd);

  explicit operator bool() const noexcept { return data_ != nullptr; }
  std::size_t size() const noexcept { return size_; }

  // The bytes [offset, offset + length), or none when they leave the block.
  std::optional<std::span<const std::uint8_t>> range(std::uint64_t offset,
                                                     std::uint64_t length) const noexcept;

  void reset() noexcept;

 private:
  shared_block(const std::uint8_t *data, std::size_t size) noexcept : data_(data), size_(size) {}

  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

// How many OfferBlock, ExchangeShared and ExchangeSharedStreamed calls a server has seen, and how
// many blocks it has mapped.
struct shared_upload_counts {
  std::uint64_t offers = 0;
  std::uint64_t calls = 0;     // both kinds
  std::uint64_t streamed = 0;  // of them ExchangeSharedStreamed
  std::uint64_t blocks = 0;
};

// What the sessions of one server share for uploads through shared memory: whether
// they take them at all (else the procedure is unknown, as to an engine before it), and
// the bytes of all blocks mapped at once, so that connections cannot map without bound.
class shared_uploads {
 public:
  shared_uploads(bool enabled, std::uint64_t max_mapped_bytes, bool streamed = true) noexcept
      : enabled_(enabled),
        streamed_enabled_(enabled && streamed),
        mapped_(protocol::max_shared_block, max_mapped_bytes) {}
  shared_uploads(const shared_uploads &) = delete;
  shared_uploads &operator=(const shared_uploads &) = delete;

  // Takes none: the procedure is unknown.
  static shared_uploads &none() noexcept;

  bool enabled() const noexcept { return enabled_; }
  // Whether ExchangeSharedStreamed is known too.
  bool streamed_enabled() const noexcept { return streamed_enabled_; }
  void count_offer() noexcept { offers_.fetch_add(1, std::memory_order_relaxed); }
  void count_call(bool streamed) noexcept {
    calls_.fetch_add(1, std::memory_order_relaxed);
    if (streamed) streamed_.fetch_add(1, std::memory_order_relaxed);
  }
  shared_upload_counts counts() const noexcept {
    return {offers_.load(std::memory_order_relaxed), calls_.load(std::memory_order_relaxed),
            streamed_.load(std::memory_order_relaxed), blocks_.load(std::memory_order_relaxed)};
  }

 private:
  friend class connection_block;
  const bool enabled_;
  const bool streamed_enabled_;
  request_budget mapped_;
  std::atomic<std::uint64_t> offers_{0}, calls_{0}, streamed_{0}, blocks_{0};
};

// A connection's block as its session holds it: mapped, its bytes counted in the
// server's total, released when the session ends.
class connection_block {
 public:
  explicit connection_block(shared_uploads &uploads) noexcept : uploads_(uploads) {}
  ~connection_block() { release(); }
  connection_block(const connection_block &) = delete;
  connection_block &operator=(const connection_block &) = delete;

  // Maps the block `fd` in place of the one before, which goes either way: nothing, or
  // why it was refused (and there is no block then).
  std::optional<std::string> replace(protocol::unique_fd fd);

  std::optional<std::span<const std::uint8_t>> range(std::uint64_t offset,
                                                     std::uint64_t length) const noexcept {
    return block_.range(offset, length);
  }

 private:
  void release() noexcept;

  shared_uploads &uploads_;
  shared_block block_;
  std::uint64_t held_ = 0;  // in uploads_.mapped_
};

}  // namespace zentile::emulator
