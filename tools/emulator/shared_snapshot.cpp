#include "shared_snapshot.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace zentile::emulator {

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
std::vector<State> merged(const std::vector<State> &old, state_copies::list<State> &changes) {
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

std::uint64_t unshared_texture_bytes(const scene_snapshot &snap, const scene_snapshot &other) {
  std::uint64_t bytes = 0;
  auto theirs = other.textures.begin();
  for (const texture_state &t : snap.textures) {
    while (theirs != other.textures.end() && theirs->id < t.id) ++theirs;
    const bool shared = theirs != other.textures.end() && theirs->id == t.id &&
                        theirs->samples.get() == t.samples.get();
    if (!shared) bytes += t.samples->size();
  }
  return bytes;
}

bool shared_snapshots::held_by_kept(handle id, resource_kind kind) const {
  if (!kept_) return false;
  switch (kind) {
    case resource_kind::view: return holds(kept_->views, id);
    case resource_kind::sprite: return holds(kept_->sprites, id);
    case resource_kind::material: return holds(kept_->materials, id);
    case resource_kind::texture: return holds(kept_->textures, id);
  }
  return false;
}

void shared_snapshots::destroyed(handle id, resource_kind kind) {
  if (!recording_) return;
  // What the kept snapshot holds, or the build in progress has copied (looked up in its
  // scan, or copied from the record), must lose it. Nothing else can hold it, so a
  // resource made and destroyed in between leaves no entry behind.
  const bool scanned = building_ && id < scan_next_ && id <= scan_last_;
  std::lock_guard lock(record_mutex_);
  if (held_by_kept(id, kind) || scanned || copied_.contains(id))
    changed_.insert_or_assign(id, kind);
  else
    changed_.erase(id);
}

bool shared_snapshots::only_kept_shares(handle id, const sample_bytes *samples,
                                        long use_count) const {
  // While a build runs, its copies and its merge outside the lock hold references too.
  if (samples == nullptr || building_ || !kept_ || kept_.use_count() != 1 || use_count != 2)
    return false;
  const auto it = std::ranges::lower_bound(kept_->textures, id, {}, &texture_state::id);
  return it != kept_->textures.end() && it->id == id && it->samples.get() == samples;
}

std::shared_ptr<const scene_snapshot> shared_snapshots::take(const scene_access &scene) {
  std::lock_guard serial(serial_);
  try {
    state_copies copies;
    diag_state diagnostics;
    std::uint64_t texture_bytes = 0;
    bool done = false;
    for (int holds_past_lookups = 0; !done;) {
      scene.hold([&] {
        if (!recording_) {
          // Nothing kept: every handle issued so far is looked up, and from now on
          // every change is recorded.
          recording_ = true;
          scan_next_ = 1;
          scan_last_ = scene.last_handle();
        }
        building_ = true;
        if (scan_next_ > scan_last_) ++holds_past_lookups;
        const bool rest = holds_past_lookups > holds_before_the_rest;
        for (std::size_t n = 0; scan_next_ <= scan_last_ && (rest || n < lookups_per_hold); ++n) {
          // What the record holds of it stays: it may be the news that a resource
          // copied from the record before is gone.
          scene.copy_any(scan_next_, copies);
          ++scan_next_;
        }
        for (std::size_t n = 0; !changed_.empty() && (rest || n < copies_per_hold); ++n) {
          const auto it = changed_.begin();
          copied_.insert(it->first);
          scene.copy(it->first, it->second, copies);
          changed_.erase(it);
        }
        // All copied and nothing changed since: this moment is the snapshot's.
        if (scan_next_ > scan_last_ && changed_.empty()) {
          diagnostics = scene.diagnostics();
          texture_bytes = scene.texture_bytes();
          done = true;
        }
      });
    }
    // kept_ changes only under serial_, which this call holds.
    const std::shared_ptr<const scene_snapshot> old = kept_;
    std::shared_ptr<const scene_snapshot> next = old;
    if (!old || !copies.empty() || texture_bytes != old->texture_bytes ||
        diagnostics.enabled != old->diagnostics.enabled ||
        diagnostics.path != old->diagnostics.path) {
      static const scene_snapshot nothing;
      const scene_snapshot &base = old ? *old : nothing;
      auto built = std::make_shared<scene_snapshot>();
      built->views = merged(base.views, copies.views);
      built->sprites = merged(base.sprites, copies.sprites);
      built->materials = merged(base.materials, copies.materials);
      built->textures = merged(base.textures, copies.textures);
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
    std::unordered_set<handle> copied;  // freed outside the scene's lock
    scene.hold([&] {
      kept_ = next;
      building_ = false;
      copied.swap(copied_);
      scan_next_ = scan_last_ = 0;
    });
    return next;  // `old` is freed here, outside the scene's lock
  } catch (...) {
    release_locked(scene);  // what was copied is lost: start again from nothing
    throw;
  }
}

void shared_snapshots::release(const scene_access &scene) {
  std::lock_guard serial(serial_);
  release_locked(scene);
}

void shared_snapshots::release_locked(const scene_access &scene) {
  std::shared_ptr<const scene_snapshot> old;
  std::unordered_map<handle, resource_kind> changed;
  std::unordered_set<handle> copied;
  scene.hold([&] {
    old = std::move(kept_);
    kept_.reset();
    changed.swap(changed_);
    copied.swap(copied_);
    recording_ = building_ = false;
    scan_next_ = scan_last_ = 0;
  });
  // Freed outside the scene's lock.
}

}  // namespace zentile::emulator
