// A client's block of shared memory for large uploads, as the server holds it: mapped
// read-only for as long as its connection lasts (see zentile/protocol/shared_upload.h).
// The client can still write to its own mapping, so a request is copied out of the
// block before anything in it is read; and since a mapping faults (SIGBUS) where its
// file has shrunk, only a block whose size is sealed is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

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

}  // namespace zentile::emulator
