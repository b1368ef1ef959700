/*
 * Starts a headless chromium as a child process and drives it with JSON commands and answers over
 * two pipes. Launching prepares the profile folder, pipes and process; opening a URL then creates
 * a page and stores its session id, which the later page commands send along. Every command goes
 * through one routine that writes a numbered request and reads messages until the answer with that
 * number arrives, dropping whatever comes between. Bytes read too far wait in a buffer for the
 * next read. The destructor asks the browser to exit, kills it if it lingers, then closes the
 * pipes and deletes the profile.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <thread>

#include <flatbuffers/flexbuffers.h>
#include <flatbuffers/idl.h>
#include <fmt/format.h>

#include "spawn_support.h"

namespace zentile::testing {

namespace {

using clock = std::chrono::steady_clock;
// Bounds the wait for one command's answer as a whole, not each read.
constexpr auto call_timeout = std::chrono::seconds(20);
constexpr auto exit_timeout = std::chrono::seconds(5);

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One message from the browser, parsed (flatbuffers reads JSON into a FlexBuffer).
class message {
 public:
  static std::expected<message, std::string> parse(const std::string &text) {
    flatbuffers::Parser parser;
    flexbuffers::Builder builder;
    // The text quoted in the error is cut at 200 bytes, since an answer carrying a screenshot can
    // be huge.
    if (!parser.ParseFlexBuffer(text.c_str(), nullptr, &builder))
      return std::unexpected("unreadable message: " + parser.error_ + ": " + text.substr(0, 200));
    message m;
    m.bytes_ = builder.GetBuffer();
    return m;
  }

  // The map, like the references from at(), points into bytes_, so the message must outlive it.
  // text_at() copies its string out and may be used on a temporary.
  flexbuffers::Map root() const { return flexbuffers::GetRoot(bytes_).AsMap(); }

  // The value at a path of keys, or a null reference.
  flexbuffers::Reference at(std::initializer_list<const char *> keys) const {
    flexbuffers::Reference r = flexbuffers::GetRoot(bytes_);
    for (const char *key : keys) {
      // A missing key gives a null reference, which is not a map, so a path that breaks off early
      // ends here instead of failing.
      if (!r.IsMap()) return {};
      r = r.AsMap()[key];
    }
    return r;
  }

  std::string text_at(std::initializer_list<const char *> keys) const {
    const auto r = at(keys);
    return r.IsString() ? r.AsString().str() : std::string();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Each character adds 6 bits and each full 8 are taken off the top. For "TWFu", T is 19 and W is
// 22: after W there are 12 bits, 1238, and shifting right by 4 gives 77, the byte "M"; the 4 left
// over begin the next byte. Decoding stops at the first "=", and leftover bits are dropped.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::array<int, 256> value;
  value.fill(-1);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = int(i);
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::unexpected("not base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The cast keeps the low 8 bits, which discards bits of bytes already written out.
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// `fd` moved to a number of 10 or more, so that placing it at 3 or 4 in the child cannot
// overwrite the other one.
int high_fd(int fd) {
  // Takes over the descriptor it is given: the old number is closed and the caller owns the new
  // one.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::string chromium_executable() { return ZENTILE_CHROMIUM; }

std::expected<std::unique_ptr<browser>, std::string> browser::launch(int width, int height) {
  // The object exists before the steps that can fail, so an early return runs the destructor,
  // which releases just what has been stored in it by then.
  std::unique_ptr<browser> b(new browser());
  b->width_ = width;
  b->height_ = height;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zentile-chromium-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot create a profile folder");
  b->profile_dir_ = pattern;

  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
    return std::unexpected("cannot create pipes");
  const int child_reads = high_fd(commands[0]), child_writes = high_fd(answers[1]);
  b->to_browser_ = commands[1];
  b->from_browser_ = answers[0];
  ::signal(SIGPIPE, SIG_IGN);  // a browser that died is an error return

  std::vector<std::string> args{chromium_executable(),
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + b->profile_dir_ + "/profile",
                                "--remote-debugging-pipe",
                                fmt::format("--window-size={},{}", width, height)};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  args.push_back("about:blank");
  const std::vector<char *> argv = pointers_to(args);

  const std::string log_path = b->profile_dir_ + "/chromium.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output must be opened before the next action copies it to standard error; both then
  // end up in the log file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copies at 3 and 4 lose the close-on-exec flag, so they survive into chromium while the
  // original pipe ends, all opened with that flag, do not.
  posix_spawn_file_actions_adddup2(&actions, child_reads, 3);
  posix_spawn_file_actions_adddup2(&actions, child_writes, 4);
  const int error = posix_spawn(&b->pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_reads);
  ::close(child_writes);
  if (error != 0) {
    // After a failed spawn the pid is not meaningful; -1 keeps the destructor from waiting for or
    // killing it.
    b->pid_ = -1;
    return std::unexpected(fmt::format("cannot start {}: {} (scripts/setup installs chromium)",
                                       args[0], std::strerror(error)));
  }

  return b;
}

std::expected<void, std::string> browser::open(const std::string &url) {
  // A new page with the URL: a page navigated to another site moves to another process
  // and leaves its session behind.
  const auto target =
      call("Target.createTarget", fmt::format(R"({{"url":{}}})", json_quote(url)), false);
  if (!target) return std::unexpected(target.error() + "\n" + log());
  // The parse result needs no check, because call() returns only text it has already parsed.
  const auto target_id = message::parse(*target)->text_at({"result", "targetId"});
  const auto attached =
      call("Target.attachToTarget",
           fmt::format(R"({{"targetId":{},"flatten":true}})", json_quote(target_id)), false);
  if (!attached) return std::unexpected(attached.error());
  session_ = message::parse(*attached)->text_at({"result", "sessionId"});
  if (session_.empty()) return std::unexpected("no page session: " + *attached);
  // Goes to the session just stored, so it has to follow the attach. The override is repeated for
  // each page opened.
  const auto metrics =
      call("Emulation.setDeviceMetricsOverride",
           fmt::format(R"({{"width":{},"height":{},"deviceScaleFactor":1,"mobile":false}})", width_,
                       height_));
  if (!metrics) return std::unexpected(metrics.error());
  return {};
}

browser::~browser() {
  if (pid_ > 0) {
    (void)call("Browser.close", "{}", false);
    // The time starts after the close command has returned, so that command's own wait comes on
    // top.
    const auto deadline = clock::now() + exit_timeout;
    int status = 0;
    // Zero means still running; the child's pid, or an error, ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  // Removed only after the wait for the process, which writes to this folder. The log goes with
  // it, so log() must be read earlier. The error code keeps a failed removal from throwing in a
  // destructor.
  std::error_code ignored;
  if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ignored);
}

std::string browser::log() const { return read_file(profile_dir_ + "/chromium.log"); }

std::expected<std::string, std::string> browser::next_message(clock::time_point deadline) {
  for (;;) {
    // Messages end with a NUL byte, and one read may bring several or a part of one. If "A", NUL,
    // "B" arrives, "A" is returned and "B" stays until its own NUL comes. The buffer is searched
    // before the clock, so a message already received is returned even past the deadline.
    if (const std::size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return text;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::unexpected("the browser did not answer in time");
    pollfd p{from_browser_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return std::unexpected("cannot wait for the browser");
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // afresh.
    if (n <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(from_browser_, buffer, sizeof buffer);
    if (got == 0) return std::unexpected("the browser closed its pipe");
    if (got < 0 && errno != EINTR) return std::unexpected("cannot read from the browser");
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::string> browser::call(std::string_view method,
                                                      std::string_view params, bool to_page) {
  // Numbers are not reused, so a late answer to a command that timed out cannot be taken for a
  // later one's.
  const int id = next_id_++;
  // The object is left open so that a session id can still be added before the closing brace. The
  // params are inserted as they are and must already be valid JSON.
  std::string request =
      fmt::format(R"({{"id":{},"method":{},"params":{})", id, json_quote(method), params);
  if (to_page) request += R"(,"sessionId":)" + json_quote(session_);
  request += '}';
  request += '\0';
  // A pipe may accept only part of a long request, so the rest is sent until nothing is left.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t sent = ::write(to_browser_, rest.data(), rest.size());
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot send {} to the browser", method));
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  // One deadline covers all the messages read below, so a steady stream of events cannot prolong
  // the wait.
  const auto deadline = clock::now() + call_timeout;
  for (;;) {
    auto text = next_message(deadline);
    if (!text) return std::unexpected(fmt::format("{}: {}", method, text.error()));
    auto m = message::parse(*text);
    if (!m) return std::unexpected(m.error());
    const auto answer_id = m->root()["id"];
    if (!answer_id.IsNumeric() || answer_id.AsInt64() != id)
      continue;  // an event, or another answer
    if (const auto e = m->at({"error", "message"}); e.IsString())
      return std::unexpected(fmt::format("{}: {}", method, e.AsString().str()));
    return *text;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> browser::screenshot() {
  const auto r = call("Page.captureScreenshot", R"({"format":"png"})");
  if (!r) return std::unexpected(r.error());
  return base64_decode(message::parse(*r)->text_at({"result", "data"}));
}

std::expected<void, std::string> browser::move_mouse(double x, double y) {
  const auto r = call("Input.dispatchMouseEvent",
                      fmt::format(R"({{"type":"mouseMoved","x":{},"y":{}}})", x, y));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> browser::drag(
    const std::vector<std::pair<double, double>> &points) {
  if (points.empty()) return {};
  for (std::size_t i = 0; i < points.size(); ++i) {
    // For points A, B and C this sends a press at A, moves to B and C, and then a release at C. A
    // single point makes a plain click, and an empty list succeeds without sending anything.
    const char *type = i == 0 ? "mousePressed" : "mouseMoved";
    const auto [x, y] = points[i];
    const auto r = call("Input.dispatchMouseEvent",
                        fmt::format(R"({{"type":"{}","x":{},"y":{},"button":"left","buttons":1,)"
                                    R"("clickCount":1}})",
                                    type, x, y));
    if (!r) return std::unexpected(r.error());
  }
  const auto [x, y] = points.back();
  const auto r = call("Input.dispatchMouseEvent",
                      fmt::format(R"({{"type":"mouseReleased","x":{},"y":{},"button":"left",)"
                                  R"("buttons":0,"clickCount":1}})",
                                  x, y));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> browser::evaluate(const std::string &expression) {
  const auto r = call("Runtime.evaluate", fmt::format(R"({{"expression":{},"returnByValue":true}})",
                                                      json_quote(expression)));
  if (!r) return std::unexpected(r.error());
  const auto m = message::parse(*r);
  // A script that throws still gets an ordinary answer, with the exception inside its result, so
  // call() does not report it as an error.
  if (m->at({"result", "exceptionDetails"}).IsMap())
    return std::unexpected("the expression threw: " + *r);
  // The outer result is the protocol's, the inner one the script's value. A value that is not a
  // string, such as that of 1+1, comes back as an empty string, so expressions should convert to
  // text themselves.
  return m->text_at({"result", "result", "value"});
}

}  // namespace zentile::testing
