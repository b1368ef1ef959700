/*
 * Reads a process's memory and descriptor figures from /proc, talks to a server over bare sockets,
 * and runs a client that checks its own calls on a second thread. A raw connection is built in
 * steps: raw_introduced connects through raw_connect, then sends the handshake with send_bytes.
 * For steady_client, start opens the context before the thread exists and stop joins it. In
 * between, the test follows the thread through atomic counters; the text of the first failure is a
 * plain string, to be read only after stop.
 */
#include "fault_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zentile/protocol/frames.h"

namespace zentile::faults {

// From "VmRSS:   5120 kB" it returns 5120: extraction skips the padding and leaves the unit
// unread. A process that is gone, or a status without that line, gives nullopt.
std::optional<std::size_t> resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> open_fds(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

// A failed connect is recorded as a test failure and still returns, with an empty descriptor, so
// callers must check it before use.
protocol::unique_fd raw_connect(const std::string &socket_path) {
  auto fd = protocol::connect_unix(socket_path);
  EXPECT_TRUE(fd.has_value()) << "connect: " << std::strerror(fd ? 0 : fd.error());
  return fd ? std::move(*fd) : protocol::unique_fd();
}

protocol::unique_fd raw_introduced(const std::string &socket_path) {
  protocol::unique_fd fd = raw_connect(socket_path);
  const protocol::handshake_bytes hello = protocol::encode_handshake();
  if (fd) {
    EXPECT_TRUE(send_bytes(fd.get(), hello));
  }
  return fd;
}

bool send_bytes(int fd, std::span<const std::uint8_t> bytes) {
  const std::array<std::span<const std::uint8_t>, 1> parts{bytes};
  return protocol::socket_sink(fd).write_all(parts) == 0;
}

received read_until_closed(int fd, std::chrono::milliseconds timeout) {
  received r;
  // Fixed once, so a peer that keeps sending a few bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Timeout or poll error: `closed` stays false and the bytes received so far are kept.
    if (ready <= 0) return r;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the end, or a reset: closed either way
      r.closed = true;
      return r;
    }
    r.bytes.insert(r.bytes.end(), chunk.begin(), chunk.begin() + n);
  }
}

// Needs at least four bytes. They are combined unsigned, so the top byte can reach the sign bit:
// 05 00 00 00 gives 5, ff ff ff ff gives -1.
std::int32_t le_i32(std::span<const std::uint8_t> b) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

// ---- steady_client ----

steady_client::steady_client(std::chrono::milliseconds patience) : patience_(patience) {}

steady_client::~steady_client() {
  // Must come before the close, because the thread calls through `ctx_` until it is joined.
  stop();
  zentile_close(ctx_);
}

bool steady_client::start() {
  if (zentile_open(nullptr, &ctx_) != ZENTILE_OK ||
      zentile_create_sprite(ctx_, &sprite_) != ZENTILE_OK) {
    ADD_FAILURE() << "the steady client cannot start";
    return false;
  }
  // Started last, so that `run` finds the context and sprite already set.
  thread_ = std::thread([this] { run(); });
  return true;
}

void steady_client::stop() {
  // Never reset, so a client that was stopped cannot be started again to make calls. The join
  // waits for the current round to finish.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string steady_client::first_failure() const { return first_failure_; }

bool steady_client::make_progress(std::uint64_t n, std::chrono::milliseconds timeout) const {
  // Counts calls, failed ones too, and a round makes two: 20 more calls are about ten rounds.
  const std::uint64_t target = calls_ + n;
  return eventually([&] { return calls_ >= target; }, timeout);
}

void steady_client::run() {
  // One call, timed: its status, or a failure when it took longer than `patience_`.
  const auto timed = [this](auto &&call, std::string &failure) {
    const auto begin = std::chrono::steady_clock::now();
    const zentile_status status = call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    if (took.count() > slowest_ms_) slowest_ms_ = took.count();
    if (status != ZENTILE_OK && failure.empty()) failure = "status " + std::to_string(status);
    if (took > patience_ && failure.empty())
      failure = "took " + std::to_string(took.count()) + " ms";
    ++calls_;
  };
  for (std::uint64_t i = 1; !stopping_; ++i) {
    // A new position each round, (3, -3) in round 3, so a stale answer from the round before is
    // noticed.
    const float x = static_cast<float>(i), y = -static_cast<float>(i);
    float got_x = 0, got_y = 0;
    std::string failure;
    timed([&] { return zentile_set_sprite_position(ctx_, sprite_, x, y); }, failure);
    timed([&] { return zentile_get_sprite_position(ctx_, sprite_, &got_x, &got_y); }, failure);
    if (failure.empty() && (got_x != x || got_y != y)) failure = "read back another position";
    if (!failure.empty()) {
      if (failures_ == 0) first_failure_ = "round " + std::to_string(i) + ": " + failure;
      ++failures_;
    }
  }
}

}  // namespace zentile::faults
