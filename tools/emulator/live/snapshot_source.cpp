#include "snapshot_source.h"

#include <utility>

namespace zentile::emulator::live {

snapshot_source::lease::lease(lease &&other) noexcept
    : source_(std::exchange(other.source_, nullptr)), snapshot_(std::move(other.snapshot_)) {}

snapshot_source::lease::~lease() {
  if (source_ != nullptr && snapshot_) source_->give_back(snapshot_);
}

snapshot_source::lease snapshot_source::take() {
  std::shared_ptr<const scene_snapshot> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (newest_ && newest_readers_ > 0) {
    // A new snapshot would leave the newest to its readers, and its texture bytes with
    // them: only when they fit.
    auto share = memory_budget::empty_share(&budget_);
    if (!share.resize(newest_->texture_bytes)) {
      ++newest_readers_;
      return lease(this, newest_);
    }
    auto next = scene_.shared_snapshot();
    if (next == newest_) {
      ++newest_readers_;
      return lease(this, newest_);
    }
    older_.push_back(older{std::move(newest_), newest_readers_, std::move(share)});
    newest_ = std::move(next);
  } else {
    dropped = std::exchange(newest_, scene_.shared_snapshot());
  }
  newest_readers_ = 1;
  most_read_ = std::max(most_read_, older_.size() + 1);
  return lease(this, newest_);
}

void snapshot_source::give_back(const std::shared_ptr<const scene_snapshot> &snapshot) {
  std::shared_ptr<const scene_snapshot> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (snapshot == newest_) {
    --newest_readers_;
    return;
  }
  for (auto it = older_.begin(); it != older_.end(); ++it) {
    if (it->snapshot != snapshot) continue;
    if (--it->readers == 0) {
      dropped = std::move(it->snapshot);
      older_.erase(it);  // gives its share back
    }
    return;
  }
}

void snapshot_source::forget() {
  std::shared_ptr<const scene_snapshot> dropped;
  std::lock_guard lock(mutex_);
  if (newest_readers_ == 0) dropped = std::move(newest_);
}

std::size_t snapshot_source::read_now() const {
  std::lock_guard lock(mutex_);
  return older_.size() + (newest_readers_ > 0 ? 1 : 0);
}

std::size_t snapshot_source::most_read() const {
  std::lock_guard lock(mutex_);
  return most_read_;
}

}  // namespace zentile::emulator::live
