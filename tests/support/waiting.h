// Bounded waits for what another thread or process does in its own time.
#pragma once

#include <chrono>
#include <thread>

#if !defined(_WIN32)
#  include <sys/syscall.h>
#  include <sys/types.h>
#  include <unistd.h>

#  include <cstdlib>
#  include <fstream>
#  include <optional>
#  include <string>
#endif

namespace zentile::testing {

// Waits until `condition()` holds: true, or false after `timeout`.
template <class Condition>
bool eventually(Condition &&condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#if !defined(_WIN32)
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` of process `pid` sits in system call `number` (for example
// a call blocked sending its request, or awaiting its reply): true, or false after
// `timeout`; nothing where the kernel does not tell.
inline std::optional<bool> wait_in_syscall(
    pid_t pid, pid_t tid, long number,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  bool told = true;
  const bool seen = eventually(
      [&] {
        std::ifstream in(path);
        std::string first;  // the call's number, or "running" outside a call
        if (!(in >> first)) {
          told = false;  // gone, or the kernel does not tell
          return true;
        }
        return first != "running" && std::atol(first.c_str()) == number;
      },
      timeout);
  if (!told) return std::nullopt;
  return seen;
}
#endif

}  // namespace zentile::testing
