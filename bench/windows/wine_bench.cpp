// zentile-wine-bench: the Windows build's round trip under Wine. zentile_set_sprite_position
// and zentile_get_sprite_position go through zentile.dll, Wine's RPC runtime and the
// Windows emulator; beside each, in alternating blocks, a raw ping-pong over a named pipe
// between two processes carries the same payload sizes with the Linux protocol's frame
// headers. Wine's runtime is not Windows', so the ratio has no target.
//
//   zentile-wine-bench CALL:REQUEST:REPLY...   prints one JSON object on standard output
//   zentile-wine-bench --echo PIPE             the pipe's other end (started by the first)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "zentile.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Two 32-bit fields: the reply's payload size at 0 and the request's at 4.
constexpr std::size_t call_header = 8;
constexpr std::size_t reply_header = 12;
// Upper bound for header plus payload in either direction. The frame buffers on both sides have
// this size, so parse_case and serve_echo check against it.
constexpr std::size_t max_frame = 64 * 1024;
constexpr int block = 8;               // round trips of one kind before the other kind's
constexpr int blocks_per_round = 250;  // 2,000 of each per round
constexpr int rounds = 5;              // the median round counts

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

// Writes the low byte first, whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::uint8_t *out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t *in) {
  // Each byte is widened to unsigned before its shift; promoted to int instead, a top byte of 0x80
  // or more would shift into the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// WriteFile may report fewer bytes than asked, so the rest goes out in further calls.
bool write_all(HANDLE pipe, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// Reads until at least `want` bytes are in the buffer. `have` carries the fill level in and out,
// so a later call continues where this one stopped. Each read asks for all the free room, so that
// one system call can bring in a header and its payload; `capacity` must not be below `want`.
bool read_until(HANDLE pipe, std::uint8_t *buffer, std::size_t capacity, std::size_t &have,
                std::size_t want) {
  while (have < want) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer + have, static_cast<DWORD>(capacity - have), &got, nullptr) ||
        got == 0)
      return false;
    have += got;
  }
  return true;
}

// The echo end: answers a request whose header names the reply's payload size.
int serve_echo(const std::wstring &name) {
  const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  std::vector<std::uint8_t> in(max_frame), out(max_frame, 1);
  for (;;) {
    // Starting from zero drops nothing, because the client sends its next request only after it
    // has the whole reply.
    std::size_t have = 0;
    // With a 12-byte payload this wants 8 bytes but may get all 20; the second read_until then
    // makes no system call. A pipe that ends before a full header counts as the normal end.
    if (!read_until(pipe, in.data(), in.size(), have, call_header)) return 0;
    const std::uint32_t reply = get_u32(in.data());
    const std::uint32_t length = get_u32(in.data() + 4);
    if (call_header + length > in.size() || reply_header + reply > out.size()) return 3;
    if (!read_until(pipe, in.data(), call_header + length, have, call_header + length)) return 4;
    put_u32(out.data(), 0);
    put_u32(out.data() + 4, 0);
    put_u32(out.data() + 8, reply);
    if (!write_all(pipe, out.data(), reply_header + reply)) return 5;
  }
}

std::wstring this_program() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

// The client end of the raw ping-pong, with its echo process.
class raw_pipe {
 public:
  raw_pipe() {
    const std::wstring name =
        L"\\\\.\\pipe\\zentile-wine-bench-" + std::to_wstring(GetCurrentProcessId());
    // The pipe has to exist before the echo process starts, since that process opens it by name at
    // once and leaves with code 2 if it cannot.
    pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, max_frame,
                             max_frame, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) fail("CreateNamedPipe");
    // Not const, because CreateProcessW may write to its command line; the quotes keep a path with
    // spaces one argument.
    std::wstring command = L"\"" + this_program() + L"\" --echo " + name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child_))
      fail("CreateProcess of the echo process");
    // The echo process may open the pipe before this call; ERROR_PIPE_CONNECTED reports just that
    // and counts as success.
    if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      fail("ConnectNamedPipe");
  }
  ~raw_pipe() {
    CloseHandle(pipe_);  // the echo process sees the end and leaves
    // The wait must follow the close, or the echo process would still sit in its read and the full
    // 5 seconds would pass.
    WaitForSingleObject(child_.hProcess, 5000);
    CloseHandle(child_.hProcess);
    CloseHandle(child_.hThread);
  }
  raw_pipe(const raw_pipe &) = delete;
  raw_pipe &operator=(const raw_pipe &) = delete;

  // Sizes are payload bytes. With their headers they must fit max_frame, which parse_case checks
  // and this method does not.
  void round_trip(std::size_t request, std::size_t reply) {
    put_u32(out_.data(), static_cast<std::uint32_t>(reply));
    put_u32(out_.data() + 4, static_cast<std::uint32_t>(request));
    if (!write_all(pipe_, out_.data(), call_header + request)) fail("WriteFile");
    std::size_t have = 0;
    if (!read_until(pipe_, in_.data(), in_.size(), have, reply_header + reply)) fail("ReadFile");
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION child_{};
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(max_frame, 1);
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(max_frame);
};

void check(zentile_status status, const char *call) {
  if (status != ZENTILE_OK)
    throw std::runtime_error(std::string(call) + ": " + zentile_strerror(status));
}

struct call_case {
  std::string name;
  std::size_t request = 0, reply = 0;
};

call_case parse_case(const std::string &arg) {
  const auto first = arg.find(':'), second = arg.rfind(':');
  if (first == std::string::npos || first == second)
    throw std::invalid_argument("expected CALL:REQUEST:REPLY, got " + arg);
  // For set_sprite_position:24:4 the colons are at 19 and 22, so the middle number has 22 - 19 - 1
  // = 2 characters. std::stoul throws when it finds no digits, and main reports that too.
  call_case c{arg.substr(0, first), std::stoul(arg.substr(first + 1, second - first - 1)),
              std::stoul(arg.substr(second + 1))};
  if (c.name != "set_sprite_position" && c.name != "get_sprite_position")
    throw std::invalid_argument("no such call: " + c.name);
  if (c.request + call_header > max_frame || c.reply + reply_header > max_frame)
    throw std::invalid_argument("frames larger than " + std::to_string(max_frame) + " bytes");
  return c;
}

// Sorts its own copy and needs at least one value. Of five rounds it returns index 2, so two slow
// outliers cannot become the result.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const std::vector<call_case> &cases) {
  // Started before zentile_open so that there is an engine to connect to, and declared first so
  // that it is destroyed last.
  zentile::testing::emulator_process emulator;
  if (auto started = emulator.start(); !started)
    throw std::runtime_error("cannot start the emulator: " + started.error());
  zentile_context *ctx = nullptr;
  check(zentile_open(nullptr, &ctx), "zentile_open");
  zentile_sprite sprite = 0;
  check(zentile_create_sprite(ctx, &sprite), "zentile_create_sprite");
  raw_pipe raw;

  std::printf("{\"cases\": [");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const call_case &c = cases[i];
    const auto call = [&] {
      float x = 0, y = 0;
      if (c.name == "set_sprite_position")
        check(zentile_set_sprite_position(ctx, sprite, 1.5f, 2.5f), "zentile_set_sprite_position");
      else
        check(zentile_get_sprite_position(ctx, sprite, &x, &y), "zentile_get_sprite_position");
    };
    for (int w = 0; w < 200; ++w) {  // warm up both
      call();
      raw.round_trip(c.request, c.reply);
    }
    std::vector<double> exchange_ns, pipe_ns;
    for (int r = 0; r < rounds; ++r) {
      clock_type::duration ours{}, theirs{};
      for (int b = 0; b < blocks_per_round; ++b) {
        // Short alternating blocks expose both kinds to the same drift in machine load. `middle`
        // ends one measurement and begins the other.
        const auto start = clock_type::now();
        for (int k = 0; k < block; ++k) raw.round_trip(c.request, c.reply);
        const auto middle = clock_type::now();
        for (int k = 0; k < block; ++k) call();
        ours += clock_type::now() - middle;
        theirs += middle - start;
      }
      // 250 * 8 = 2,000 calls of each kind: 50 ms in total gives 25,000 ns a call.
      const double n = static_cast<double>(blocks_per_round) * block;
      exchange_ns.push_back(std::chrono::duration<double, std::nano>(ours).count() / n);
      pipe_ns.push_back(std::chrono::duration<double, std::nano>(theirs).count() / n);
    }
    // Names need no JSON escaping, since parse_case lets only two plain ones through.
    std::printf(
        "%s{\"name\": \"%s\", \"request\": %zu, \"reply\": %zu, \"exchange_ns\": %.1f, "
        "\"pipe_ns\": %.1f, \"rounds\": %d, \"calls_per_round\": %d}",
        i == 0 ? "" : ", ", c.name.c_str(), c.request, c.reply, median(exchange_ns),
        median(pipe_ns), rounds, blocks_per_round * block);
  }
  std::printf("]}\n");
  (void)zentile_destroy_sprite(ctx, sprite);
  (void)zentile_close(ctx);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--echo") {
      // Widening char by char is enough because raw_pipe builds the name from ASCII text and
      // digits.
      const std::string name = argv[2];
      return serve_echo(std::wstring(name.begin(), name.end()));
    }
    std::vector<call_case> cases;
    for (int i = 1; i < argc; ++i) cases.push_back(parse_case(argv[i]));
    if (cases.empty())
      throw std::invalid_argument("usage: zentile-wine-bench CALL:REQUEST:REPLY...");
    return run(cases);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zentile-wine-bench: %s\n", e.what());
    return 1;
  }
}
