/*
 * Starts a helper program with its standard output on a pipe and lets a test wait for the lines it
 * prints. A reader thread splits the pipe's bytes into lines and queues them under the mutex, and
 * wait_for_line takes them off the queue on the caller's thread. When the pipe ends, the closed
 * flag is set and waiters wake instead of sitting out their timeout. Teardown depends on the
 * process dying first, because that is what ends the reader's blocking read.
 */
#include "engine_process.h"

#include <cstdio>

namespace zentile::testing {

namespace {

std::wstring widen(const std::string &text) {
  return {text.begin(), text.end()};  // program names and arguments are ASCII
}

std::wstring beside_this_executable(const std::string &program) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path.resize(path.find_last_of(L"\\/") + 1);
  return path + widen(program);
}

}  // namespace

std::unique_ptr<engine_process> engine_process::start(const std::string &program,
                                                      const std::vector<std::string> &args) {
  const std::wstring path = beside_this_executable(program);
  std::wstring command_line = L"\"" + path + L"\"";
  for (const auto &arg : args) command_line += L" \"" + widen(arg) + L"\"";

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
    std::fprintf(stderr, "engine_process: CreatePipe failed (%lu)\n", GetLastError());
    return nullptr;
  }
  // Both ends were created inheritable and CreateProcessW below passes inheritable handles on, so
  // this keeps the read end out of the child.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &info);
  CloseHandle(write_end);  // the child holds the only writer now: its end is our EOF
  if (!created) {
    std::fprintf(stderr, "engine_process: cannot start %ls (%lu)\n", path.c_str(),
                 GetLastError());
    CloseHandle(read_end);
    return nullptr;
  }
  CloseHandle(info.hThread);

  // The object owns both handles from here, so giving up below also kills the child and joins the
  // reader through the destructor.
  std::unique_ptr<engine_process> process(new engine_process(info.hProcess, read_end));
  if (!process->wait_for_line("ready")) {
    std::fprintf(stderr, "engine_process: %ls did not get ready\n", path.c_str());
    return nullptr;
  }
  return process;
}

engine_process::engine_process(HANDLE process, HANDLE output)
    : process_(process), output_(output), reader_([this] { read_lines(); }) {}

engine_process::~engine_process() {
  kill();
  reader_.join();
  CloseHandle(output_);
  CloseHandle(process_);
}

void engine_process::kill() {
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, INFINITE);
}

bool engine_process::wait_for_line(const std::string &line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // One deadline covers the whole wait, so a stream of other lines cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue is searched before closed_ is looked at, so a line printed just before the process
    // exited is still found.
    while (!lines_.empty()) {
      const bool found = lines_.front() == line;
      lines_.pop_front();
      if (found) return true;
    }
    if (closed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

void engine_process::read_lines() {
  std::string pending;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    // A read may end in mid-line: "rea" stays in pending until "dy\r\n" arrives, and then "ready"
    // is queued. Trailing text without a newline is not queued.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace zentile::testing
