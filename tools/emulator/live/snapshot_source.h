// How the live view's requests read the scene: through its newest snapshot, shared.
// A snapshot shares the scene's texture samples, but once a request reads it and the
// scene then changes a texture, the scene writes a copy and the snapshot keeps the old
// bytes: each snapshot still being read may hold a whole copy of the textures. So a
// request takes a new snapshot only while the older ones being read, each counted at
// all its texture bytes, fit a quarter of the memory budget (and the budget itself);
// otherwise it shares the newest, however many requests read it. Beyond the budget the
// view thus holds at most one copy of the scene's textures: the newest snapshot's.
// Nothing is held while nobody reads: a snapshot kept would make the scene copy every
// texture it changes instead of writing it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "memory_budget.h"
#include "scene.h"

namespace zentile::emulator::live {

class snapshot_source {
 public:
  snapshot_source(const scene &s, memory_budget &budget) : scene_(s), budget_(budget) {}
  snapshot_source(const snapshot_source &) = delete;
  snapshot_source &operator=(const snapshot_source &) = delete;

  // A snapshot being read; returned to the source when destroyed.
  class lease {
   public:
    lease(lease &&other) noexcept;
    lease &operator=(lease &&) = delete;
    ~lease();
    const scene_snapshot &operator*() const { return *snapshot_; }
    const scene_snapshot *operator->() const { return snapshot_.get(); }

   private:
    friend class snapshot_source;
    lease(snapshot_source *source, std::shared_ptr<const scene_snapshot> snapshot)
        : source_(source), snapshot_(std::move(snapshot)) {}
    snapshot_source *source_;
    std::shared_ptr<const scene_snapshot> snapshot_;
  };

  // The scene as it is now, or, when the budget has no room for another snapshot, the
  // newest one being read.
  lease take();
  // Snapshots being read now, and the most ever read at once.
  std::size_t read_now() const;
  std::size_t most_read() const;

 private:
  struct older {
    std::shared_ptr<const scene_snapshot> snapshot;
    std::size_t readers;
    memory_budget::share share;  // its texture bytes
  };
  void give_back(const std::shared_ptr<const scene_snapshot> &snapshot);
  // Counts off a reader of an older snapshot, and moves it into `dropped` at its last.
  void drop_older(const std::shared_ptr<const scene_snapshot> &snapshot,
                  std::shared_ptr<const scene_snapshot> &dropped);

  // The older snapshots' textures take at most this part of the budget, so that they
  // leave the rest to answers.
  static constexpr std::uint64_t older_share = 4;

  const scene &scene_;
  memory_budget &budget_;
  mutable std::mutex mutex_;
  std::shared_ptr<const scene_snapshot> newest_;
  std::size_t newest_readers_ = 0;
  std::list<older> older_;
  std::uint64_t older_bytes_ = 0;  // their shares together
  std::size_t most_read_ = 0;
};

}  // namespace zentile::emulator::live
