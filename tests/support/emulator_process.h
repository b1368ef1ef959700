// The real zentile-emulator as a child process with a private runtime folder, for
// tests that need a live engine endpoint. Tests with their own emulator can run in
// parallel. Every wait is bounded; the destructor kills the child and removes the
// folder.
//
// On Windows (emulator_process_windows.cpp) the endpoint is one per machine (one per
// Wine prefix): tests that start an emulator there hold a CTest resource lock instead of
// running in parallel, the folder only keeps the log, and signals are stood in for:
// SIGINT and SIGTERM set the emulator's stop event, suspend() suspends its threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace zentile::testing {

class emulator_process {
 public:
  struct options {
    std::string executable;                    // empty: the zentile-emulator of this build
    std::vector<std::string> arguments;        // given to every start
    std::chrono::milliseconds timeout{10000};  // for starting and for stopping
  };

  emulator_process();
  explicit emulator_process(options opts);
  ~emulator_process();
  emulator_process(const emulator_process &) = delete;
  emulator_process &operator=(const emulator_process &) = delete;

  // The emulator's XDG_RUNTIME_DIR, created empty (mode 0700) by the constructor.
  const std::string &runtime_dir() const { return runtime_dir_; }
  // Where the emulator listens: runtime_dir()/ncalrpc/IOrvelService.
  std::string socket_path() const;
  // Sets this process's XDG_RUNTIME_DIR to runtime_dir(), so that the library binds to
  // this emulator. Call before opening a context and before starting threads.
  void use_in_this_process() const;

  // Starts it and waits until its socket accepts a connection (which the emulator logs
  // as one connection closed before the handshake).
  std::expected<void, std::string> start();
  // SIGKILL, as a crash: the socket file stays behind.
  void kill();
  // Sends `signal` (resuming a suspended child so that it can act on it) and waits for
  // the exit: the exit status, or 128 + the signal that ended it.
  std::expected<int, std::string> terminate(int signal);
  // SIGSTOP and SIGCONT: a hung engine, and its recovery.
  void suspend();
  void resume();
  // kill() if running, then start().
  std::expected<void, std::string> restart();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything the emulator wrote to standard error (and output) over all its runs.
  std::string log() const;

 private:
  void reap();
#if defined(_WIN32)
  void *process_ = nullptr;  // the child's process handle
#endif

  options options_;
  std::string runtime_dir_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// Runs `executable` with `arguments` and this process's environment plus `env` entries
// ("NAME=value"), waits at most `timeout`, and returns its exit status with its
// standard error; for one-shot runs such as a second emulator that must refuse.
struct run_result {
  int exit_status;  // 128 + signal when killed (also after the timeout)
  std::string output;
};
run_result run_program(const std::string &executable, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &env, std::chrono::milliseconds timeout);

// The zentile-emulator of this build.
std::string emulator_executable();

}  // namespace zentile::testing
