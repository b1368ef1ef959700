// The memory the server holds for requests: a budget of bytes, per call and for all
// connections together, and the blocks of recent large requests, kept for the next.
// Each has a null object (an unlimited budget, a keeper of nothing) for sessions served
// without them, so that no code asks whether it has one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "byte_block.h"

namespace zentile::emulator {

// Bounds the request bytes the server holds, per call and for all connections together,
// so that no client can make it run out of memory. The budget is a share, not a bank:
// - A request larger than a session's buffer holds only bytes that have arrived (and
//   the step of at most `step_bytes` being read), never what was only announced.
// - Requests are served in the order they came: when the total is spent, a request that
//   needs more takes it from the youngest requests behind it, which give way; one with
//   no younger request holding bytes is refused itself. So of many large requests at
//   once the oldest that fit together are all served, rather than each holding a part
//   until none can finish.
// - No request holds more than half the total at the cost of others: past that share it
//   takes only bytes that are free and takes from no one, and it gives way to any
//   request that needs room when none younger can. Alone, a request may still use the
//   whole total (up to `per_request`; a connection serves one request at a time).
// A request refused or made to give way is read and dropped without being stored, and
// answered "Cannot create haptic resource". Smaller requests fit memory each connection
// has anyway and take nothing from the total, so that they always find room.
class request_budget {
 public:
  // The most bytes one request holds beyond those that arrived: its next read.
  static constexpr std::uint64_t step_bytes = 1 << 20;

  request_budget(std::uint64_t per_request, std::uint64_t total) noexcept
      : per_request_(per_request), total_(total) {}
  request_budget(const request_budget &) = delete;
  request_budget &operator=(const request_budget &) = delete;

  // Admits every request and holds it whole.
  static request_budget &unlimited() noexcept;

  // Whether one request of `length` bytes may be held at all.
  bool admits(std::uint64_t length) const noexcept { return length <= per_request_; }
  // Bytes held for something other than a request in line, which never give way; false
  // when the total has no room for them.
  bool take(std::uint64_t length) noexcept;
  void give_back(std::uint64_t length) noexcept;
  // All bytes held now.
  std::uint64_t held() const noexcept;

 private:
  friend class budget_hold;
  // A request in line: the oldest first. Read and written under the budget's mutex only,
  // since an older request makes a younger one give way from its own thread.
  struct place {
    place *older = nullptr, *younger = nullptr;
    std::uint64_t held = 0;
    bool in_line = false;
    bool gave_way = false;
  };
  bool grow_to(place &p, std::uint64_t size) noexcept;
  void leave(place &p) noexcept;

  const std::uint64_t per_request_, total_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  place *oldest_ = nullptr, *youngest_ = nullptr;
};

// A request's bytes held in a budget as they arrive, given back when the engine is done
// with them. It takes its place in line with its first bytes.
class budget_hold {
 public:
  explicit budget_hold(request_budget &budget) noexcept : budget_(budget) {}
  budget_hold(const budget_hold &) = delete;
  budget_hold &operator=(const budget_hold &) = delete;
  ~budget_hold() { budget_.leave(place_); }
  // Holds `size` bytes in all; false when the budget has no room for the rest, or when
  // this request gave way to an older one (it then holds nothing).
  bool grow_to(std::uint64_t size) noexcept { return budget_.grow_to(place_, size); }

 private:
  request_budget &budget_;
  request_budget::place place_;
};

// Keeps the blocks of recent requests too large for a session's buffer, for the whole
// server, so that the next such request is read into memory that is already mapped,
// where fresh pages would cost more than the copy. A texture that keeps a request's
// block gives back the one it held before, so an application that uploads textures of
// a few sizes over and over finds a block of each size here. The blocks kept are at most
// `max_blocks` and `max_bytes` together; they stay for as long as the server runs, since
// memory freed and taken again is exactly what they save.
class request_blocks {
 public:
  static constexpr std::size_t max_blocks = 16;

  explicit request_blocks(std::uint64_t max_bytes = UINT64_MAX) noexcept : max_bytes_(max_bytes) {}
  request_blocks(const request_blocks &) = delete;
  request_blocks &operator=(const request_blocks &) = delete;

  // Keeps nothing: every request is read into a block of its own.
  static request_blocks &none() noexcept;

  // What a server keeps for requests of at most `max_request` bytes of which at most
  // `max_held` are served at once: a block of the largest size and one of each smaller
  // size down a series that halves (twice the largest request in all), never more than
  // all requests together may hold.
  static std::uint64_t bytes_for(std::uint64_t max_request, std::uint64_t max_held) noexcept {
    return std::min(max_request > UINT64_MAX / 2 ? UINT64_MAX : 2 * max_request, max_held);
  }

  // The smallest kept block that fits `length` bytes: at least as large, and at most a
  // quarter larger, so that a texture may keep it (its capacity is its size). An empty
  // block when none fits.
  byte_block take(std::size_t length);
  // Keeps `block` for the next requests; past the bounds, the blocks given back longest
  // ago go.
  void give_back(byte_block block);

 private:
  std::mutex mutex_;
  const std::uint64_t max_bytes_;
  std::array<byte_block, max_blocks> kept_;  // [0, count_), the latest last
  std::size_t count_ = 0;
  std::uint64_t kept_bytes_ = 0;
};

}  // namespace zentile::emulator
