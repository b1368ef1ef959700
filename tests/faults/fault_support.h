// What the fault, hostile-client and load tests share: figures of a process from /proc,
// waiting until a thread sits in a given system call, raw connections to the emulator,
// and a well-behaved client that keeps calling while something else goes wrong.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "waiting.h"
#include "zentile.h"
#include "zentile/protocol/socket.h"

namespace zentile::faults {

using namespace std::chrono_literals;

// ---- /proc ----

std::optional<std::size_t> resident_kib(pid_t pid);  // VmRSS
std::optional<std::size_t> open_fds(pid_t pid);      // entries of /proc/<pid>/fd

// The waits, shared with the other suites.
using testing::eventually;
using testing::this_thread_id;
using testing::wait_in_syscall;

// ---- raw connections ----

// Connected to `socket_path`, nothing sent.
protocol::unique_fd raw_connect(const std::string &socket_path);
// Connected and introduced with the interface's handshake; the server's answer is left
// unread.
protocol::unique_fd raw_introduced(const std::string &socket_path);
bool send_bytes(int fd, std::span<const std::uint8_t> bytes);

// Everything the peer sent until it closed the connection, or until `timeout` passed.
struct received {
  std::vector<std::uint8_t> bytes;
  bool closed = false;
};
received read_until_closed(int fd, std::chrono::milliseconds timeout);
std::int32_t le_i32(std::span<const std::uint8_t> bytes);

// ---- a well-behaved client ----

// Keeps calling on a thread of its own through a context of its own: it sets a sprite's
// position and reads it back, again and again, and counts the rounds in which a call
// failed or took longer than `patience`, or the position read back was another.
class steady_client {
 public:
  explicit steady_client(std::chrono::milliseconds patience = 2000ms);
  ~steady_client();  // stops, and closes its context
  steady_client(const steady_client &) = delete;
  steady_client &operator=(const steady_client &) = delete;

  // Opens the context and starts calling; false (with a test failure) if it cannot.
  bool start();
  void stop();

  std::uint64_t calls() const { return calls_; }
  std::uint64_t failures() const { return failures_; }  // rounds
  std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_); }
  std::string first_failure() const;  // after stop()

  // Waits until `n` more calls have been made; false after `timeout`.
  bool make_progress(std::uint64_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  void run();

  std::chrono::milliseconds patience_;
  zentile_context *ctx_ = nullptr;
  zentile_sprite sprite_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> calls_{0}, failures_{0};
  std::atomic<std::int64_t> slowest_ms_{0};
  std::string first_failure_;  // written by the thread before the first failure counts
};

}  // namespace zentile::faults
