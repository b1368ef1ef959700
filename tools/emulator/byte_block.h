// A block of bytes from malloc and its capacity: what a large request is read into, and
// what a texture may keep its samples in afterwards instead of copying them out.
// Platform-neutral, like the scene that keeps such blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

namespace zentile::emulator {

class byte_block {
 public:
  byte_block() noexcept = default;
  // Takes over `data`, which malloc gave, of `capacity` bytes.
  byte_block(std::uint8_t *data, std::size_t capacity) noexcept
      : data_(data), capacity_(data != nullptr ? capacity : 0) {}
  byte_block(byte_block &&other) noexcept
      : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
  byte_block &operator=(byte_block &&other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // A block of `capacity` (> 0) bytes, or an empty one when there is no memory for it.
  static byte_block allocate(std::size_t capacity) noexcept {
    return {static_cast<std::uint8_t *>(std::malloc(capacity)), capacity};
  }

  // Grows (or first allocates) the block to `capacity` bytes, keeping what it held;
  // false, the block as it was, when there is no memory for it.
  bool grow(std::size_t capacity) noexcept {
    void *grown = std::realloc(data_.get(), capacity);
    if (grown == nullptr) return false;
    (void)data_.release();  // realloc freed or moved it
    data_.reset(static_cast<std::uint8_t *>(grown));
    capacity_ = capacity;
    return true;
  }

  std::uint8_t *data() const noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  explicit operator bool() const noexcept { return capacity_ != 0; }

  // Whether every byte of `bytes` lies inside this block.
  bool holds(std::span<const std::uint8_t> bytes) const noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data_.get());
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    return capacity_ != 0 && at >= begin && at - begin <= capacity_ &&
           bytes.size() <= capacity_ - (at - begin);
  }

 private:
  struct free_deleter {
    void operator()(std::uint8_t *p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, free_deleter> data_;
  std::size_t capacity_ = 0;
};

}  // namespace zentile::emulator
