#include "paced_socket_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "zentile/protocol/socket.h"

namespace zentile::emulator {

void paced_socket_source::set_between_frames(bool between) noexcept {
  between_ = between;
  waited_ = arrived_since_ = false;
  received_ = 0;
}

void paced_socket_source::set_whole_reads(bool whole) noexcept {
  whole_ = whole;
  if (!whole && timeout_.count() != 0) {
    const timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    timeout_ = {};
  }
}

std::ptrdiff_t paced_socket_source::read_some(std::uint8_t *data, std::size_t size) {
  const std::ptrdiff_t n =
      between_ ? protocol::socket_source(fd_).read_some(data, size) : read_in_frame(data, size);
  if (n > 0) {
    between_ = false;  // a frame has begun
    received_ += static_cast<std::uint64_t>(n);
    arrived_since_ = waited_;
  }
  return n;
}

std::ptrdiff_t paced_socket_source::read_descriptor(protocol::unique_fd &descriptor) {
  set_between_frames(false);  // a frame of its own, with its own deadline
  start_ = last_byte_ = std::chrono::steady_clock::now();
  waited_ = true;
  protocol::descriptor_inbox inbox;
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = protocol::receive_keeping_descriptors(fd_, &byte, 1, MSG_DONTWAIT, inbox);
    if (n > 0) {
      descriptor = inbox.take_first();
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (const int error = wait_readable(); error != 0) return -error;
  }
}

std::chrono::steady_clock::time_point paced_socket_source::arrived_elsewhere(
    std::uint64_t bytes) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (!waited_) {
    start_ = last_byte_ = now;
    waited_ = true;
  }
  between_ = false;
  if (bytes > 0) {
    received_ += bytes;
    last_byte_ = now;
    arrived_since_ = true;
  }
  return deadline();
}

bool paced_socket_source::hung_up() noexcept {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::chrono::steady_clock::time_point paced_socket_source::rate_deadline(std::uint64_t more) const {
  const auto earned = min_rate_ == 0 ? std::chrono::nanoseconds(0)
                                     : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                           (received_ + more) * 1'000'000'000 / min_rate_));
  return start_ + stall_ + earned;
}

std::chrono::steady_clock::time_point paced_socket_source::deadline(std::uint64_t more) const {
  return std::min(rate_deadline(more), last_byte_ + stall_);
}

int paced_socket_source::gave_up() const {
  return arrived_since_ && rate_deadline() < last_byte_ + stall_ ? ETIMEDOUT : EAGAIN;
}

std::ptrdiff_t paced_socket_source::read_in_frame(std::uint8_t *data, std::size_t size) {
  if (!waited_) {
    start_ = last_byte_ = std::chrono::steady_clock::now();
    waited_ = true;
  }
  // Once a whole read has set a receive timeout, the next ones wait in the receive at
  // once: what has arrived comes back without waiting all the same.
  if (whole_ && timeout_.count() != 0) return wait_all(data, size, 0);
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) last_byte_ = std::chrono::steady_clock::now();
    if (n > 0 && (static_cast<std::size_t>(n) == size || !whole_)) return n;
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (whole_) {
      const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
      const std::ptrdiff_t rest = wait_all(data + got, size - got, got);
      return rest < 0 ? rest : static_cast<std::ptrdiff_t>(got) + rest;
    }
    if (const int error = wait_readable(); error != 0) return -error;
  }
}

// Receives the `size` bytes after `got` that came at once: all of them, or fewer when
// the deadline passes first, the stream ends or breaks. An error only when `got` is 0;
// after bytes, the next read meets it. The socket's timeout is set only when it would
// outlast the time left, and to a second at most: while bytes come the deadline moves
// away, and one timeout serves the whole request. A receive that ends with fewer bytes
// than asked counts them as come at its start, since it cannot tell when they did; so a
// connection that falls silent is cut off within the stall timeout of its last byte, and
// one whose bytes keep coming never is. One that ran out before the deadline is set
// again to what is left.
std::ptrdiff_t paced_socket_source::wait_all(std::uint8_t *data, std::size_t size,
                                             std::size_t got) {
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline(got) - began);
    if (left.count() <= 0) return got > 0 ? 0 : -gave_up();
    const auto wait = std::min<std::chrono::microseconds>(left, std::chrono::seconds(1));
    if (timeout_.count() == 0 || wait < timeout_) {
      const timeval timeout{static_cast<time_t>(wait.count() / 1'000'000),
                            static_cast<suseconds_t>(wait.count() % 1'000'000)};
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return got > 0 ? 0 : -errno;
      timeout_ = wait;
    }
    const ssize_t n = ::recv(fd_, data, size, MSG_WAITALL);
    if (n > 0)
      last_byte_ = static_cast<std::size_t>(n) == size ? std::chrono::steady_clock::now() : began;
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got > 0 ? 0 : -errno;
    if (got > 0) return 0;
    if (deadline() <= std::chrono::steady_clock::now()) return -gave_up();
    timeout_ = {};  // ran out before the deadline: wait for what is left
  }
}

// 0 once the socket has something to say (bytes, its end or an error), else gave_up().
int paced_socket_source::wait_readable() {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline() - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return 0;
    if (ready == 0) return gave_up();
    if (errno != EINTR) return errno;
  }
}

}  // namespace zentile::emulator
