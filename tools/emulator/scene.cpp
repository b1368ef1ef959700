/*
 * Keeps the scene in memory as views, sprites, materials and textures, looked up by handle and
 * spread over shards that each have a mutex. A call that works on the one or two handles it names
 * locks just their shards, through local_lock; one that follows stored references elsewhere or
 * changes the total of texture bytes locks the whole scene through structure_. Under the lock,
 * with_record() and with_slot() run the real work on the record or answer an error status. Limits
 * are kept by counters that are raised before the change and lowered again if it fails. Snapshots
 * share texture samples with the scene instead of copying them, so a texture write first finds out
 * whether it may overwrite in place.
 */
#include "scene.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zentile.h"

namespace zentile::emulator {

namespace {

// Tells with_record() and with_slot() whether a callback already answers a result, so that it is
// not wrapped twice: a callback returning bool gives result<bool>, and a nested with_record()
// giving result<bool> passes through unchanged.
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<result<T>> : std::true_type {};

// The returned std::unexpected converts to a result of whatever value type the caller has, so one
// helper serves them all.
template <class T>
std::unexpected<status> fail(T code) {
  return std::unexpected(static_cast<status>(code));
}

// Runs `fn` on `record` and answers its value, or 0x20001 when there is none: of the
// wrong kind, never issued or destroyed. A setter passes what its table's edit() gave.
template <class Record, class Fn>
auto with_record(Record *record, Fn &&fn) {
  using value = std::invoke_result_t<Fn &, Record &>;
  using answer = std::conditional_t<is_result<value>::value, value, result<value>>;
  if (record == nullptr) return answer(fail(ZENTILE_ERR_UNKNOWN_RESOURCE));
  if constexpr (std::is_void_v<value>) {
    fn(*record);
    // A callback without a value cannot fail: reaching this line is the success.
    return answer();
  } else {
    return answer(fn(*record));
  }
}

// As with_record, for slot `index` of a material; 0x70002 for an index it lacks.
template <class Material, class Fn>
auto with_slot(Material *material, std::int32_t index, Fn &&fn) {
  // The record is checked before the index, so an unknown material with a bad index answers
  // 0x20001, not 0x70002. The auto parameter accepts both the const record of a getter and the
  // mutable one of a setter.
  return with_record(material, [&](auto &m) {
    using value = std::invoke_result_t<Fn &, decltype(m.slots[0]) &>;
    using answer = std::conditional_t<is_result<value>::value, value, result<value>>;
    if (index < 0 || static_cast<std::size_t>(index) >= slot_count)
      return answer(fail(ZENTILE_ERR_INVALID_TEXTURE_INDEX));
    if constexpr (std::is_void_v<value>) {
      fn(m.slots[static_cast<std::size_t>(index)]);
      return answer();
    } else {
      return answer(fn(m.slots[static_cast<std::size_t>(index)]));
    }
  });
}

// `id` must be in the list: erasing end() is undefined. Callers either test for it first or rely
// on a view's sprites and a sprite's views mirroring each other. The remaining handles keep their
// order.
void erase_handle(std::vector<handle> &handles, handle id) {
  handles.erase(std::find(handles.begin(), handles.end(), id));
}

// Stands in for the null pointer of a texture without samples, so that readers of a snapshot can
// dereference `samples` without a test. One object is shared by them all.
const samples_ptr &no_samples() {
  static const samples_ptr empty = std::make_shared<const sample_bytes>();
  return empty;
}

// A texture keeps a request's block only while the block is not much larger than its
// samples (a quarter more, and the request's envelope), so that the texture limits
// bound the memory textures hold. Fewer samples are copied: that costs little, and many
// small textures would each hold an envelope's allowance more than their samples.
bool worth_keeping(const byte_block &block, std::span<const std::uint8_t> data) {
  constexpr std::size_t min_samples = 64 * 1024;
  constexpr std::size_t envelope_allowance = 4096;
  // For the smallest kept size, 65536 bytes, the block may have 65536 / 4 + 4096 = 20480 bytes to
  // spare; with more than that the samples are copied and the block is left to the caller.
  return data.size() >= min_samples && block.holds(data) &&
         block.capacity() - data.size() <= data.size() / 4 + envelope_allowance;
}

}  // namespace

// Answers null when memory runs out, for the bytes or for the object that owns them, so that
// callers can turn it into a status instead of letting an exception through.
std::shared_ptr<sample_bytes> sample_bytes::copy_of(std::span<const std::uint8_t> bytes) {
  // An empty input still asks for one byte, so a request for zero bytes never reaches allocate().
  byte_block block = byte_block::allocate(std::max<std::size_t>(bytes.size(), 1));
  if (!block) return nullptr;
  // memcpy() must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
  const std::span<const std::uint8_t> copied(block.data(), bytes.size());
  try {
    return std::make_shared<sample_bytes>(std::move(block), copied);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

scene::scene(scene_limits limits) : limits_(limits) {
  shards_.reserve(shard_count);
  for (std::size_t i = 0; i < shard_count; ++i)
    shards_.push_back(std::make_unique<shard>(snapshots_));
}

// The shards of up to two handles, taken in index order: what a call on one resource,
// or on two it names, holds.
class scene::local_lock {
 public:
  // Index order is what prevents a deadlock between two calls that name the same pair the other
  // way round: handles in shards 5 and 2 lock 2, then 5, whichever comes first. When both fall
  // into one shard it is locked once, since a std::mutex cannot be taken twice by one thread. A
  // `b` of 0 means there is no second handle.
  local_lock(const scene &s, handle a, handle b = 0) {
    std::size_t first = s.shard_index(a);
    std::size_t second = b != 0 ? s.shard_index(b) : first;
    if (second < first) std::swap(first, second);
    first_ = std::unique_lock(s.shards_[first]->mutex);
    if (second != first) second_ = std::unique_lock(s.shards_[second]->mutex);
  }

 private:
  std::unique_lock<std::mutex> first_, second_;
};

// Takes the shards in the same ascending order as local_lock, so a call on the whole scene and a
// call on two handles cannot wait for each other.
void scene::every_shard::lock() {
  for (const auto &in : shards_) in->mutex.lock();
}

void scene::every_shard::unlock() {
  for (auto in = shards_.rbegin(); in != shards_.rend(); ++in) (*in)->mutex.unlock();
}

// The shard of `id` must be locked by the caller. Destroying a material leaves its handle in the
// sprites that used it; this turns such a leftover into 0, "none", when it is read.
handle scene::live_material(handle id) const {
  return shard_of(id).materials.contains(id) ? id : 0;
}

handle scene::live_texture(handle id) const { return shard_of(id).textures.contains(id) ? id : 0; }

// Takes a place, issues a handle and inserts the record, in that order. The handle has to exist
// before the lock, because it decides which shard to lock.
result<handle> scene::create(resource_kind kind) {
  switch (kind) {
    case resource_kind::view:
    case resource_kind::sprite:
    case resource_kind::material:
    case resource_kind::texture: break;
    default: return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);  // nothing made, nothing recorded
  }
  // A place under the limit first, then the handle: only an issued handle uses up its
  // number.
  if (resources_.fetch_add(1) >= limits_.resources) {
    // With a limit of 10 and 10 resources, fetch_add() answers 10 and leaves 11, so the extra
    // place is given back. Testing first and adding later would let two calls share the last
    // place.
    resources_.fetch_sub(1);
    return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  }
  // fetch_add() answers the number before the addition: after handle 7 it answers 7, and the new
  // handle is 8.
  const handle id = last_handle_.fetch_add(1) + 1;
  shard &in = shard_of(id);
  std::lock_guard lock(in.mutex);
  try {
    switch (kind) {
      // The record repeats its handle because snapshot() copies views, sprites and materials
      // without their keys and then sorts them by id.
      case resource_kind::view: in.views.insert(id).id = id; break;
      case resource_kind::sprite: in.sprites.insert(id).state.id = id; break;
      case resource_kind::material: in.materials.insert(id).id = id; break;
      case resource_kind::texture: in.textures.insert(id).id = id; break;
    }
  } catch (...) {
    // The insertion threw, so the place is free again; the handle's number stays used.
    resources_.fetch_sub(1);
    throw;
  }
  return id;
}

// The kind must fit the handle: a sprite's handle with kind view is not found among the views and
// answers ZENTILE_ERR_UNKNOWN_RESOURCE, as destroying a resource twice does. Nothing is counted
// down in those cases.
outcome scene::destroy(resource_kind kind, handle id) {
  if (kind == resource_kind::material) {
    // Sprites' references lapse with it, read through live_material.
    local_lock lock(*this, id);
    if (!shard_of(id).materials.contains(id)) return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
    shard_of(id).materials.erase(id);
    resources_.fetch_sub(1);
    return {};
  }
  // The rest reach into other shards (a view's sprites, a sprite's views) or change the
  // total of all textures.
  std::lock_guard whole(structure_);
  switch (kind) {
    case resource_kind::view:
      if (!shard_of(id).views.contains(id)) break;
      erase_view(id);
      resources_.fetch_sub(1);
      return {};
    case resource_kind::sprite:
      if (!shard_of(id).sprites.contains(id)) break;
      erase_sprite(id);
      resources_.fetch_sub(1);
      return {};
    case resource_kind::texture:
      if (const texture_record *t = shard_of(id).textures.find(id)) {
        // Read before the erase, which ends the record `t` points to. Snapshots that share the
        // samples keep them alive, but they no longer count against the total.
        texture_bytes_ -= t->bytes();
        shard_of(id).textures.erase(id);  // material slots holding it now read as empty
        resources_.fetch_sub(1);
        return {};
      }
      break;
    default: break;
  }
  return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
}

// Needs the whole scene locked and a view that exists, since find() is dereferenced untested. Each
// sprite in it forgets the view first, so no sprite is left naming a view that is gone.
void scene::erase_view(handle view) {
  const view_state &v = *shard_of(view).views.find(view);
  // The loop changes the sprites' lists, never v.sprites, so the iteration stays valid.
  for (const handle sprite : v.sprites)
    erase_handle(shard_of(sprite).sprites.edit(sprite)->views, view);
  // One placement is one sprite in one view: a view with three sprites gives back three. It must
  // come before the erase, which ends `v`.
  placements_ -= v.sprites.size();
  shard_of(view).views.erase(view);
}

// The mirror image of erase_view(), with the same preconditions: the views drop the sprite, its
// placements are given back, then the record goes.
void scene::erase_sprite(handle sprite) {
  const sprite_record &s = *shard_of(sprite).sprites.find(sprite);
  for (const handle view : s.views) erase_handle(shard_of(view).views.edit(view)->sprites, sprite);
  placements_ -= s.views.size();
  shard_of(sprite).sprites.erase(sprite);
}

// Views.

outcome scene::set_view_enabled(handle view, bool enabled) {
  // The lock comes before the lookup and lasts until the answer is made, because the record
  // pointer is valid only under it. Getters answer copies for the same reason. The other calls on
  // a single resource follow this pattern.
  local_lock lock(*this, view);
  return with_record(shard_of(view).views.edit(view), [&](view_state &v) { v.enabled = enabled; });
}

result<bool> scene::view_enabled(handle view) const {
  local_lock lock(*this, view);
  return with_record(shard_of(view).views.find(view),
                     [](const view_state &v) { return v.enabled; });
}

outcome scene::set_view_position(handle view, vec2 position) {
  local_lock lock(*this, view);
  return with_record(shard_of(view).views.edit(view),
                     [&](view_state &v) { v.position = position; });
}

result<vec2> scene::view_position(handle view) const {
  local_lock lock(*this, view);
  return with_record(shard_of(view).views.find(view),
                     [](const view_state &v) { return v.position; });
}

outcome scene::set_view_size(handle view, size2 size) {
  local_lock lock(*this, view);
  // The size is stored as given, zero and negative values included.
  return with_record(shard_of(view).views.edit(view), [&](view_state &v) { v.size = size; });
}

result<size2> scene::view_size(handle view) const {
  local_lock lock(*this, view);
  return with_record(shard_of(view).views.find(view), [](const view_state &v) { return v.size; });
}

// Sprites in views. Adding a sprite that the view holds already, and removing one it
// does not hold, change nothing and succeed.

outcome scene::add_sprite(handle view, handle sprite) {
  local_lock lock(*this, view, sprite);
  // Membership is recorded twice, in the view's list and in the sprite's, and the two must always
  // agree. The test for a sprite already there comes before the limit, so repeating a call
  // succeeds even when no placement is left.
  return with_record(shard_of(view).views.edit(view), [&](view_state &v) {
    return with_record(shard_of(sprite).sprites.edit(sprite), [&](sprite_record &s) -> outcome {
      if (std::ranges::find(s.views, view) != s.views.end()) return {};
      // Other views' placements change at the same time: a place is taken, then used.
      if (placements_.fetch_add(1) >= limits_.placements) {
        placements_.fetch_sub(1);
        return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      }
      try {
        // New sprites go to the end, so a view's list keeps the order in which they were added.
        v.sprites.push_back(sprite);
        try {
          s.views.push_back(view);
        } catch (...) {
          v.sprites.pop_back();  // both lists change or neither
          throw;
        }
      } catch (...) {
        // Neither list has changed at this point, so the place taken above is returned before the
        // exception goes on.
        placements_.fetch_sub(1);
        throw;
      }
      return {};
    });
  });
}

outcome scene::remove_sprite(handle view, handle sprite) {
  local_lock lock(*this, view, sprite);
  return with_record(shard_of(view).views.edit(view), [&](view_state &v) {
    return with_record(shard_of(sprite).sprites.edit(sprite), [&](sprite_record &s) {
      // This test is what allows both erase_handle() calls below, which need the handle to be
      // present; as the lists mirror each other, one search covers both.
      if (std::ranges::find(s.views, view) == s.views.end()) return;
      erase_handle(s.views, view);
      erase_handle(v.sprites, sprite);
      --placements_;
    });
  });
}

result<bool> scene::contains_sprite(handle view, handle sprite) const {
  local_lock lock(*this, view, sprite);
  return with_record(shard_of(view).views.find(view), [&](const view_state &) {
    // A sprite is in few views and a view may hold many sprites: search the sprite's.
    return with_record(shard_of(sprite).sprites.find(sprite), [&](const sprite_record &s) {
      return std::ranges::find(s.views, view) != s.views.end();
    });
  });
}

result<std::int32_t> scene::sprite_count(handle view) const {
  local_lock lock(*this, view);
  // The placement limit keeps every count within int32.
  return with_record(shard_of(view).views.find(view), [](const view_state &v) {
    return static_cast<std::int32_t>(v.sprites.size());
  });
}

// Sprites.

outcome scene::set_sprite_enabled(handle sprite, bool enabled) {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.edit(sprite),
                     [&](sprite_record &s) { s.state.enabled = enabled; });
}

result<bool> scene::sprite_enabled(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.enabled; });
}

outcome scene::set_sprite_position(handle sprite, vec2 position) {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.edit(sprite),
                     [&](sprite_record &s) { s.state.position = position; });
}

result<vec2> scene::sprite_position(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.position; });
}

outcome scene::set_sprite_size(handle sprite, size2 size) {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.edit(sprite),
                     [&](sprite_record &s) { s.state.size = size; });
}

result<size2> scene::sprite_size(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.size; });
}

outcome scene::set_sprite_rotation(handle sprite, float theta, vec2 pivot) {
  local_lock lock(*this, sprite);
  // Angle and pivot change under one lock, so a snapshot never pairs a new angle with an old
  // pivot. Two separate getter calls may still see different settings.
  return with_record(shard_of(sprite).sprites.edit(sprite), [&](sprite_record &s) {
    s.state.theta = theta;
    s.state.pivot = pivot;
  });
}

result<float> scene::sprite_theta(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.theta; });
}

result<vec2> scene::sprite_pivot(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.pivot; });
}

outcome scene::set_sprite_material(handle sprite, handle material) {
  local_lock lock(*this, sprite, material);
  return with_record(shard_of(sprite).sprites.edit(sprite), [&](sprite_record &s) -> outcome {
    if (!shard_of(material).materials.contains(material)) return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
    // Only the handle is stored and the material does not know its sprites, which is why
    // destroying one need not look for them.
    s.state.material = material;
    return {};
  });
}

result<handle> scene::sprite_material(handle sprite) const {
  // Which material it is becomes known only after the sprite is read, too late to lock the two
  // shards in index order; so all are locked from the start.
  std::lock_guard whole(structure_);  // the material may be in any shard
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [&](const sprite_record &s) { return live_material(s.state.material); });
}

outcome scene::remove_sprite_material(handle sprite) {
  // Succeeds as well when the sprite has no material.
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.edit(sprite),
                     [](sprite_record &s) { s.state.material = 0; });
}

outcome scene::set_sprite_depth(handle sprite, float depth) {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.edit(sprite),
                     [&](sprite_record &s) { s.state.depth = depth; });
}

result<float> scene::sprite_depth(handle sprite) const {
  local_lock lock(*this, sprite);
  return with_record(shard_of(sprite).sprites.find(sprite),
                     [](const sprite_record &s) { return s.state.depth; });
}

// Material slots. A slot keeps its UV array and wrapping mode when its texture changes.

outcome scene::add_material_texture(handle material, std::int32_t index, handle texture) {
  local_lock lock(*this, material, texture);
  // Both handles are checked before the index.
  if (shard_of(material).materials.contains(material) &&
      !shard_of(texture).textures.contains(texture))
    return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
  // The test above lets an unknown material through; with_slot() refuses it here with the same
  // status, before it looks at the index.
  return with_slot(shard_of(material).materials.edit(material), index,
                   [&](slot_state &slot) { slot.texture = texture; });
}

outcome scene::remove_material_texture(handle material, std::int32_t index) {
  local_lock lock(*this, material);
  return with_slot(shard_of(material).materials.edit(material), index,
                   [](slot_state &slot) { slot.texture = 0; });
}

result<handle> scene::material_texture(handle material, std::int32_t index) const {
  std::lock_guard whole(structure_);  // the texture may be in any shard
  return with_slot(shard_of(material).materials.find(material), index,
                   [&](const slot_state &slot) { return live_texture(slot.texture); });
}

outcome scene::set_material_uv(handle material, std::int32_t index, std::span<const float> uv) {
  local_lock lock(*this, material);
  return with_slot(shard_of(material).materials.edit(material), index,
                   [&](slot_state &slot) -> outcome {
                     // Too few and too many values have statuses of their own. Both are tested
                     // before the copy, so a refused call leaves the old array whole.
                     if (uv.size() < uv_length) return fail(ZENTILE_ERR_UV_TOO_SHORT);
                     if (uv.size() > uv_length) return fail(ZENTILE_ERR_INVALID_REQUEST);
                     std::ranges::copy(uv, slot.uv.begin());
                     return {};
                   });
}

result<uv_array> scene::material_uv(handle material, std::int32_t index) const {
  local_lock lock(*this, material);
  return with_slot(shard_of(material).materials.find(material), index,
                   [](const slot_state &slot) { return slot.uv; });
}

outcome scene::set_material_wrapping_mode(handle material, std::int32_t index, std::int32_t mode) {
  local_lock lock(*this, material);
  return with_slot(shard_of(material).materials.edit(material), index,
                   [&](slot_state &slot) -> outcome {
                     // Valid modes run from 0 to wrapping_mode_count - 1; a refused one leaves the
                     // slot as it was.
                     if (mode < 0 || mode >= wrapping_mode_count)
                       return fail(ZENTILE_ERR_INVALID_REQUEST);
                     slot.wrapping_mode = mode;
                     return {};
                   });
}

result<std::int32_t> scene::material_wrapping_mode(handle material, std::int32_t index) const {
  local_lock lock(*this, material);
  return with_slot(shard_of(material).materials.find(material), index,
                   [](const slot_state &slot) { return slot.wrapping_mode; });
}

// Textures.

bool scene::writable_in_place(const texture_record &t) const {
  // The texture's shard must be locked, or a new snapshot could add a reference after the count
  // was read. A count of one is the texture's own reference; for other counts snapshots_ decides.
  // A texture without samples has a count of 0, so callers make sure there are bytes before they
  // write.
  return t.samples.use_count() == 1 ||
         snapshots_.only_kept_shares(t.id, t.samples.get(), t.samples.use_count());
}

// Checks the whole request first, then stores it in one of three ways: by taking over the
// request's block, by overwriting samples of equal length, or by a new copy. Each failure leaves
// the samples, the size and the total as they were. `block` may be null, and then the first way is
// out.
outcome scene::set_texture_data(handle texture, size2 size, std::span<const std::uint8_t> data,
                                byte_block *block) {
  std::lock_guard whole(structure_);  // the total of all textures changes
  return with_record(shard_of(texture).textures.edit(texture), [&](texture_record &t) -> outcome {
    if (size.width < 0 || size.height < 0) return fail(ZENTILE_ERR_TEXTURE_LENGTH);
    // Both factors are below 2^31: the product fits.
    const std::uint64_t count =
        static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    // A size with no area and no data passes both tests and empties the texture, while 4 x 3
    // without data is refused here and with 11 bytes on the next line.
    if (data.empty() && count != 0) return fail(ZENTILE_ERR_DATA_NOT_SUPPLIED);
    if (data.size() != count) return fail(ZENTILE_ERR_TEXTURE_LENGTH);
    // The texture's present bytes are replaced, so they do not count against the new ones: with a
    // total limit of 100 and 90 in use, 30 of them here, `others` is 60 and up to 40 bytes fit.
    // Subtracting from the limit instead of adding to `count` avoids an overflow.
    const std::uint64_t others = texture_bytes_ - t.bytes();
    if (count > limits_.texture_bytes || count > limits_.total_texture_bytes - others)
      return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
    // Only the lock hands out new references, so a count of one means no snapshot holds
    // the old samples; the fence orders what we do with them after a released
    // snapshot's reads.
    const bool sole_owner = t.samples.use_count() == 1;
    // Weaker than sole_owner: it can hold while other references exist. That is enough to
    // overwrite bytes, but not to move the old block out of an object that others still refer to.
    const bool writable = writable_in_place(t);
    if (writable) std::atomic_thread_fence(std::memory_order_acquire);
    if (block != nullptr && worth_keeping(*block, data)) {
      // The texture keeps the request's block: the samples stay where they were read.
      std::shared_ptr<sample_bytes> kept;
      try {
        // make_shared() allocates before it runs the constructor that takes the block, so when the
        // allocation fails nothing has been moved yet.
        kept = std::make_shared<sample_bytes>(std::move(*block), data);
      } catch (const std::bad_alloc &) {
        return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);  // the block stays the caller's
      }
      *block = sole_owner ? std::move(t.samples->block_) : byte_block();
      // The caller's `block` has just received the old samples' memory, or nothing if they are
      // shared. Only now may the old object be let go, since its block was read from it.
      t.samples = std::move(kept);
    } else if (count != 0 && t.bytes() == count && writable) {
      // Bytes of the same size are overwritten where they are, as a texture updated
      // again and again is: memory that is already mapped takes the copy several times
      // faster than new pages do.
      std::memcpy(t.samples->data_, data.data(), count);
    } else {
      // Stays null for a count of 0; snapshots then show no_samples() in its place.
      std::shared_ptr<sample_bytes> samples;
      if (count != 0 && !(samples = sample_bytes::copy_of(data)))
        return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      t.samples = std::move(samples);
    }
    // Size and total change last, when nothing can fail any more, so they always describe the
    // samples stored.
    t.size = size;
    texture_bytes_ = others + count;
    return {};
  });
}

outcome scene::set_texture_data_partial(handle texture, std::span<const std::uint8_t> data,
                                        std::uint32_t length, std::uint32_t offset) {
  // The shard alone is enough, because a partial write never changes a texture's length and so not
  // the total either.
  local_lock lock(*this, texture);
  return with_record(shard_of(texture).textures.edit(texture), [&](texture_record &t) -> outcome {
    // In 64 bits, offset + length cannot wrap.
    if (data.size() != length || std::uint64_t{offset} + length > t.bytes())
      return fail(ZENTILE_ERR_TEXTURE_BOUNDS);
    // A texture of 100 bytes takes offset 90 with length 10, but not 11. An empty write ends here,
    // before `samples` is used, which is null in a texture without bytes.
    if (length == 0) return {};
    // Only the lock hands out new references, so a count of one means no snapshot
    // holds these bytes; the fence orders our writes after a released snapshot's reads.
    if (writable_in_place(t)) {
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      // All the samples are copied though only some change: a snapshot keeps the old object, and
      // the texture goes on with its own. If memory runs out the old samples stay in place.
      auto copy = sample_bytes::copy_of(*t.samples);
      if (!copy) return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      t.samples = std::move(copy);
    }
    std::memcpy(t.samples->data_ + offset, data.data(), length);
    return {};
  });
}

result<size2> scene::texture_size(handle texture) const {
  local_lock lock(*this, texture);
  return with_record(shard_of(texture).textures.find(texture),
                     [](const texture_record &t) { return t.size; });
}

result<std::uint32_t> scene::texture_data_size(handle texture) const {
  local_lock lock(*this, texture);
  // A texture holds less than one request, which stays below 2 GiB.
  return with_record(shard_of(texture).textures.find(texture),
                     [](const texture_record &t) { return static_cast<std::uint32_t>(t.bytes()); });
}

// Diagnostics.

outcome scene::diag_set_server_enabled(bool enabled, std::string_view path) {
  if (path.size() > max_diag_path_bytes) return fail(ZENTILE_ERR_INVALID_REQUEST);
  diag_state next{enabled, std::string(path)};  // allocated before the locks
  // Held from the observer's call to the assignment, so the observer hears switches in the order
  // they take effect. It is always taken before the shards. The observer must not call
  // diag_set_server_enabled() or set_diag_observer(), which would wait for this same mutex.
  std::lock_guard switching(diag_mutex_);
  if (diag_observer_)
    if (const outcome heard = diag_observer_(next); !heard) return heard;
  // Reached only when the observer agreed; its error goes to the caller and leaves the old state.
  // The shards are locked only now, so the observer runs without holding up other calls.
  std::lock_guard whole(structure_);
  diag_ = std::move(next);
  return {};
}

void scene::set_diag_observer(diag_observer observer) {
  // Waits for a switch in progress, so the previous observer is no longer running when this
  // returns. An empty observer turns the calls off.
  std::lock_guard switching(diag_mutex_);
  diag_observer_ = std::move(observer);
}

result<diag_state> scene::diag_server() const {
  // Changed with every shard held: any one will do.
  std::lock_guard lock(shards_[0]->mutex);
  return diag_;
}

// Everything is copied under one lock, so the parts fit together: no change falls between copying
// the views and copying the textures. Samples are shared, not copied, which keeps the locked time
// short.
scene_snapshot scene::snapshot() const {
  scene_snapshot copy;
  {
    std::lock_guard whole(structure_);
    for (const auto &in : shards_) {
      for (const auto &[id, v] : in->views) copy.views.push_back(v);
      for (const auto &[id, s] : in->sprites) {
        copy.sprites.push_back(s.state);
        // A destroyed material reads as 0, so the copy never names one that is missing from it.
        // The slots' textures below are treated alike.
        copy.sprites.back().material = live_material(s.state.material);
      }
      for (const auto &[id, m] : in->materials) {
        copy.materials.push_back(m);
        for (slot_state &slot : copy.materials.back().slots)
          slot.texture = live_texture(slot.texture);
      }
      for (const auto &[id, t] : in->textures) {
        texture_state &state = copy.textures.emplace_back();
        state.id = id;
        state.size = t.size;
        // This extra reference raises the count that writable_in_place() looks at, which is how
        // later texture writes learn that the bytes are in use.
        state.samples = t.samples ? t.samples : no_samples();
      }
    }
    copy.diagnostics = diag_;
    copy.texture_bytes = texture_bytes_;
  }
  // Sorting runs after the lock is released.
  const auto by_id = [](const auto &a, const auto &b) { return a.id < b.id; };
  // The copies come shard by shard, which is not the order of the handles.
  std::ranges::sort(copy.views, by_id);
  std::ranges::sort(copy.sprites, by_id);
  std::ranges::sort(copy.materials, by_id);
  std::ranges::sort(copy.textures, by_id);
  return copy;
}

// Shared snapshots.

class scene::source final : public scene_access {
 public:
  // Gives snapshots_ a way to read the scene. Apart from hold(), the methods take no lock
  // themselves.
  explicit source(const scene &s) : s_(s) {}

  // `step` runs with every shard locked and may use the reading methods below. It must not call
  // the scene's public methods that lock, as they would wait for a mutex this thread already
  // holds.
  void hold(const std::function<void()> &step) const override {
    std::lock_guard whole(s_.structure_);
    step();
  }
  handle last_handle() const override { return s_.last_handle_.load(); }
  diag_state diagnostics() const override { return s_.diag_; }
  std::uint64_t texture_bytes() const override { return s_.texture_bytes_; }

  // Adds one entry for the handle in any case: its state, or nullopt when there is no such
  // resource now. References are copied as stored, without the live_material() and live_texture()
  // tests of snapshot().
  void copy(handle id, resource_kind kind, state_copies &out) const override {
    switch (kind) {
      case resource_kind::view: append(out.views, id, s_.shard_of(id).views.find(id)); break;
      case resource_kind::sprite: {
        const sprite_record *sprite = s_.shard_of(id).sprites.find(id);
        append(out.sprites, id, sprite != nullptr ? &sprite->state : nullptr);
        break;
      }
      case resource_kind::material:
        append(out.materials, id, s_.shard_of(id).materials.find(id));
        break;
      case resource_kind::texture: {
        const texture_record *t = s_.shard_of(id).textures.find(id);
        const texture_state state =
            t != nullptr ? texture_state{id, t->size, t->samples ? t->samples : no_samples()}
                         : texture_state{};
        // The pointer to a local is fine here, because append() copies the state before it
        // returns.
        append(out.textures, id, t != nullptr ? &state : nullptr);
        break;
      }
    }
  }

  // For a handle whose kind is not known. A handle is issued for one kind only, so the first table
  // that has it settles the matter; when none has it, `out` is untouched.
  bool copy_any(handle id, state_copies &out) const override {
    for (const resource_kind kind : {resource_kind::view, resource_kind::sprite,
                                     resource_kind::material, resource_kind::texture}) {
      const bool found = kind == resource_kind::view       ? s_.shard_of(id).views.contains(id)
                         : kind == resource_kind::sprite   ? s_.shard_of(id).sprites.contains(id)
                         : kind == resource_kind::material ? s_.shard_of(id).materials.contains(id)
                                                           : s_.shard_of(id).textures.contains(id);
      if (found) {
        copy(id, kind, out);
        return true;
      }
    }
    return false;
  }

 private:
  template <class State>
  static void append(state_copies::list<State> &list, handle id, const State *state) {
    if (state != nullptr)
      list.emplace_back(id, *state);
    else
      list.emplace_back(id, std::nullopt);
  }

  const scene &s_;
};

std::shared_ptr<const scene_snapshot> scene::shared_snapshot() const {
  // The source is a temporary that ends with this call, so it must not be kept beyond it.
  return snapshots_.take(source(*this));
}

void scene::release_shared_snapshot() const { snapshots_.release(source(*this)); }

std::size_t scene::recorded_changes() const {
  // The shards all share one snapshots_, so the number is read while none of them can change.
  std::lock_guard whole(structure_);
  return snapshots_.recorded();
}

}  // namespace zentile::emulator
