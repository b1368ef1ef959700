/*
 * Starts a program with posix_spawn, optionally on two pipes, and keeps its pid until it is
 * reaped. The constructor wires the streams. wait() and ended() collect the exit status into
 * status_ and set pid_ to -1, which tells later calls and the destructor that nothing is left to
 * signal or reap. The read functions need a child started with `talk`.
 */
#include "child_process.h"

#include "spawn_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace zentile::bench {

using testing::environment_with;
using testing::pointers_to;

child_process::child_process(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, bool talk, bool quiet) {
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = environment_with(env);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps this process's pipe ends out of the child, while the dup2 copies below
  // lose the flag and survive. A child holding the write end of its own input would never see it
  // end.
  if (talk && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (talk) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, pointers_to(args).data(),
                                pointers_to(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. If this process kept out[1] open, read_all() would wait
  // for an end that never comes.
  if (talk) {
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // posix_spawn returns its error instead of setting errno.
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
}

child_process::~child_process() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) (void)wait(SIGKILL);
}

int child_process::wait(int signal) {
  if (pid_ <= 0) return status_;
  if (signal != 0) ::kill(pid_, signal);
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {}
  // A reaped pid may be given to another process, so it must not be signalled again.
  pid_ = -1;
  status_ = testing::exit_status_of(wait_status);
  return status_;
}

bool child_process::ended() {
  if (pid_ <= 0) return true;
  int wait_status = 0;
  // With WNOHANG, waitpid returns 0 at once while the child still runs.
  if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
  pid_ = -1;
  status_ = testing::exit_status_of(wait_status);
  return true;
}

std::string child_process::read_all() {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

char child_process::read_byte() {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(from_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : 0;
  }
}

std::vector<std::string> client_command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ZENTILE_BENCH_CLIENT_PATH);
  return arguments;
}

}  // namespace zentile::bench
