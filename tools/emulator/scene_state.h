// What the scene holds, resource by resource, and the copy of it that readers take: plain
// values shared by the scene (scene.h), its snapshots (shared_snapshot.h) and the readers
// of either (the dump, the picture, the live view).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "byte_block.h"

namespace zentile::emulator {

using handle = std::uint64_t;  // 0 is never issued
using status = std::int32_t;   // a status of the public header; never 0 in an error

template <class T>
using result = std::expected<T, status>;
using outcome = result<void>;

// The wire values of ResourceKind.
enum class resource_kind : std::int8_t { view = 0, sprite = 1, material = 2, texture = 4 };

struct vec2 {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const vec2 &, const vec2 &) = default;
};

struct size2 {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const size2 &, const size2 &) = default;
};

// A material's texture slots are indexes 0 to slot_count - 1.
inline constexpr std::size_t slot_count = 8;
inline constexpr std::size_t uv_length = 8;
using uv_array = std::array<float, uv_length>;

// The four corners (u, v) of the slot's texture, clockwise from the top left: the
// whole texture, once.
inline constexpr uv_array default_uv = {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};

// Wrapping modes: how a slot's texture continues outside [0, 1].
enum class wrapping_mode : std::int32_t { repeat = 0, clamp = 1, mirror = 2 };
inline constexpr std::int32_t wrapping_mode_count = 3;

// A texture's samples, row by row: a span of a block that they own. The block is either
// one of their own or the request they came in, which the texture kept instead of
// copying the samples out of it.
class sample_bytes {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t *;
  using const_iterator = iterator;

  sample_bytes() noexcept = default;  // none
  // A copy of `bytes` in a block of its own; null when there is no memory for it.
  static std::shared_ptr<sample_bytes> copy_of(std::span<const std::uint8_t> bytes);
  // `bytes`, which lie inside `block`.
  sample_bytes(byte_block block, std::span<const std::uint8_t> bytes) noexcept
      : block_(std::move(block)),
        data_(block_.data() + (bytes.data() - block_.data())),
        size_(bytes.size()) {}

  const std::uint8_t *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() const noexcept { return data_; }
  iterator end() const noexcept { return data_ + size_; }
  // The block they lie in, as large as it was allocated.
  std::size_t capacity() const noexcept { return block_.capacity(); }

  friend bool operator==(const sample_bytes &a, std::span<const std::uint8_t> b) noexcept {
    return std::ranges::equal(a, b);
  }

 private:
  friend class scene;
  byte_block block_;
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

// Samples are shared between the scene and its snapshots and never change once shared.
using samples_ptr = std::shared_ptr<const sample_bytes>;

struct view_state {
  handle id = 0;
  bool enabled = true;
  vec2 position;
  size2 size;
  std::vector<handle> sprites;  // in the order they were added
};

struct sprite_state {
  handle id = 0;
  bool enabled = true;
  vec2 position;
  size2 size;
  float theta = 0.0f;
  vec2 pivot;
  float depth = 0.0f;
  handle material = 0;  // 0: none
};

struct slot_state {
  handle texture = 0;  // 0: empty
  uv_array uv = default_uv;
  std::int32_t wrapping_mode = static_cast<std::int32_t>(wrapping_mode::repeat);
};

struct material_state {
  handle id = 0;
  std::array<slot_state, slot_count> slots;
};

struct texture_state {
  handle id = 0;
  size2 size;
  samples_ptr samples;  // never null; width * height bytes, row by row
};

struct diag_state {
  bool enabled = false;
  std::string path;
};

// The longest diagnostic path the scene stores, in bytes: far more than any URL path
// needs, and small enough that reading it back from every connection at once costs
// nothing worth counting. A longer one is answered 0x30003 and changes nothing.
inline constexpr std::size_t max_diag_path_bytes = 4096;

// A consistent copy of the whole scene, each list in ascending handle order. Taking one
// copies no sample bytes.
struct scene_snapshot {
  std::vector<view_state> views;
  std::vector<sprite_state> sprites;
  std::vector<material_state> materials;
  std::vector<texture_state> textures;
  diag_state diagnostics;
  std::uint64_t texture_bytes = 0;  // all textures together
  // Of a shared snapshot: its number, the same for as long as the scene does not change
  // and larger after each change. 0 for any other.
  std::uint64_t generation = 0;
};

}  // namespace zentile::emulator
