#include "request_memory.h"

#include <utility>

namespace zentile::emulator {

request_budget &request_budget::unlimited() noexcept {
  static request_budget budget(UINT64_MAX, UINT64_MAX);
  return budget;
}

bool request_budget::take(std::uint64_t length) noexcept {
  if (length > per_request_) return false;
  std::uint64_t held = held_.load();
  do {
    if (length > total_ || held > total_ - length) return false;
  } while (!held_.compare_exchange_weak(held, held + length));
  return true;
}

request_blocks &request_blocks::none() noexcept {
  static request_blocks blocks(0);
  return blocks;
}

namespace {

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
