// emulator_process on Windows: CreateProcess with the output in a log file,
// TerminateProcess as a crash, the emulator's stop event for SIGINT and SIGTERM.
#include "emulator_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <signal.h>

#include <filesystem>
#include <cwchar>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zentile::testing {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(5);

HANDLE handle_of(void *process) { return static_cast<HANDLE>(process); }

// Converts UTF-8 in two passes: the first call only measures, the second fills the string. Passing
// the length explicitly keeps a terminating null out of the result. Empty text returns early
// because the conversion treats a length of 0 as an error.
std::wstring widen(const std::string &text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// A cross build names its programs by their Unix paths; under Wine the Unix root is
// drive Z:.
std::wstring native_path(const std::string &path) {
  std::wstring wide = widen(path);
  // For example, /tmp/a.log becomes Z:\tmp\a.log, while C:/x only has its slash turned.
  if (!wide.empty() && wide.front() == L'/') wide = L"Z:" + wide;
  for (auto &c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring &arg) {
  // Backslashes are literal to the parser unless a quote follows, so they are counted and written
  // once the next character is known. Before a quote, n of them become 2n + 1: the argument a\"b
  // is written as "a\\\"b".
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// This process's environment with `overrides` ("NAME=value") put in, as a block.
std::wstring environment_with(const std::vector<std::string> &overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t *block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings ended by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t *e = block; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  for (const auto &override : overrides) {
    const std::wstring entry = widen(override);
    // The name keeps its equals sign, so overriding PATH= does not also remove PATHEXT=.
    const std::wstring name = entry.substr(0, entry.find(L'=') + 1);
    std::erase_if(entries, [&](const std::wstring &e) { return e.starts_with(name); });
    entries.push_back(entry);
  }
  std::wstring block;
  for (const auto &e : entries) block += e + L'\0';
  // Each entry already ends in a null; this extra one ends the block, so a single A=1 is stored as
  // A=1 followed by two nulls.
  return block + L'\0';
}

// Every child joins this job, which ends them all when this process ends, however it
// ends: an emulator left behind would hold the machine's one endpoint.
HANDLE children_job() {
  // Created on first use and kept open on purpose: the limit takes effect when the last handle
  // closes, which happens when this process ends. The handle is not inheritable, so a child cannot
  // keep the job open.
  static const HANDLE job = [] {
    const HANDLE created = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (created != nullptr)
      SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return created;
  }();
  return job;
}

// Starts `executable` with no input and its output and errors appended to `output_path`.
std::expected<HANDLE, std::string> spawn(const std::string &executable,
                                         const std::vector<std::string> &arguments,
                                         const std::vector<std::string> &env_overrides,
                                         const std::string &output_path) {
  const std::wstring program = native_path(executable);
  // The program's path is repeated as the first word, since the child reads its argv[0] from the
  // command line. The string is not const because CreateProcessW may write to the buffer.
  std::wstring command_line = quoted(program);
  for (const auto &arg : arguments) command_line += L" " + quoted(widen(arg));
  std::wstring environment = environment_with(env_overrides);

  // Marks the two file handles as inheritable; together with the TRUE passed to CreateProcessW
  // this is what lets the child use them as its standard streams.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // With append access alone, each write goes to the end of the file, and OPEN_ALWAYS keeps what
  // earlier runs wrote. Sharing for reading lets log() read the file while the child has it open.
  const HANDLE output = CreateFileW(native_path(output_path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE)
    return std::unexpected("cannot open " + output_path + " (" + std::to_string(GetLastError()) +
                           ")");
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  const BOOL created =
      CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
  // Saved before the handles are closed, because those calls may change the last error.
  const DWORD error = GetLastError();
  // The child holds its own copies by now. Leaving these open would leak them, and later children
  // would inherit them too.
  CloseHandle(output);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!created)
    return std::unexpected("cannot start " + executable + " (" + std::to_string(error) + ")");
  // Without a job the child still runs; it is just not tied to the life of this process.
  if (const HANDLE job = children_job()) AssignProcessToJobObject(job, info.hProcess);
  CloseHandle(info.hThread);
  // The caller owns the process handle and must close it. While it is open the process id cannot
  // be reused.
  return info.hProcess;
}

// The exit code once `process` has ended, or nothing after `timeout`.
std::optional<int> wait_for_exit(HANDLE process, std::chrono::milliseconds timeout) {
  // A timeout of 0 only polls, which is how start() uses it.
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

// A file that does not exist reads as empty text, which start() relies on when it measures the log
// before the first run.
std::string read_file(const std::string &path) {
  std::ifstream in(std::filesystem::path(native_path(path)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Suspends or resumes every thread of the process with `pid`.
void for_each_thread(pid_t pid, DWORD (*act)(HANDLE)) {
  // The snapshot lists the threads of the whole system, so the loop picks out those whose owner is
  // the wanted process.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    // A thread that ended after the snapshot can no longer be opened and is skipped.
    if (const HANDLE thread =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID)) {
      act(thread);
      CloseHandle(thread);
    }
  }
  CloseHandle(snapshot);
}

}  // namespace

std::string emulator_executable() { return ZENTILE_EMULATOR_PATH; }

emulator_process::emulator_process() : emulator_process(options{}) {}

emulator_process::emulator_process(options opts) : options_(std::move(opts)) {
  if (options_.executable.empty()) options_.executable = emulator_executable();
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  std::filesystem::path dir;
  // CreateDirectoryW fails on a name that is already taken, so success means the folder is new.
  // Each attempt adds to the tick count to get another name, and an empty path after the loop
  // means that all 100 failed.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    dir = std::filesystem::path(std::wstring(temp, length)) /
          ("zentile-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64() + attempt));
    if (CreateDirectoryW(dir.c_str(), nullptr)) break;
    dir.clear();
  }
  if (dir.empty()) throw std::runtime_error("cannot create a runtime folder");
  runtime_dir_ = dir.string();
  log_path_ = (dir / "emulator.log").string();
}

emulator_process::~emulator_process() {
  // The child must be gone before the removal: it holds the log open without delete sharing, so
  // the file could not be deleted.
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(native_path(runtime_dir_)), ignored);
}

std::string emulator_process::socket_path() const { return "ncalrpc:[IOrvelService]"; }

// The library binds to the one endpoint of the machine: nothing to point it at.
void emulator_process::use_in_this_process() const {}

std::expected<void, std::string> emulator_process::start() {
  if (running()) return std::unexpected("the emulator is already running");
  // The log is shared by all runs. If it holds 300 bytes now, the search below begins at offset
  // 300 and cannot take an earlier run's listening line for this one's.
  const std::size_t seen = log().size();  // earlier runs' lines do not count
  auto process = spawn(options_.executable, options_.arguments, {}, log_path_);
  if (!process) return std::unexpected(process.error());
  // The handle and the id are set together and cleared together in reap(); running() looks only at
  // the id.
  process_ = *process;
  pid_ = static_cast<pid_t>(GetProcessId(*process));

  const auto deadline = clock::now() + options_.timeout;
  for (;;) {
    if (log().find(": listening on ", seen) != std::string::npos) return {};
    if (const auto code = wait_for_exit(handle_of(process_), std::chrono::milliseconds(0))) {
      reap();
      return std::unexpected("the emulator exited with status " + std::to_string(*code) + ":\n" +
                             log());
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
  TerminateProcess(handle_of(process_), 128 + 9);  // as SIGKILL would report it
  // TerminateProcess returns before the process has gone. Waiting here means a restart does not
  // meet the old process still holding the endpoint.
  WaitForSingleObject(handle_of(process_), INFINITE);
  reap();
}

void emulator_process::reap() {
  CloseHandle(handle_of(process_));
  process_ = nullptr;
  pid_ = -1;
}

std::expected<int, std::string> emulator_process::terminate(int signal) {
  if (!running()) return std::unexpected("the emulator is not running");
  // Refused before anything is touched, so the child keeps running, or stays suspended, as it was.
  if (signal != SIGINT && signal != SIGTERM)
    return std::unexpected("only SIGINT and SIGTERM have a Windows stand-in");
  // Suspended threads could not react to the event, so they are woken first. For threads that are
  // already running this changes nothing.
  resume();
  // The process id makes the name unique to this child: with id 1234 it is
  // zentile-emulator-stop-1234. The event is opened, not created, so this fails if the emulator
  // has not made it.
  const std::wstring name = L"zentile-emulator-stop-" + std::to_wstring(pid_);
  const HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (stop == nullptr) return std::unexpected("the emulator has no stop event");
  SetEvent(stop);
  CloseHandle(stop);
  if (const auto code = wait_for_exit(handle_of(process_), options_.timeout)) {
    reap();
    return *code;
  }
  // The child ignored the event for the whole timeout, so it is ended by force and the caller gets
  // an error instead of a status.
  kill();
  return std::unexpected("the emulator did not end within the time limit:\n" + log());
}

void emulator_process::suspend() {
  // SuspendThread only asks; reading the thread's context waits until it has stopped.
  if (running())
    for_each_thread(pid_, [](HANDLE t) {
      const DWORD previous = SuspendThread(t);
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      GetThreadContext(t, &context);
      return previous;
    });
}

// Windows counts suspensions per thread and each call here takes one off, so two suspend() calls
// need two resume() calls.
void emulator_process::resume() {
  if (running()) for_each_thread(pid_, [](HANDLE t) { return ResumeThread(t); });
}

std::expected<void, std::string> emulator_process::restart() {
  kill();
  return start();
}

std::string emulator_process::log() const { return read_file(log_path_); }

run_result run_program(const std::string &executable, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &env, std::chrono::milliseconds timeout) {
  wchar_t temp[MAX_PATH + 1];
  wchar_t file[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // Passing 0 as the number makes Windows choose a unique name and create the file, which spawn
  // then opens for appending.
  if (GetTempFileNameW(temp, L"ztr", 0, file) == 0) return {-1, "cannot create an output file"};
  const std::string output_path = std::filesystem::path(file).string();
  run_result result{-1, {}};
  if (auto process = spawn(executable, arguments, env, output_path); !process) {
    result.output = process.error();
  } else {
    if (const auto code = wait_for_exit(*process, timeout)) {
      result.exit_status = *code;
    } else {
      // Reports 137 after a timeout, the same value as the POSIX side. The wait lets the process
      // finish before its output is read and the file deleted.
      TerminateProcess(*process, 128 + 9);
      WaitForSingleObject(*process, INFINITE);
      result.exit_status = 128 + 9;
    }
    CloseHandle(*process);
  }
  // Keeps the message of a failed spawn, which would otherwise be replaced by the empty file's
  // text.
  if (result.output.empty()) result.output = read_file(output_path);
  DeleteFileW(file);
  return result;
}

}  // namespace zentile::testing
