// An engine program started by a test (Windows): CreateProcess with its standard output
// read line by line, TerminateProcess to end it as a crash would.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentile::testing {

class engine_process {
 public:
  // Starts `program` (a file name beside the test executable) with `args`, and waits
  // until it prints "ready". Null if it could not be started or never got ready; the
  // reason goes to stderr.
  static std::unique_ptr<engine_process> start(const std::string &program,
                                               const std::vector<std::string> &args = {});

  ~engine_process();
  engine_process(const engine_process &) = delete;
  engine_process &operator=(const engine_process &) = delete;

  // Waits for the next output line to be `line` (earlier lines are dropped).
  bool wait_for_line(const std::string &line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Ends the process at once and waits until it is gone.
  void kill();

 private:
  engine_process(HANDLE process, HANDLE output);
  void read_lines();

  HANDLE process_;
  HANDLE output_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace zentile::testing
