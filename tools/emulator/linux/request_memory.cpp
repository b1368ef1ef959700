/*
 * Counts the request bytes held against one total, and keeps freed blocks for reuse. Growing a
 * request links it into a list ordered by age; when room runs out, the list decides whose bytes
 * are taken back, and leaving unlinks it. The total always includes what each linked request
 * holds, so both change together under the mutex. Block reuse has its own lock and counts.
 */
#include "request_memory.h"

#include <utility>

namespace zentile::emulator {

request_budget &request_budget::unlimited() noexcept {
  static request_budget budget(UINT64_MAX, UINT64_MAX);
  return budget;
}

bool request_budget::take(std::uint64_t length) noexcept {
  std::lock_guard lock(mutex_);
  // Subtracting from the total, which the held bytes never exceed, cannot wrap as adding a huge
  // length could.
  if (length > total_ - held_) return false;
  held_ += length;
  return true;
}

void request_budget::give_back(std::uint64_t length) noexcept {
  std::lock_guard lock(mutex_);
  held_ -= length;
}

std::uint64_t request_budget::held() const noexcept {
  std::lock_guard lock(mutex_);
  return held_;
}

bool request_budget::grow_to(place &p, std::uint64_t size) noexcept {
  std::lock_guard lock(mutex_);
  // The mark is never cleared, so a request that gave way fails every later call here.
  if (p.gave_way || size > per_request_) return false;
  if (size <= p.held) return true;
  const std::uint64_t more = size - p.held;
  if (!p.in_line) {
    p.older = youngest_;
    (youngest_ != nullptr ? youngest_->younger : oldest_) = &p;
    youngest_ = &p;
    p.in_line = true;
  }
  const std::uint64_t share = total_ / 2;
  // Each pass empties one holder, so the loop ends. With a total of 100 and 90 held, a request
  // growing from 10 to 30 needs 20 but finds 10 free; a younger one holding 25 yields, leaving 85
  // held after the growth.
  while (more > total_ - held_) {
    // Within its share, the youngest request behind this one that holds bytes gives
    // them up; else, or when there is none, one that holds more than its share.
    place *yields = nullptr;
    if (p.held + more <= share)
      for (place *q = youngest_; q != &p && yields == nullptr; q = q->older)
        if (q->held > 0) yields = q;
    for (place *q = oldest_; q != nullptr && yields == nullptr; q = q->younger)
      if (q != &p && q->held > share) yields = q;
    if (yields == nullptr) return false;
    held_ -= yields->held;
    yields->held = 0;
    yields->gave_way = true;
  }
  held_ += more;
  p.held += more;
  return true;
}

void request_budget::leave(place &p) noexcept {
  std::lock_guard lock(mutex_);
  held_ -= p.held;
  p.held = 0;
  if (!p.in_line) return;
  (p.older != nullptr ? p.older->younger : oldest_) = p.younger;
  (p.younger != nullptr ? p.younger->older : youngest_) = p.older;
  p.in_line = false;
}

request_blocks &request_blocks::none() noexcept {
  static request_blocks blocks(0);
  return blocks;
}

namespace {

// For a length of 1000, capacities from 1000 to 1250 fit; testing the lower bound first keeps the
// subtraction from wrapping.
bool fits(const byte_block &block, std::size_t length) {
  return block.capacity() >= length && block.capacity() - length <= length / 4;
}

}  // namespace

byte_block request_blocks::take(std::size_t length) {
  std::lock_guard lock(mutex_);
  std::size_t best = count_;
  for (std::size_t i = 0; i < count_; ++i)
    if (fits(kept_[i], length) && (best == count_ || kept_[i].capacity() < kept_[best].capacity()))
      best = i;
  if (best == count_) return {};
  byte_block block = std::move(kept_[best]);
  // Closing the gap keeps the blocks in order of age, which eviction from the front relies on.
  std::move(kept_.begin() + static_cast<std::ptrdiff_t>(best) + 1,
            kept_.begin() + static_cast<std::ptrdiff_t>(count_),
            kept_.begin() + static_cast<std::ptrdiff_t>(best));
  --count_;
  kept_bytes_ -= block.capacity();
  return block;
}

void request_blocks::give_back(byte_block block) {
  if (!block || block.capacity() > max_bytes_) return;
  std::array<byte_block, max_blocks> dropped;  // released outside the lock
  std::size_t dropped_count = 0;
  // Locked after the array is declared, so the mutex is released before the dropped blocks are
  // destroyed.
  std::lock_guard lock(mutex_);
  while (count_ > 0 && (count_ == max_blocks || kept_bytes_ > max_bytes_ - block.capacity())) {
    kept_bytes_ -= kept_[0].capacity();
    dropped[dropped_count++] = std::move(kept_[0]);
    std::move(kept_.begin() + 1, kept_.begin() + static_cast<std::ptrdiff_t>(count_),
              kept_.begin());
    --count_;
  }
  kept_bytes_ += block.capacity();
  kept_[count_++] = std::move(block);
}

}  // namespace zentile::emulator
