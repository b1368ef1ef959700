// Byte buffers as the protocol's streams, so that either side's readers and writers
// run without a socket (tests and fuzzers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "zentile/protocol/frames.h"

namespace zentile::testing {

// Serves `bytes`, at most `chunk` bytes per read, then the end of the stream.
class buffer_source final : public protocol::byte_source {
 public:
  explicit buffer_source(std::span<const std::uint8_t> bytes,
                         std::size_t chunk = static_cast<std::size_t>(-1)) noexcept
      : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, remaining()});
    if (n > 0) std::memcpy(data, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// Collects everything written to it.
class buffer_sink final : public protocol::byte_sink {
 public:
  int write_all(std::span<const std::span<const std::uint8_t>> parts) override {
    for (const auto part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return 0;
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace zentile::testing
