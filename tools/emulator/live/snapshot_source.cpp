#include "snapshot_source.h"

#include <utility>

namespace zentile::emulator::live {

snapshot_source::lease::lease(lease &&other) noexcept
    : source_(std::exchange(other.source_, nullptr)), snapshot_(std::move(other.snapshot_)) {}

snapshot_source::lease::~lease() {
  if (source_ != nullptr && snapshot_) source_->give_back(snapshot_);
}

snapshot_source::lease snapshot_source::take() {
  std::lock_guard lock(mutex_);
  if (newest_) {
    // A new snapshot would leave the newest to its readers, and its texture bytes with
    // them: only when they fit.
    auto share = memory_budget::empty_share(&budget_);
    const std::uint64_t bytes = newest_->texture_bytes;
    if (older_bytes_ + bytes > budget_.limit() / older_share || !share.resize(bytes)) {
      ++newest_readers_;
      return lease(this, newest_);
    }
    auto next = scene_.shared_snapshot();
    if (next == newest_) {
      ++newest_readers_;
      return lease(this, newest_);
    }
    older_bytes_ += bytes;
    older_.push_back(older{std::move(newest_), newest_readers_, std::move(share)});
    newest_ = std::move(next);
  } else {
    newest_ = scene_.shared_snapshot();
  }
  newest_readers_ = 1;
  most_read_ = std::max(most_read_, older_.size() + 1);
  return lease(this, newest_);
}

void snapshot_source::give_back(const std::shared_ptr<const scene_snapshot> &snapshot) {
  std::shared_ptr<const scene_snapshot> dropped;  // freed outside the lock
  bool large = false;
  {
    std::lock_guard lock(mutex_);
    if (snapshot == newest_) {
      // Nobody reads it: holding it would make the scene copy each texture it changes.
      if (--newest_readers_ == 0) {
        dropped = std::move(newest_);
        large = dropped->texture_bytes > budget_.limit() / older_share;
      }
    } else {
      drop_older(snapshot, dropped);
    }
  }
  // The scene keeps its last snapshot too: one with large textures, which the scene
  // may have copied since, is not kept past its last reader.
  if (large) scene_.release_shared_snapshot();
}

void snapshot_source::drop_older(const std::shared_ptr<const scene_snapshot> &snapshot,
                                 std::shared_ptr<const scene_snapshot> &dropped) {
  for (auto it = older_.begin(); it != older_.end(); ++it) {
    if (it->snapshot != snapshot) continue;
    if (--it->readers == 0) {
      dropped = std::move(it->snapshot);
      older_bytes_ -= it->share.bytes();
      older_.erase(it);  // gives its share back
    }
    return;
  }
}

std::size_t snapshot_source::read_now() const {
  std::lock_guard lock(mutex_);
  return older_.size() + (newest_ ? 1 : 0);
}

std::size_t snapshot_source::most_read() const {
  std::lock_guard lock(mutex_);
  return most_read_;
}

}  // namespace zentile::emulator::live
