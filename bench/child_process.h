// Programs that the benchmarks start: zentile-bench-client in its modes, the emulator,
// each with pipes to its standard input and output when asked for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zentile::bench {

class child_process {
 public:
  // Starts argv[0] with this process's environment and `env` ("NAME=value") put in.
  // With `talk`, to() writes to its standard input and from() reads its standard
  // output; else both are /dev/null. Its standard error is this process's, or
  // /dev/null when `quiet`.
  child_process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                bool talk = false, bool quiet = false);
  ~child_process();  // SIGKILL unless it has been waited for
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  pid_t pid() const { return pid_; }
  int to() const { return to_; }
  int from() const { return from_; }

  // Sends `signal` first when it is not 0; the exit status, 128 + a signal that ended it.
  int wait(int signal = 0);
  // Whether it has ended (and is reaped).
  bool ended();
  // Everything it writes until it closes its standard output.
  std::string read_all();
  // One byte from its standard output (0 when it closed it).
  char read_byte();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int status_ = -1;
};

// zentile-bench-client of this build, with `arguments`.
std::vector<std::string> client_command(std::vector<std::string> arguments);

}  // namespace zentile::bench
