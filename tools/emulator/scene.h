// The emulator's scene: every view, sprite, material and texture the clients created,
// shared by all connections. Each operation is atomic and answers a status of the public
// header, or a value.
//
// Locking: resources live in 32 shards by handle, each with its mutex. A call on one
// resource, or on two that it names (a sprite and its material, a view and a sprite),
// holds those shards' mutexes, in shard order, so calls on different resources run side
// by side; the counts that limits check are atomic. A call that reaches resources it
// does not name (destroying a view or a sprite, reading a sprite's material or a slot's
// texture, which may lapse), changes the total of all textures, or copies the scene
// holds every shard: then no other call runs, which keeps references, limits and
// snapshots consistent.
//
// The scene knows nothing of the wire format: scene_engine decodes requests into these
// calls. Platform-neutral C++ only, so the Windows server builds the same scene.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byte_block.h"
#include "scene_state.h"
#include "shared_snapshot.h"

namespace zentile::emulator {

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
  // holding up the scene's other callers: see shared_snapshot.h for how it is built and
  // what it guarantees. Readers wait for each other.
  std::shared_ptr<const scene_snapshot> shared_snapshot() const;
  // Lets go of the snapshot kept between shared_snapshot() calls and stops recording
  // changes; the next call copies everything again, in the same steps.
  void release_shared_snapshot() const;
  // Entries in the record of changes kept for shared snapshots (for tests of its bound).
  std::size_t recorded_changes() const;

 private:
  // One kind of resource, by handle. A resource changes only through edit(), insert()
  // and erase(), each of which records the change for the shared snapshots before it is
  // made: a change that the live view misses cannot be written.
  template <class Record, resource_kind Kind>
  class table {
   public:
    explicit table(shared_snapshots &record) : record_(record) {}
    const Record *find(handle id) const {
      const auto it = records_.find(id);
      return it == records_.end() ? nullptr : &it->second;
    }
    bool contains(handle id) const { return records_.contains(id); }
    std::size_t size() const { return records_.size(); }
    auto begin() const { return records_.cbegin(); }
    auto end() const { return records_.cend(); }
    // The resource, to change; null when there is none.
    Record *edit(handle id) {
      const auto it = records_.find(id);
      if (it == records_.end()) return nullptr;
      record_.changed(id, Kind);
      return &it->second;
    }
    // A new resource, once its create is accepted.
    Record &insert(handle id) {
      record_.created(id, Kind);
      return records_[id];
    }
    void erase(handle id) {
      record_.destroyed(id, Kind);
      records_.erase(id);
    }

   private:
    std::unordered_map<handle, Record> records_;
    shared_snapshots &record_;
  };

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

  // What shared_snapshots reads of the scene, under its lock.
  class source;
  class local_lock;

  // Enough for every client of a busy machine to find its resources in a shard of their
  // own; few enough that holding all of them stays cheap, and within what
  // ThreadSanitizer follows in one thread (64 locks, the caller's own included).
  static constexpr std::size_t shard_count = 32;
  struct shard {
    explicit shard(shared_snapshots &record)
        : views(record), sprites(record), materials(record), textures(record) {}
    std::mutex mutex;
    table<view_state, resource_kind::view> views;
    table<sprite_record, resource_kind::sprite> sprites;
    table<material_state, resource_kind::material> materials;
    table<texture_record, resource_kind::texture> textures;
  };
  static std::size_t shard_index(handle id) { return id % shard_count; }
  shard &shard_of(handle id) { return *shards_[shard_index(id)]; }
  const shard &shard_of(handle id) const { return *shards_[shard_index(id)]; }

  // A reference to a destroyed material or texture reads as none: handles are never
  // reused, so a stale one cannot name another resource. Under the lock alone.
  handle live_material(handle id) const;
  handle live_texture(handle id) const;
  void erase_view(handle view);
  void erase_sprite(handle sprite);
  // Whether `t`'s samples may be written in place: nobody else holds them, or only the
  // kept shared snapshot, which nobody reads.
  bool writable_in_place(const texture_record &t) const;

  // Locks every shard, in index order (see the top of this file).
  class every_shard {
   public:
    explicit every_shard(const std::vector<std::unique_ptr<shard>> &shards) : shards_(shards) {}
    void lock();
    void unlock();

   private:
    const std::vector<std::unique_ptr<shard>> &shards_;
  };

  const scene_limits limits_;
  // Declared before the shards, which record into it.
  mutable shared_snapshots snapshots_;
  std::vector<std::unique_ptr<shard>> shards_;
  mutable every_shard structure_{shards_};
  // Counted by calls in different shards at once; exact under the lock alone.
  std::atomic<handle> last_handle_{0};
  std::atomic<std::size_t> resources_{0};   // live resources of all kinds
  std::atomic<std::size_t> placements_{0};  // sprites in views
  std::uint64_t texture_bytes_ = 0;         // changed under the lock alone
  diag_state diag_;
  // Taken before any shard, never while holding one: serialises diagnostic changes
  // with their observer.
  std::mutex diag_mutex_;
  diag_observer diag_observer_;
};

}  // namespace zentile::emulator
