#include "scene.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "zentile.h"

namespace zentile::emulator {

namespace {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<result<T>> : std::true_type {};

template <class T>
std::unexpected<status> fail(T code) {
  return std::unexpected(static_cast<status>(code));
}

// Runs `fn` on the record of `id` and answers its value, or 0x20001 when `records`
// holds no such handle: of the wrong kind, never issued or destroyed.
template <class Table, class Fn>
auto with_record(Table &records, handle id, Fn &&fn) {
  using record = std::remove_reference_t<decltype(records.begin()->second)>;
  using value = std::invoke_result_t<Fn &, record &>;
  using answer = std::conditional_t<is_result<value>::value, value, result<value>>;
  const auto it = records.find(id);
  if (it == records.end()) return answer(fail(ZENTILE_ERR_UNKNOWN_RESOURCE));
  if constexpr (std::is_void_v<value>) {
    fn(it->second);
    return answer();
  } else {
    return answer(fn(it->second));
  }
}

// As with_record, for slot `index` of a material; 0x70002 for an index it lacks.
template <class Table, class Fn>
auto with_slot(Table &materials, handle material, std::int32_t index, Fn &&fn) {
  return with_record(materials, material, [&](auto &m) {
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

void erase_handle(std::vector<handle> &handles, handle id) {
  handles.erase(std::find(handles.begin(), handles.end(), id));
}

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
  return data.size() >= min_samples && block.holds(data) &&
         block.capacity() - data.size() <= data.size() / 4 + envelope_allowance;
}

}  // namespace

std::shared_ptr<sample_bytes> sample_bytes::copy_of(std::span<const std::uint8_t> bytes) {
  byte_block block = byte_block::allocate(std::max<std::size_t>(bytes.size(), 1));
  if (!block) return nullptr;
  if (!bytes.empty()) std::memcpy(block.data(), bytes.data(), bytes.size());
  const std::span<const std::uint8_t> copied(block.data(), bytes.size());
  try {
    return std::make_shared<sample_bytes>(std::move(block), copied);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

scene::scene(scene_limits limits) : limits_(limits) {}

std::size_t scene::resource_count() const {
  return views_.size() + sprites_.size() + materials_.size() + textures_.size();
}

handle scene::live_material(handle id) const { return materials_.contains(id) ? id : 0; }

handle scene::live_texture(handle id) const { return textures_.contains(id) ? id : 0; }

result<handle> scene::create(resource_kind kind) {
  std::lock_guard lock(mutex_);
  if (resource_count() >= limits_.resources) return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  const handle id = last_handle_ + 1;
  if (recording_) changed_.try_emplace(id, kind);
  switch (kind) {
    case resource_kind::view: views_[id].id = id; break;
    case resource_kind::sprite: sprites_[id].state.id = id; break;
    case resource_kind::material: materials_[id].id = id; break;
    case resource_kind::texture: textures_[id].id = id; break;
    default: return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
  }
  last_handle_ = id;  // only an issued handle uses up its number
  return id;
}

outcome scene::destroy(resource_kind kind, handle id) {
  std::lock_guard lock(mutex_);
  switch (kind) {
    case resource_kind::view:
      if (const auto it = views_.find(id); it != views_.end()) {
        touched_away(id, kind);
        erase_view(it);
        return {};
      }
      break;
    case resource_kind::sprite:
      if (const auto it = sprites_.find(id); it != sprites_.end()) {
        for (const handle view : it->second.views) touch(views_, view, resource_kind::view);
        touched_away(id, kind);
        erase_sprite(it);
        return {};
      }
      break;
    case resource_kind::material:
      if (materials_.contains(id)) {
        touched_away(id, kind);
        materials_.erase(id);  // sprites' references lapse with it
        return {};
      }
      break;
    case resource_kind::texture:
      if (const auto it = textures_.find(id); it != textures_.end()) {
        touched_away(id, kind);
        texture_bytes_ -= it->second.bytes();
        textures_.erase(it);  // material slots holding it now read as empty
        return {};
      }
      break;
  }
  return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
}

void scene::erase_view(table<view_state>::iterator view) {
  for (const handle sprite : view->second.sprites)
    erase_handle(sprites_.at(sprite).views, view->first);
  placements_ -= view->second.sprites.size();
  views_.erase(view);
}

void scene::erase_sprite(table<sprite_record>::iterator sprite) {
  for (const handle view : sprite->second.views)
    erase_handle(views_.at(view).sprites, sprite->first);
  placements_ -= sprite->second.views.size();
  sprites_.erase(sprite);
}

// Views.

outcome scene::set_view_enabled(handle view, bool enabled) {
  std::lock_guard lock(mutex_);
  touch(views_, view, resource_kind::view);
  return with_record(views_, view, [&](view_state &v) { v.enabled = enabled; });
}

result<bool> scene::view_enabled(handle view) const {
  std::lock_guard lock(mutex_);
  return with_record(views_, view, [](const view_state &v) { return v.enabled; });
}

outcome scene::set_view_position(handle view, vec2 position) {
  std::lock_guard lock(mutex_);
  touch(views_, view, resource_kind::view);
  return with_record(views_, view, [&](view_state &v) { v.position = position; });
}

result<vec2> scene::view_position(handle view) const {
  std::lock_guard lock(mutex_);
  return with_record(views_, view, [](const view_state &v) { return v.position; });
}

outcome scene::set_view_size(handle view, size2 size) {
  std::lock_guard lock(mutex_);
  touch(views_, view, resource_kind::view);
  return with_record(views_, view, [&](view_state &v) { v.size = size; });
}

result<size2> scene::view_size(handle view) const {
  std::lock_guard lock(mutex_);
  return with_record(views_, view, [](const view_state &v) { return v.size; });
}

// Sprites in views. Adding a sprite that the view holds already, and removing one it
// does not hold, change nothing and succeed.

outcome scene::add_sprite(handle view, handle sprite) {
  std::lock_guard lock(mutex_);
  touch(views_, view, resource_kind::view);
  return with_record(views_, view, [&](view_state &v) {
    return with_record(sprites_, sprite, [&](sprite_record &s) -> outcome {
      if (std::ranges::find(s.views, view) != s.views.end()) return {};
      if (placements_ >= limits_.placements) return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      v.sprites.push_back(sprite);
      try {
        s.views.push_back(view);
      } catch (...) {
        v.sprites.pop_back();  // both lists change or neither
        throw;
      }
      ++placements_;
      return {};
    });
  });
}

outcome scene::remove_sprite(handle view, handle sprite) {
  std::lock_guard lock(mutex_);
  touch(views_, view, resource_kind::view);
  return with_record(views_, view, [&](view_state &v) {
    return with_record(sprites_, sprite, [&](sprite_record &s) {
      if (std::ranges::find(s.views, view) == s.views.end()) return;
      erase_handle(s.views, view);
      erase_handle(v.sprites, sprite);
      --placements_;
    });
  });
}

result<bool> scene::contains_sprite(handle view, handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(views_, view, [&](const view_state &) {
    // A sprite is in few views and a view may hold many sprites: search the sprite's.
    return with_record(sprites_, sprite, [&](const sprite_record &s) {
      return std::ranges::find(s.views, view) != s.views.end();
    });
  });
}

result<std::int32_t> scene::sprite_count(handle view) const {
  std::lock_guard lock(mutex_);
  // The placement limit keeps every count within int32.
  return with_record(views_, view, [](const view_state &v) {
    return static_cast<std::int32_t>(v.sprites.size());
  });
}

// Sprites.

outcome scene::set_sprite_enabled(handle sprite, bool enabled) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) { s.state.enabled = enabled; });
}

result<bool> scene::sprite_enabled(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.enabled; });
}

outcome scene::set_sprite_position(handle sprite, vec2 position) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) { s.state.position = position; });
}

result<vec2> scene::sprite_position(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.position; });
}

outcome scene::set_sprite_size(handle sprite, size2 size) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) { s.state.size = size; });
}

result<size2> scene::sprite_size(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.size; });
}

outcome scene::set_sprite_rotation(handle sprite, float theta, vec2 pivot) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) {
    s.state.theta = theta;
    s.state.pivot = pivot;
  });
}

result<float> scene::sprite_theta(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.theta; });
}

result<vec2> scene::sprite_pivot(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.pivot; });
}

outcome scene::set_sprite_material(handle sprite, handle material) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) -> outcome {
    if (!materials_.contains(material)) return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
    s.state.material = material;
    return {};
  });
}

result<handle> scene::sprite_material(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite,
                     [&](const sprite_record &s) { return live_material(s.state.material); });
}

outcome scene::remove_sprite_material(handle sprite) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [](sprite_record &s) { s.state.material = 0; });
}

outcome scene::set_sprite_depth(handle sprite, float depth) {
  std::lock_guard lock(mutex_);
  touch(sprites_, sprite, resource_kind::sprite);
  return with_record(sprites_, sprite, [&](sprite_record &s) { s.state.depth = depth; });
}

result<float> scene::sprite_depth(handle sprite) const {
  std::lock_guard lock(mutex_);
  return with_record(sprites_, sprite, [](const sprite_record &s) { return s.state.depth; });
}

// Material slots. A slot keeps its UV array and wrapping mode when its texture changes.

outcome scene::add_material_texture(handle material, std::int32_t index, handle texture) {
  std::lock_guard lock(mutex_);
  touch(materials_, material, resource_kind::material);
  // Both handles are checked before the index.
  if (materials_.contains(material) && !textures_.contains(texture))
    return fail(ZENTILE_ERR_UNKNOWN_RESOURCE);
  return with_slot(materials_, material, index, [&](slot_state &slot) { slot.texture = texture; });
}

outcome scene::remove_material_texture(handle material, std::int32_t index) {
  std::lock_guard lock(mutex_);
  touch(materials_, material, resource_kind::material);
  return with_slot(materials_, material, index, [](slot_state &slot) { slot.texture = 0; });
}

result<handle> scene::material_texture(handle material, std::int32_t index) const {
  std::lock_guard lock(mutex_);
  return with_slot(materials_, material, index,
                   [&](const slot_state &slot) { return live_texture(slot.texture); });
}

outcome scene::set_material_uv(handle material, std::int32_t index, std::span<const float> uv) {
  std::lock_guard lock(mutex_);
  touch(materials_, material, resource_kind::material);
  return with_slot(materials_, material, index, [&](slot_state &slot) -> outcome {
    if (uv.size() < uv_length) return fail(ZENTILE_ERR_UV_TOO_SHORT);
    if (uv.size() > uv_length) return fail(ZENTILE_ERR_INVALID_REQUEST);
    std::ranges::copy(uv, slot.uv.begin());
    return {};
  });
}

result<uv_array> scene::material_uv(handle material, std::int32_t index) const {
  std::lock_guard lock(mutex_);
  return with_slot(materials_, material, index, [](const slot_state &slot) { return slot.uv; });
}

outcome scene::set_material_wrapping_mode(handle material, std::int32_t index, std::int32_t mode) {
  std::lock_guard lock(mutex_);
  touch(materials_, material, resource_kind::material);
  return with_slot(materials_, material, index, [&](slot_state &slot) -> outcome {
    if (mode < 0 || mode >= wrapping_mode_count) return fail(ZENTILE_ERR_INVALID_REQUEST);
    slot.wrapping_mode = mode;
    return {};
  });
}

result<std::int32_t> scene::material_wrapping_mode(handle material, std::int32_t index) const {
  std::lock_guard lock(mutex_);
  return with_slot(materials_, material, index,
                   [](const slot_state &slot) { return slot.wrapping_mode; });
}

// Textures.

outcome scene::set_texture_data(handle texture, size2 size, std::span<const std::uint8_t> data,
                                byte_block *block) {
  std::lock_guard lock(mutex_);
  touch(textures_, texture, resource_kind::texture);
  return with_record(textures_, texture, [&](texture_record &t) -> outcome {
    if (size.width < 0 || size.height < 0) return fail(ZENTILE_ERR_TEXTURE_LENGTH);
    // Both factors are below 2^31: the product fits.
    const std::uint64_t count =
        static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    if (data.empty() && count != 0) return fail(ZENTILE_ERR_DATA_NOT_SUPPLIED);
    if (data.size() != count) return fail(ZENTILE_ERR_TEXTURE_LENGTH);
    const std::uint64_t others = texture_bytes_ - t.bytes();
    if (count > limits_.texture_bytes || count > limits_.total_texture_bytes - others)
      return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
    // Only the lock hands out new references, so a count of one means no snapshot holds
    // the old samples; the fence orders what we do with them after a released
    // snapshot's reads.
    const bool sole_owner = t.samples.use_count() == 1;
    const bool writable = sole_owner || shared_only_with_kept(t);
    if (writable) std::atomic_thread_fence(std::memory_order_acquire);
    if (block != nullptr && worth_keeping(*block, data)) {
      // The texture keeps the request's block: the samples stay where they were read.
      std::shared_ptr<sample_bytes> kept;
      try {
        kept = std::make_shared<sample_bytes>(std::move(*block), data);
      } catch (const std::bad_alloc &) {
        return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);  // the block stays the caller's
      }
      *block = sole_owner ? std::move(t.samples->block_) : byte_block();
      t.samples = std::move(kept);
    } else if (count != 0 && t.bytes() == count && writable) {
      // Bytes of the same size are overwritten where they are, as a texture updated
      // again and again is: memory that is already mapped takes the copy several times
      // faster than new pages do.
      std::memcpy(t.samples->data_, data.data(), count);
    } else {
      std::shared_ptr<sample_bytes> samples;
      if (count != 0 && !(samples = sample_bytes::copy_of(data)))
        return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      t.samples = std::move(samples);
    }
    t.size = size;
    texture_bytes_ = others + count;
    return {};
  });
}

outcome scene::set_texture_data_partial(handle texture, std::span<const std::uint8_t> data,
                                        std::uint32_t length, std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  touch(textures_, texture, resource_kind::texture);
  return with_record(textures_, texture, [&](texture_record &t) -> outcome {
    // In 64 bits, offset + length cannot wrap.
    if (data.size() != length || std::uint64_t{offset} + length > t.bytes())
      return fail(ZENTILE_ERR_TEXTURE_BOUNDS);
    if (length == 0) return {};
    // Only the lock hands out new references, so a count of one means no snapshot
    // holds these bytes; the fence orders our writes after a released snapshot's reads.
    if (t.samples.use_count() == 1 || shared_only_with_kept(t)) {
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      auto copy = sample_bytes::copy_of(*t.samples);
      if (!copy) return fail(ZENTILE_ERR_CANNOT_CREATE_RESOURCE);
      t.samples = std::move(copy);
    }
    std::memcpy(t.samples->data_ + offset, data.data(), length);
    return {};
  });
}

result<size2> scene::texture_size(handle texture) const {
  std::lock_guard lock(mutex_);
  return with_record(textures_, texture, [](const texture_record &t) { return t.size; });
}

result<std::uint32_t> scene::texture_data_size(handle texture) const {
  std::lock_guard lock(mutex_);
  // A texture holds less than one request, which stays below 2 GiB.
  return with_record(textures_, texture,
                     [](const texture_record &t) { return static_cast<std::uint32_t>(t.bytes()); });
}

// Diagnostics.

outcome scene::diag_set_server_enabled(bool enabled, std::string_view path) {
  if (path.size() > max_diag_path_bytes) return fail(ZENTILE_ERR_INVALID_REQUEST);
  diag_state next{enabled, std::string(path)};  // allocated before the locks
  std::lock_guard switching(diag_mutex_);
  if (diag_observer_)
    if (const outcome heard = diag_observer_(next); !heard) return heard;
  std::lock_guard lock(mutex_);
  diag_ = std::move(next);
  return {};
}

void scene::set_diag_observer(diag_observer observer) {
  std::lock_guard switching(diag_mutex_);
  diag_observer_ = std::move(observer);
}

result<diag_state> scene::diag_server() const {
  std::lock_guard lock(mutex_);
  return diag_;
}

scene_snapshot scene::snapshot() const {
  scene_snapshot copy;
  {
    std::lock_guard lock(mutex_);
    copy.views.reserve(views_.size());
    for (const auto &[id, v] : views_) copy.views.push_back(v);
    copy.sprites.reserve(sprites_.size());
    for (const auto &[id, s] : sprites_) {
      copy.sprites.push_back(s.state);
      copy.sprites.back().material = live_material(s.state.material);
    }
    copy.materials.reserve(materials_.size());
    for (const auto &[id, m] : materials_) {
      copy.materials.push_back(m);
      for (slot_state &slot : copy.materials.back().slots)
        slot.texture = live_texture(slot.texture);
    }
    copy.textures.reserve(textures_.size());
    for (const auto &[id, t] : textures_) {
      texture_state &state = copy.textures.emplace_back();
      state.id = id;
      state.size = t.size;
      state.samples = t.samples ? t.samples : no_samples();
    }
    copy.diagnostics = diag_;
    copy.texture_bytes = texture_bytes_;
  }
  // Sorting runs after the lock is released.
  const auto by_id = [](const auto &a, const auto &b) { return a.id < b.id; };
  std::ranges::sort(copy.views, by_id);
  std::ranges::sort(copy.sprites, by_id);
  std::ranges::sort(copy.materials, by_id);
  std::ranges::sort(copy.textures, by_id);
  return copy;
}

// Shared snapshots.

struct scene::changes {
  // In the order copied. A deque: growing one never copies what it holds, under the lock.
  template <class State>
  using list = std::deque<std::pair<handle, std::optional<State>>>;
  list<view_state> views;
  list<sprite_state> sprites;
  list<material_state> materials;
  list<texture_state> textures;
  bool empty() const {
    return views.empty() && sprites.empty() && materials.empty() && textures.empty();
  }
};

namespace {

// What one hold of the lock copies: a few hundred states, or a few thousand handles
// looked up, take tens of microseconds.
constexpr std::size_t copies_per_hold = 256;
constexpr std::size_t lookups_per_hold = 1024;
// Callers that change the scene faster than it is copied would keep a reader waiting
// for ever: after this many holds past the lookups, the rest is copied in one.
constexpr int holds_before_the_rest = 64;

// `old` with `changes` applied: the last copy of each handle wins, none removes it.
template <class State>
std::vector<State> merged(const std::vector<State> &old,
                          std::deque<std::pair<handle, std::optional<State>>> &changes) {
  std::ranges::stable_sort(changes, {}, [](const auto &c) { return c.first; });
  std::vector<State> out;
  out.reserve(old.size() + changes.size());
  auto kept = old.begin();
  for (auto c = changes.begin(); c != changes.end(); ++c) {
    if (std::next(c) != changes.end() && std::next(c)->first == c->first) continue;
    for (; kept != old.end() && kept->id < c->first; ++kept) out.push_back(*kept);
    if (kept != old.end() && kept->id == c->first) ++kept;
    if (c->second) out.push_back(std::move(*c->second));
  }
  out.insert(out.end(), kept, old.end());
  return out;
}

template <class State>
bool holds(const std::vector<State> &states, handle id) {
  const auto it = std::ranges::lower_bound(states, id, {}, &State::id);
  return it != states.end() && it->id == id;
}

}  // namespace

template <class Table>
void scene::touch(const Table &records, handle id, resource_kind kind) {
  if (recording_ && records.contains(id)) changed_.try_emplace(id, kind);
}

void scene::touched_away(handle id, resource_kind kind) {
  if (!recording_) return;
  // What the kept snapshot holds, or the one being built may, must lose it; what
  // neither can hold needs no record, so that resources made and destroyed between two
  // snapshots leave none behind.
  const bool held =
      building_ || (kept_ && (kind == resource_kind::view       ? holds(kept_->views, id)
                              : kind == resource_kind::sprite   ? holds(kept_->sprites, id)
                              : kind == resource_kind::material ? holds(kept_->materials, id)
                                                                : holds(kept_->textures, id)));
  if (held)
    changed_.insert_or_assign(id, kind);
  else
    changed_.erase(id);
}

void scene::copy_state(handle id, resource_kind kind, changes &out) const {
  switch (kind) {
    case resource_kind::view:
      if (const auto it = views_.find(id); it != views_.end())
        out.views.emplace_back(id, it->second);
      else
        out.views.emplace_back(id, std::nullopt);
      break;
    case resource_kind::sprite:
      if (const auto it = sprites_.find(id); it != sprites_.end())
        out.sprites.emplace_back(id, it->second.state);
      else
        out.sprites.emplace_back(id, std::nullopt);
      break;
    case resource_kind::material:
      if (const auto it = materials_.find(id); it != materials_.end())
        out.materials.emplace_back(id, it->second);
      else
        out.materials.emplace_back(id, std::nullopt);
      break;
    case resource_kind::texture:
      if (const auto it = textures_.find(id); it != textures_.end()) {
        const texture_record &t = it->second;
        out.textures.emplace_back(id,
                                  texture_state{id, t.size, t.samples ? t.samples : no_samples()});
      } else {
        out.textures.emplace_back(id, std::nullopt);
      }
      break;
  }
}

bool scene::copy_any_state(handle id, changes &out) const {
  for (const resource_kind kind : {resource_kind::view, resource_kind::sprite,
                                   resource_kind::material, resource_kind::texture}) {
    const bool found = kind == resource_kind::view       ? views_.contains(id)
                       : kind == resource_kind::sprite   ? sprites_.contains(id)
                       : kind == resource_kind::material ? materials_.contains(id)
                                                         : textures_.contains(id);
    if (found) {
      copy_state(id, kind, out);
      return true;
    }
  }
  return false;
}

bool scene::shared_only_with_kept(const texture_record &t) const {
  if (!t.samples || building_ || !kept_ || kept_.use_count() != 1 || t.samples.use_count() != 2)
    return false;
  const auto it = std::ranges::lower_bound(kept_->textures, t.id, {}, &texture_state::id);
  return it != kept_->textures.end() && it->id == t.id && it->samples.get() == t.samples.get();
}

std::shared_ptr<const scene_snapshot> scene::shared_snapshot() const {
  std::lock_guard serial(shared_mutex_);
  try {
    changes copied;
    diag_state diagnostics;
    std::uint64_t texture_bytes = 0;
    for (int holds_past_lookups = 0;;) {
      std::lock_guard lock(mutex_);
      if (!recording_) {
        // Nothing kept: every handle issued so far is looked up, and from now on every
        // change is recorded.
        changed_.reserve(limits_.resources);  // growing it would rehash under the lock
        recording_ = true;
        scan_next_ = 1;
        scan_last_ = last_handle_;
      }
      building_ = true;
      if (scan_next_ > scan_last_) ++holds_past_lookups;
      const bool rest = holds_past_lookups > holds_before_the_rest;
      for (std::size_t n = 0; scan_next_ <= scan_last_ && (rest || n < lookups_per_hold); ++n) {
        copy_any_state(scan_next_, copied);
        ++scan_next_;
      }
      for (std::size_t n = 0; !changed_.empty() && (rest || n < copies_per_hold); ++n) {
        const auto it = changed_.begin();
        copy_state(it->first, it->second, copied);
        changed_.erase(it);
      }
      // All copied and nothing changed since: this moment is the snapshot's.
      if (scan_next_ > scan_last_ && changed_.empty()) {
        diagnostics = diag_;
        texture_bytes = texture_bytes_;
        break;
      }
    }
    // kept_ changes only under shared_mutex_, which this call holds.
    const std::shared_ptr<const scene_snapshot> old = kept_;
    std::shared_ptr<const scene_snapshot> next = old;
    if (!old || !copied.empty() || texture_bytes != old->texture_bytes ||
        diagnostics.enabled != old->diagnostics.enabled ||
        diagnostics.path != old->diagnostics.path) {
      static const scene_snapshot nothing;
      const scene_snapshot &base = old ? *old : nothing;
      auto built = std::make_shared<scene_snapshot>();
      built->views = merged(base.views, copied.views);
      built->sprites = merged(base.sprites, copied.sprites);
      built->materials = merged(base.materials, copied.materials);
      built->textures = merged(base.textures, copied.textures);
      // A reference to a destroyed material or texture reads as none.
      for (sprite_state &s : built->sprites)
        if (s.material != 0 && !holds(built->materials, s.material)) s.material = 0;
      for (material_state &m : built->materials)
        for (slot_state &slot : m.slots)
          if (slot.texture != 0 && !holds(built->textures, slot.texture)) slot.texture = 0;
      built->diagnostics = std::move(diagnostics);
      built->texture_bytes = texture_bytes;
      built->generation = ++generation_;
      next = std::move(built);
    }
    {
      std::lock_guard lock(mutex_);
      kept_ = next;
      building_ = false;
    }
    return next;  // `old` is freed here, outside the scene's lock
  } catch (...) {
    release_kept();  // what was copied is lost: start again from nothing
    throw;
  }
}

void scene::release_shared_snapshot() const {
  std::lock_guard serial(shared_mutex_);
  release_kept();
}

void scene::release_kept() const {
  std::shared_ptr<const scene_snapshot> old;
  std::unordered_map<handle, resource_kind> changed;
  {
    std::lock_guard lock(mutex_);
    old = std::move(kept_);
    kept_.reset();
    changed.swap(changed_);
    recording_ = building_ = false;
    scan_next_ = scan_last_ = 0;
  }
  // Freed outside the scene's lock.
}

}  // namespace zentile::emulator
