// How the live view's requests read the scene: through its newest snapshot, shared.
// A snapshot shares the scene's texture samples, but once a request reads it and the
// scene then changes a texture, the scene writes a copy and the snapshot keeps the old
// bytes: each snapshot still being read may hold a whole copy of the textures. So a
// request takes a new snapshot only while the older ones being read fit the memory
// budget (each counted at all its texture bytes); otherwise it shares the newest,
// however many requests read it. Beyond the budget the view thus holds at most one copy
// of the scene's textures: the newest snapshot's.
#pragma once

#include <cstddef>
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
  // Forgets the newest snapshot while nobody reads it (the view stopped).
  void forget();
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

  const scene &scene_;
  memory_budget &budget_;
  mutable std::mutex mutex_;
  std::shared_ptr<const scene_snapshot> newest_;
  std::size_t newest_readers_ = 0;
  std::list<older> older_;
  std::size_t most_read_ = 0;
};

}  // namespace zentile::emulator::live
