// The snapshots that a reader takes again and again (the live view): built from the
// resources that changed since the last one, a few hundred at a time under the scene's
// lock, so that the scene's other callers are never held up for a whole copy.
//
// What it guarantees:
// - A snapshot is one moment of the scene: each resource as it was at the end of the
//   build's last hold of the scene's lock, so references between resources agree (a
//   view's sprites are in the snapshot, a sprite's material is one of its materials or
//   none). It equals a full copy (scene::snapshot()) taken at that moment.
// - A snapshot is immutable and shared: every reader gets the same
//   shared_ptr<const scene_snapshot> for as long as the scene does not change, and a
//   reader may keep one as long as it likes. Samples are shared with the scene and with
//   the snapshots before and after it; a texture's bytes are copied only when the scene
//   writes them while a snapshot holds them.
// - The record of changes is bounded: it holds at most one entry per handle that is
//   live, held by the kept snapshot, or already copied by the build in progress. A
//   resource made and destroyed while no build has copied it leaves no entry, however
//   fast a writer churns.
// - Each build's work is bounded: after a fixed number of holds the rest is copied in
//   one, so a reader finishes against a writer of any speed, and what a build copies is
//   bounded by those holds and the record.
//
// The scene reports every change through created/changed/destroyed before it makes the
// change; its tables (scene.h) give no other way to change a resource. Changes to
// different resources may be reported at once; a build holds the scene still.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "scene_state.h"

namespace zentile::emulator {

// The states a build copied, in the order copied: each resource's, or none for one
// that is gone. Deques: growing one never copies what it holds, under the lock.
struct state_copies {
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

// What a build reads of the scene. `hold` runs its argument with the scene held still
// (no writer runs meanwhile); every other member is called only inside it.
class scene_access {
 public:
  virtual void hold(const std::function<void()> &step) const = 0;
  virtual handle last_handle() const = 0;
  // Appends `id`'s state to `out` when it is of `kind`, else that it is gone.
  virtual void copy(handle id, resource_kind kind, state_copies &out) const = 0;
  // Appends `id`'s state whatever its kind; false when no resource has it.
  virtual bool copy_any(handle id, state_copies &out) const = 0;
  virtual diag_state diagnostics() const = 0;
  virtual std::uint64_t texture_bytes() const = 0;

 protected:
  ~scene_access() = default;
};

// The bytes of texture samples `snap` holds that `other` does not hold in the same
// block: what keeping `snap` costs beside `other` (the newest snapshot, say). Sample
// blocks are compared by identity, so samples shared between successive snapshots
// count once.
std::uint64_t unshared_texture_bytes(const scene_snapshot &snap, const scene_snapshot &other);

class shared_snapshots {
 public:
  shared_snapshots() = default;
  shared_snapshots(const shared_snapshots &) = delete;
  shared_snapshots &operator=(const shared_snapshots &) = delete;

  // The newest snapshot, built from what changed since the last one; the same one as
  // long as nothing changed. Concurrent callers wait for each other. May throw
  // std::bad_alloc, after which the next call copies everything again.
  std::shared_ptr<const scene_snapshot> take(const scene_access &scene);
  // Lets go of the kept snapshot and stops recording; the next take() copies
  // everything, in the same steps.
  void release(const scene_access &scene);

  // Before the change, holding the part of the scene it changes (so never during a
  // build's hold, which holds all of it). `created` is for a create the scene has
  // accepted; `changed` for a live resource.
  void created(handle id, resource_kind kind) { record(id, kind); }
  void changed(handle id, resource_kind kind) { record(id, kind); }
  void destroyed(handle id, resource_kind kind);
  // Under the scene's lock: whether the only holders of `samples` (texture `id`'s,
  // `use_count` references) are the scene and the kept snapshot, which nobody reads;
  // then the scene may write them in place.
  bool only_kept_shares(handle id, const sample_bytes *samples, long use_count) const;

  // Entries in the record now; under the scene's lock (for tests of its bound).
  std::size_t recorded() const { return changed_.size() + copied_.size(); }

 private:
  void record(handle id, resource_kind kind) {
    if (!recording_) return;
    std::lock_guard lock(record_mutex_);
    changed_.try_emplace(id, kind);
  }
  bool held_by_kept(handle id, resource_kind kind) const;
  void release_locked(const scene_access &scene);

  std::mutex serial_;  // one build at a time; taken before the scene's lock
  // Taken by changes reported at once from different parts of the scene. A build holds
  // the whole scene, so it needs none.
  std::mutex record_mutex_;
  // Written by builds, holding the whole scene; read by changes.
  std::shared_ptr<const scene_snapshot> kept_;
  bool recording_ = false;  // while kept_ is kept or being built
  bool building_ = false;   // between a build's first hold and its kept_
  std::unordered_map<handle, resource_kind> changed_;
  std::unordered_set<handle> copied_;     // by the build in progress
  handle scan_next_ = 0, scan_last_ = 0;  // handles to look up for a whole new one
  std::uint64_t generation_ = 0;
};

}  // namespace zentile::emulator
