/*
 * Runs an emulator as a child process under a temporary runtime folder and controls it with
 * signals. The process id is the shared state: a positive value means a child that has not been
 * reaped, and whichever path collects its wait status also sets the id back to -1, so that no
 * later signal reaches an unrelated process that was given the same number. Starting and stopping
 * poll against a deadline and fall back to a forced kill. One-shot programs go through the same
 * spawn and wait helpers but keep no state.
 */
#include "emulator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "spawn_support.h"
#include "zentile/protocol/socket.h"

namespace zentile::testing {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(2);

// Starts `executable` with stdin from /dev/null and stdout and stderr appended to
// `output_path`.
std::expected<pid_t, std::string> spawn(const std::string &executable,
                                        const std::vector<std::string> &arguments,
                                        const std::vector<std::string> &env_overrides,
                                        const std::string &output_path) {
  // The argument and environment strings stay in named locals because the pointer arrays refer to
  // them until posix_spawn has returned.
  std::vector<std::string> args{executable};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const std::vector<char *> argv = pointers_to(args);
  std::vector<std::string> env = environment_with(env_overrides);
  const std::vector<char *> envp = pointers_to(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode keeps the output of earlier runs, so the log grows across restarts.
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // it is copied to 2. Both then share one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from that and not from
  // errno.
  if (error != 0)
    return std::unexpected("cannot start " + executable + ": " + std::strerror(error));
  return pid;
}

// The wait status once `pid` has ended, or nothing after `timeout`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // The child is checked before the deadline, so even a zero timeout looks once. A returned status
  // means the child has been reaped, and the caller must not wait for it again.
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int wait_status = 0;
    const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
    if (r == pid) return wait_status;
    if (r < 0 && errno != EINTR) return std::nullopt;  // not our child (any more)
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace

std::string emulator_executable() { return ZENTILE_EMULATOR_PATH; }

emulator_process::emulator_process() : emulator_process(options{}) {}

emulator_process::emulator_process(options opts) : options_(std::move(opts)) {
  if (options_.executable.empty()) options_.executable = emulator_executable();
  // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
  // and is read back afterwards as the folder's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "zentile-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a runtime folder: " +
                             std::string(std::strerror(errno)));
  runtime_dir_ = pattern;
  log_path_ = runtime_dir_ + "/emulator.log";
}

emulator_process::~emulator_process() {
  // The child goes first, since it could still be writing into the folder. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(runtime_dir_, ignored);
}

std::string emulator_process::socket_path() const {
  return protocol::endpoint_path(runtime_dir_, "IOrvelService");
}

void emulator_process::use_in_this_process() const {
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
}

std::expected<void, std::string> emulator_process::start() {
  if (running()) return std::unexpected("the emulator is already running");
  auto pid = spawn(options_.executable, options_.arguments, {"XDG_RUNTIME_DIR=" + runtime_dir_},
                   log_path_);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;

  const auto deadline = clock::now() + options_.timeout;
  for (;;) {
    // A successful connection is the sign of readiness; the existence of the socket file would not
    // do, because a killed run leaves its file behind.
    if (protocol::connect_unix(socket_path())) return {};
    int wait_status = 0;
    // An early exit, such as a refused argument, is reported at once with the log instead of using
    // up the whole timeout. This waitpid has reaped the child, so the id is cleared here and not
    // through reap().
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("the emulator exited with status " +
                             std::to_string(exit_status_of(wait_status)) + ":\n" + log());
    }
    if (clock::now() >= deadline) {
      kill();
      return std::unexpected("the emulator did not listen within the time limit:\n" + log());
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

void emulator_process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);  // also ends a stopped process
  reap();
}

void emulator_process::reap() {
  int wait_status = 0;
  // A signal handler can interrupt the blocking wait, so EINTR means try again.
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

std::expected<int, std::string> emulator_process::terminate(int signal) {
  if (!running()) return std::unexpected("the emulator is not running");
  ::kill(pid_, signal);
  ::kill(pid_, SIGCONT);
  // wait_for_exit has already reaped the child, so only the id is left to clear. SIGCONT was sent
  // second because a stopped process keeps a signal such as SIGTERM pending until it continues.
  if (const auto wait_status = wait_for_exit(pid_, options_.timeout)) {
    pid_ = -1;
    return exit_status_of(*wait_status);
  }
  kill();
  return std::unexpected("the emulator did not end within the time limit:\n" + log());
}

void emulator_process::suspend() {
  if (!running()) return;
  ::kill(pid_, SIGSTOP);
  // SIGSTOP lands asynchronously; a thread already running could still answer a call
  // sent right after kill() returns. Wait until the whole group has stopped.
  int wait_status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &wait_status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    // The child may have ended instead of stopping. WUNTRACED reports both, and an ended child is
    // reaped by this call.
    if (r == pid_ && (WIFEXITED(wait_status) || WIFSIGNALED(wait_status))) pid_ = -1;
    return;
  }
}

void emulator_process::resume() {
  if (running()) ::kill(pid_, SIGCONT);
}

std::expected<void, std::string> emulator_process::restart() {
  kill();
  return start();
}

std::string emulator_process::log() const { return read_file(log_path_); }

run_result run_program(const std::string &executable, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &env, std::chrono::milliseconds timeout) {
  std::string output_path =
      (std::filesystem::temp_directory_path() / "zentile-run-XXXXXX").string();
  // mkstemp picks a unique name and creates the file; the descriptor is not needed, because spawn
  // opens the path again for the child.
  const int fd = ::mkstemp(output_path.data());
  if (fd < 0) return {-1, "cannot create an output file"};
  ::close(fd);
  run_result result{-1, {}};
  if (auto pid = spawn(executable, arguments, env, output_path); !pid) {
    result.output = pid.error();
  } else if (const auto wait_status = wait_for_exit(*pid, timeout)) {
    result.exit_status = exit_status_of(*wait_status);
  } else {
    ::kill(*pid, SIGKILL);
    int ignored = 0;
    ::waitpid(*pid, &ignored, 0);
    // A program that overran its time gets 128 + 9 = 137, as if reported by a shell. One that
    // could not be started keeps -1.
    result.exit_status = 128 + SIGKILL;
  }
  // A spawn error is already in the output and must not be replaced by the empty file.
  if (result.output.empty()) result.output = read_file(output_path);
  ::unlink(output_path.c_str());
  return result;
}

}  // namespace zentile::testing
