// The emulator's scene: every view, sprite, material and texture the clients created,
// shared by all connections. Each operation takes the one lock and is atomic; it
// answers a status of the public header, or a value.
//
// The scene knows nothing of the wire format: scene_engine decodes requests into these
// calls. Platform-neutral C++ only, so the Windows server builds the same scene.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What one client may make the scene hold. Past a limit a call answers 0x20002 and
// changes nothing.
struct scene_limits {
  std::size_t resources = 100'000;                 // live resources of all kinds
  std::size_t placements = 1'000'000;              // sprites in views, counted per view
  std::uint64_t texture_bytes = 256ull << 20;      // samples of one texture
  std::uint64_t total_texture_bytes = 1ull << 30;  // samples of all textures
};

class scene {
 public:
  explicit scene(scene_limits limits = {});
  scene(const scene &) = delete;
  scene &operator=(const scene &) = delete;

  const scene_limits &limits() const { return limits_; }

  // Resources of every kind.
  result<handle> create(resource_kind kind);
  outcome destroy(resource_kind kind, handle id);

  // Views.
  outcome set_view_enabled(handle view, bool enabled);
  result<bool> view_enabled(handle view) const;
  outcome set_view_position(handle view, vec2 position);
  result<vec2> view_position(handle view) const;
  outcome set_view_size(handle view, size2 size);
  result<size2> view_size(handle view) const;

  // Sprites in views.
  outcome add_sprite(handle view, handle sprite);
  outcome remove_sprite(handle view, handle sprite);
  result<bool> contains_sprite(handle view, handle sprite) const;
  result<std::int32_t> sprite_count(handle view) const;

  // Sprites.
  outcome set_sprite_enabled(handle sprite, bool enabled);
  result<bool> sprite_enabled(handle sprite) const;
  outcome set_sprite_position(handle sprite, vec2 position);
  result<vec2> sprite_position(handle sprite) const;
  outcome set_sprite_size(handle sprite, size2 size);
  result<size2> sprite_size(handle sprite) const;
  outcome set_sprite_rotation(handle sprite, float theta, vec2 pivot);
  result<float> sprite_theta(handle sprite) const;
  result<vec2> sprite_pivot(handle sprite) const;
  outcome set_sprite_material(handle sprite, handle material);
  result<handle> sprite_material(handle sprite) const;
  outcome remove_sprite_material(handle sprite);
  outcome set_sprite_depth(handle sprite, float depth);
  result<float> sprite_depth(handle sprite) const;

  // Material slots.
  outcome add_material_texture(handle material, std::int32_t index, handle texture);
  outcome remove_material_texture(handle material, std::int32_t index);
  result<handle> material_texture(handle material, std::int32_t index) const;
  outcome set_material_uv(handle material, std::int32_t index, std::span<const float> uv);
  result<uv_array> material_uv(handle material, std::int32_t index) const;
  outcome set_material_wrapping_mode(handle material, std::int32_t index, std::int32_t mode);
  result<std::int32_t> material_wrapping_mode(handle material, std::int32_t index) const;

  // Textures. `data` is copied once, into the texture. When `block` holds `data` (the
  // request it was read into), the texture keeps the block instead of copying the
  // samples out of it, unless they are few (under 64 KiB) or the block is much larger
  // than they are (by more than a quarter and 4 KiB), and leaves in `block` what it held
  // before when nothing else reads that any more (else an empty block), so that the
  // caller can read its next request into memory already in use. Not kept, `block` stays
  // as it was.
  outcome set_texture_data(handle texture, size2 size, std::span<const std::uint8_t> data,
                           byte_block *block = nullptr);
  outcome set_texture_data_partial(handle texture, std::span<const std::uint8_t> data,
                                   std::uint32_t length, std::uint32_t offset);
  result<size2> texture_size(handle texture) const;
  result<std::uint32_t> texture_data_size(handle texture) const;

  // The diagnostic server's switch and path. The scene only records them; an observer
  // (set_diag_observer) may act on them, and refuse them.
  outcome diag_set_server_enabled(bool enabled, std::string_view path);
  result<diag_state> diag_server() const;

  // Hears of every DiagSetServerEnabled before the scene records it; an error status
  // refuses the change, which the call then answers. Called one change at a time and
  // outside the scene's lock, so it may start and stop threads that read the scene. An
  // empty function removes it; that waits for a change in progress.
  using diag_observer = std::function<outcome(const diag_state &next)>;
  void set_diag_observer(diag_observer observer);

  // A copy of everything, taken under the lock: for readers that take one now and then
  // (the dump, the picture, tests). The lock is held for as long as the copy takes.
  scene_snapshot snapshot() const;

  // A snapshot for a reader that takes one again and again (the live view), without
  // holding up the scene's other callers: between calls the scene keeps the last one and
  // records which resources changed, and the next call copies only those, a few hundred
  // at a time under the lock, then merges them into a new snapshot outside it. The same
  // snapshot comes back for as long as nothing changed. Readers wait for each other.
  std::shared_ptr<const scene_snapshot> shared_snapshot() const;
  // Lets go of the snapshot kept between shared_snapshot() calls and stops recording
  // changes; the next call copies everything again, in the same steps.
  void release_shared_snapshot() const;

 private:
  struct sprite_record {
    sprite_state state;
    std::vector<handle> views;  // the views holding this sprite
  };
  struct texture_record {
    handle id = 0;
    size2 size;
    // Null while the texture holds no bytes. Changed in place only while no snapshot
    // shares it.
    std::shared_ptr<sample_bytes> samples;
    std::uint64_t bytes() const { return samples ? samples->size() : 0; }
  };

  template <class Record>
  using table = std::unordered_map<handle, Record>;

  std::size_t resource_count() const;
  // A reference to a destroyed material or texture reads as none: handles are never
  // reused, so a stale one cannot name another resource.
  handle live_material(handle id) const;
  handle live_texture(handle id) const;
  void erase_view(table<view_state>::iterator view);
  void erase_sprite(table<sprite_record>::iterator sprite);

  // What shared_snapshot() copied under the lock: each resource's state, or nothing for
  // one that is gone.
  struct changes;
  // Records that `id` of `table` is about to change, while a shared snapshot is kept.
  template <class Table>
  void touch(const Table &records, handle id, resource_kind kind);
  void touched_away(handle id, resource_kind kind);
  void copy_state(handle id, resource_kind kind, changes &out) const;
  bool copy_any_state(handle id, changes &out) const;
  // Whether the scene and the kept shared snapshot are the only holders of `t`'s
  // samples, and nobody reads that snapshot: then they may be written in place.
  bool shared_only_with_kept(const texture_record &t) const;
  // Drops the kept snapshot and what was recorded; shared_mutex_ held.
  void release_kept() const;

  const scene_limits limits_;
  mutable std::mutex mutex_;
  handle last_handle_ = 0;
  table<view_state> views_;
  table<sprite_record> sprites_;
  table<material_state> materials_;
  table<texture_record> textures_;
  std::size_t placements_ = 0;
  std::uint64_t texture_bytes_ = 0;
  diag_state diag_;
  // Taken before mutex_, never while holding it: serialises diagnostic changes with
  // their observer.
  std::mutex diag_mutex_;
  diag_observer diag_observer_;

  // The shared snapshot kept between calls, and what changed since. Written under both
  // locks (shared_mutex_ first), read under either.
  mutable std::mutex shared_mutex_;  // serialises shared_snapshot() callers
  mutable std::shared_ptr<const scene_snapshot> kept_;
  mutable bool recording_ = false;  // while kept_ is kept or being built
  mutable bool building_ = false;   // between the first copy and the next kept_
  mutable std::unordered_map<handle, resource_kind> changed_;
  mutable handle scan_next_ = 0, scan_last_ = 0;  // handles to copy for a whole new one
  mutable std::uint64_t generation_ = 0;
};

}  // namespace zentile::emulator
