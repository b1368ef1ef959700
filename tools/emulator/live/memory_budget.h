// The live view's memory budget: the bytes its answers may hold at once, beyond the
// scene itself. Whatever grows with a request (an answer's body, the scene's JSON text,
// texture bytes that an older snapshot keeps) takes its share before it is allocated,
// and gives it back when it is freed; a request whose share does not fit is refused.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace zentile::emulator::live {

class memory_budget {
 public:
  explicit memory_budget(std::uint64_t limit) : limit_(limit) {}
  memory_budget(const memory_budget &) = delete;
  memory_budget &operator=(const memory_budget &) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most that was ever taken at once.
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // A share of the budget, given back when destroyed.
  class share {
   public:
    share() = default;
    share(share &&other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    share &operator=(share &&other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~share() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Makes the share `bytes` large: false, and unchanged, when growing it does not fit.
    // A share of no budget grows without bounds.
    bool resize(std::uint64_t bytes) {
      if (budget_ == nullptr) {
        bytes_ = bytes;
        return true;
      }
      if (bytes > bytes_ && !budget_->take(bytes - bytes_)) return false;
      if (bytes < bytes_) budget_->give(bytes_ - bytes);
      bytes_ = bytes;
      return true;
    }
    void release() {
      if (budget_ != nullptr && bytes_ != 0) budget_->give(bytes_);
      bytes_ = 0;
    }

   private:
    friend class memory_budget;
    explicit share(memory_budget *budget) : budget_(budget) {}
    memory_budget *budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // An empty share of this budget; of none when `budget` is null.
  static share empty_share(memory_budget *budget) { return share(budget); }

 private:
  bool take(std::uint64_t bytes) {
    std::uint64_t now = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - now) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    for (std::uint64_t high = peak_.load(std::memory_order_relaxed);
         now + bytes > high &&
         !peak_.compare_exchange_weak(high, now + bytes, std::memory_order_relaxed);) {}
    return true;
  }
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0}, peak_{0};
};

// `text`, with the share that counts it for as long as it lives.
inline std::shared_ptr<const std::string> held_text(std::string text, memory_budget::share share) {
  struct held {
    std::string text;
    memory_budget::share share;
  };
  auto h = std::make_shared<held>(held{std::move(text), std::move(share)});
  return std::shared_ptr<const std::string>(h, &h->text);
}

// `pieces`, with the share that counts them for as long as they live.
inline std::shared_ptr<const std::vector<std::string>> held_pieces(std::vector<std::string> pieces,
                                                                   memory_budget::share share) {
  struct held {
    std::vector<std::string> pieces;
    memory_budget::share share;
  };
  auto h = std::make_shared<held>(held{std::move(pieces), std::move(share)});
  return std::shared_ptr<const std::vector<std::string>>(h, &h->pieces);
}

// Text built in pieces within a share of a budget, which counts the pages written: no
// piece is ever copied into a larger one, so a text never needs more than its size.
// After two small pieces every piece is 32 MiB of address space, which the allocator
// maps on its own (glibc maps any block of 32 MiB or more) and gives back to the
// system whole once freed, and whose pages are taken only as they are written; smaller
// blocks would stay with the allocator's per-thread heaps after an answer and add up
// across threads far beyond what is ever held at once.
class budgeted_text {
 public:
  static constexpr std::size_t page = 4096;
  static constexpr std::size_t large_piece = std::size_t{32} << 20;

  explicit budgeted_text(memory_budget *budget) : share_(memory_budget::empty_share(budget)) {}

  // False, with nothing appended, when the text's growth does not fit.
  bool append(std::string_view more) {
    const std::size_t written = size_ + more.size();
    if (!share_.resize((written + page - 1) / page * page)) return false;
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < more.size()) {
      const std::size_t piece = std::max(more.size(), pieces_.empty()       ? page
                                                      : pieces_.size() == 1 ? 16 * page
                                                                            : large_piece);
      pieces_.emplace_back().reserve(piece);
    }
    pieces_.back() += more;
    size_ = written;
    return true;
  }

  // The pieces and their share, to be held together.
  std::vector<std::string> &pieces() { return pieces_; }
  memory_budget::share &share() { return share_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;  // of all pieces
  memory_budget::share share_;
};

}  // namespace zentile::emulator::live
