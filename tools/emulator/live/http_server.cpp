#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "http_parse.h"
#include "http_socket.h"

namespace zentile::emulator::live {

namespace {

using clock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) {
  // The bytes are taken as unsigned char because tolower is undefined for negative values, which a
  // plain char above 0x7f may be.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The characters HTTP allows in a method or a header name. Blanks, colons and control characters
// are not among them, which is what lets parse_head reject malformed names with one test.
bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return token_char(c); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `list` (a comma-separated header value) holds `word`, in any case.
bool lists(std::string_view list, std::string_view word) {
  // For "keep-alive, Close" and the word "close", the first round compares "keep-alive", and the
  // second trims " Close" and matches without regard to case.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (same_name(trimmed(list.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace

// Checks the request line, then each header line, then the rules that need all headers at once,
// and returns the first refusal met. Nothing is copied: method, target and headers are views into
// head, so head's bytes must outlive the request.
std::expected<http_request, refusal> parse_head(std::string_view head, const http_limits &limits) {
  http_request req;
  const std::size_t first_end = head.find("\r\n");
  const std::string_view line = head.substr(0, first_end);
  if (line.size() > limits.line_bytes)
    return std::unexpected(refusal{431, "request line too long"});
  const std::size_t sp1 = line.find(' ');
  // Without the test, npos + 1 would wrap to 0 and search the line from its start. In "GET /a
  // HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4. A doubled blank
  // leaves an empty target or a version that starts with a blank, and both get a 400.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(refusal{400, "not a request line"});
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // The target may hold visible ASCII only; other bytes have to arrive percent-encoded.
  if (!token(req.method) || req.target.empty() ||
      !std::ranges::all_of(req.target, [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
    return std::unexpected(refusal{400, "not a request line"});
  if (version == "HTTP/1.1")
    req.minor_version = 1;
  else if (version == "HTTP/1.0")
    req.minor_version = 0;
  else if (version.starts_with("HTTP/"))
    return std::unexpected(refusal{505, "only HTTP/1.0 and HTTP/1.1"});
  else
    return std::unexpected(refusal{400, "not a request line"});

  std::string_view rest =
      first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.size() > limits.line_bytes)
      return std::unexpected(refusal{431, "a header line too long"});
    // Tested before the line is added, so with a limit of 100 the 101st line is the one refused.
    if (req.headers.size() == limits.header_count)
      return std::unexpected(refusal{431, "too many header lines"});
    const std::size_t colon = field.find(':');
    // A line folded onto the last (obsolete) or a name with blanks before its colon.
    if (colon == std::string_view::npos || !token(field.substr(0, colon)))
      return std::unexpected(refusal{400, "not a header line"});
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (std::ranges::any_of(value,
                            [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }))
      return std::unexpected(refusal{400, "a control character in a header"});
    req.headers.emplace_back(field.substr(0, colon), value);
  }
  const auto hosts =
      std::ranges::count_if(req.headers, [](const auto &h) { return same_name(h.first, "Host"); });
  if (req.minor_version == 1 && hosts == 0) return std::unexpected(refusal{400, "no Host"});
  // Of two, the view's check would read one and a proxy might forward by the other.
  if (hosts > 1) return std::unexpected(refusal{400, "more than one Host"});
  // No request here has a body, and one not read would be taken for the next request.
  if (req.header("Transfer-Encoding")) return std::unexpected(refusal{413, "no body is taken"});
  // Goes through all the headers itself, as header() would give only the first Content-Length and
  // miss a second one that differs. The value is compared as text: "0" passes, "00" is refused.
  for (const auto &[name, value] : req.headers)
    if (same_name(name, "Content-Length") && value != "0")
      return std::unexpected(refusal{413, "no body is taken"});
  return req;
}

std::optional<std::string_view> http_request::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

void http_response::set_header(std::string_view name, std::string value) {
  // The replaced header keeps its place and the spelling of its name; only the value changes.
  for (auto &[n, v] : headers)
    if (same_name(n, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

bool http_response::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto &h) { return same_name(h.first, name); });
}

void http_response::set_body(std::string content, std::string type) {
  set_body(std::make_shared<const std::string>(std::move(content)), std::move(type));
}

void http_response::set_body(std::shared_ptr<const std::string> content, std::string type) {
  body = std::move(content);
  pieces.reset();
  set_header("Content-Type", std::move(type));
}

void http_response::set_body(std::shared_ptr<const std::vector<std::string>> content,
                             std::string type) {
  body.reset();
  pieces = std::move(content);
  set_header("Content-Type", std::move(type));
}

void http_response::set_text(int code, std::string_view text) {
  status = code;
  set_body(std::string(text) + "\n", "text/plain; charset=utf-8");
}

struct http_server::state {
  settings config;
  http_handler handler;
  net::network network;  // first in, last out
  std::uint16_t port = 0;
  net::socket listener;
  net::wake_up stop_event;  // set once stopped: every thread waits on it
  net::wake_up room_event;  // set when a connection ends
  // Where the system cannot make a listener refuse from another thread, the acceptor
  // closes it, and stop() waits for that.
  std::mutex listener_mutex;
  std::condition_variable listener_closed;
  std::thread acceptor;
  std::atomic<bool> stopped{false}, finished{false};

  struct connection {
    std::thread thread;
    clock::time_point accepted = clock::now();
    std::atomic<bool> done{false};
    // Set by its thread: whether a request proved the client was shown the URL, whether
    // it waits for a request of which nothing has arrived, and whether it is answering
    // one whose head came whole.
    std::atomic<bool> authenticated{false}, idle{true}, answering{false};
    bool displaced = false;  // the acceptor's only
    // Closed by its thread, shut down by the acceptor to displace it: under `mutex`,
    // so that the acceptor never touches a number already reused.
    std::mutex mutex;
    net::socket fd;
  };
  std::list<connection> connections;  // the acceptor's only

  void accept_loop();
  // The connection to displace for a newcomer when every slot is taken: the oldest that
  // has not proved itself within its first moments and has no request waiting or being
  // answered, else the oldest idle one; null when none may go.
  connection *displaceable();
  // Whether bytes wait for `c`'s thread in the kernel: a request that came, not yet read
  // on a loaded machine, is not cut off.
  static bool unread_bytes(connection &c);
  void serve(connection &c);
  // Waits until `fd` can be read (or `write`n) or `deadline` passes; false when it
  // passed, or when the server is stopping.
  bool wait(const net::socket &fd, bool write, clock::time_point deadline) const;
  bool send_all(const net::socket &fd, std::string_view bytes, clock::time_point deadline) const;
  bool answer(const net::socket &fd, const http_response &res, bool head_only, bool closing,
              clock::time_point deadline) const;
  // Answers `status` and closes: the client may still be sending, and unread bytes
  // would make the kernel reset the connection before the client read the answer, so
  // a little more is read and dropped first.
  void refuse(const net::socket &fd, int status, std::string_view text,
              clock::time_point deadline) const;
};

bool http_server::state::wait(const net::socket &fd, bool write, clock::time_point deadline) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    net::wait_entry entries[2] = {{.s = fd.get(), .read = !write, .write = write},
                                  {.s = stop_event.waitable(), .read = true}};
    if (!net::wait(entries, static_cast<int>(left))) return false;
    if (entries[1].ready) return false;
    if (entries[0].ready) return true;  // ready, or an error the next call reports
  }
}

bool http_server::state::send_all(const net::socket &fd, std::string_view bytes,
                                  clock::time_point deadline) const {
  while (!bytes.empty()) {
    const net::transfer sent = net::send_some(fd, bytes);
    if (sent.outcome == net::transfer::moved) {
      bytes.remove_prefix(sent.bytes);
    } else if (sent.outcome == net::transfer::again) {
      if (!wait(fd, true, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool http_server::state::answer(const net::socket &fd, const http_response &res, bool head_only,
                                bool closing, clock::time_point deadline) const {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason(res.status));
  for (const auto &[name, value] : res.headers) head += fmt::format("{}: {}\r\n", name, value);
  for (const auto &[name, value] : config.headers)
    if (!res.has_header(name)) head += fmt::format("{}: {}\r\n", name, value);
  std::size_t length = res.body ? res.body->size() : 0;
  if (res.pieces)
    for (const std::string &piece : *res.pieces) length += piece.size();
  head += fmt::format("Content-Length: {}\r\n", length);
  if (closing) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send_all(fd, head, deadline)) return false;
  if (head_only) return true;
  if (res.body && !send_all(fd, *res.body, deadline)) return false;
  if (res.pieces)
    for (const std::string &piece : *res.pieces)
      if (!send_all(fd, piece, deadline)) return false;
  return true;
}

void http_server::state::refuse(const net::socket &fd, int status, std::string_view text,
                                clock::time_point deadline) const {
  http_response res;
  res.set_text(status, text);
  if (!answer(fd, res, false, true, deadline)) return;
  net::shutdown(fd, false);
  constexpr std::size_t drain_bytes = 256 * 1024;
  constexpr auto drain_time = std::chrono::milliseconds(250);
  const auto drained_by = std::min(deadline, clock::now() + drain_time);
  char chunk[4096];
  for (std::size_t drained = 0; drained < drain_bytes && wait(fd, false, drained_by);) {
    const net::transfer got = net::receive(fd, chunk, sizeof chunk);
    if (got.outcome == net::transfer::closed || got.outcome == net::transfer::failed) return;
    drained += got.bytes;
  }
}

void http_server::state::serve(connection &c) {
  const net::socket &fd = c.fd;
  const http_limits &limits = config.limits;
  // Until a request proves the client was shown the URL, everything the connection
  // does ends by this moment.
  const auto life_end = c.accepted + limits.unauthenticated_time;
  const auto bounded = [&](clock::time_point t) {
    return c.authenticated ? t : std::min(t, life_end);
  };
  std::string buffer;  // at most limits.head_bytes + the blank line
  for (;;) {
    const auto deadline = bounded(clock::now() + limits.request_time);
    std::size_t end = 0;
    for (;;) {
      // Blank lines before a request are skipped, as a client may send them after a body.
      while (buffer.starts_with("\r\n")) buffer.erase(0, 2);
      c.idle = buffer.empty();
      if ((end = buffer.find("\r\n\r\n")) != std::string::npos) break;
      const std::size_t room = limits.head_bytes + 4 - buffer.size();
      if (room == 0)
        return refuse(fd, 431, "the request's head is too large",
                      bounded(clock::now() + limits.answer_time));
      if (!wait(fd, false, deadline)) {
        if (!buffer.empty() && !stopped)
          refuse(fd, 408, "the request took too long to arrive",
                 bounded(clock::now() + limits.answer_time));
        return;
      }
      char chunk[4096];
      const net::transfer got = net::receive(fd, chunk, std::min(sizeof chunk, room));
      if (got.outcome == net::transfer::again) continue;
      if (got.outcome != net::transfer::moved) return;
      buffer.append(chunk, got.bytes);
    }
    c.idle = false;
    c.answering = true;
    const auto answer_by = [&] { return bounded(clock::now() + limits.answer_time); };
    if (end > limits.head_bytes)
      return refuse(fd, 431, "the request's head is too large", answer_by());
    auto req = parse_head(std::string_view(buffer).substr(0, end), limits);
    if (!req) return refuse(fd, req.error().status, req.error().text, answer_by());
    req->stopped = &stopped;
    http_response res;
    const auto connection = req->header("Connection");
    try {
      handler(*req, res);
    } catch (...) {
      res = http_response();
      res.set_text(500, "the server failed to answer");
    }
    if (res.authenticated) c.authenticated = true;
    const bool closing = req->minor_version == 0 || (connection && lists(*connection, "close")) ||
                         !res.authenticated || stopped;
    const bool sent = answer(fd, res, req->method == "HEAD", closing, answer_by());
    c.answering = false;
    if (!sent || closing) return;
    res = http_response();     // the body is not held while the next request is awaited
    buffer.erase(0, end + 4);  // a request sent before this answer (pipelined) stays
  }
}

bool http_server::state::unread_bytes(connection &c) {
  std::lock_guard lock(c.mutex);
  return c.fd && net::unread_bytes(c.fd) > 0;
}

http_server::state::connection *http_server::state::displaceable() {
  // A newcomer's chance to show the secret, however many connect after it: the owner's
  // browser sends its request at once, but its thread may wait for a loaded machine.
  constexpr auto chance = std::chrono::milliseconds(250);
  const auto now = clock::now();
  connection *idle = nullptr;
  for (connection &c : connections) {
    if (c.done || c.displaced) continue;
    if (!c.authenticated && !c.answering && now - c.accepted >= chance && !unread_bytes(c))
      return &c;
    if (c.authenticated && idle == nullptr && c.idle && !unread_bytes(c)) idle = &c;
  }
  return idle;
}

void http_server::state::accept_loop() {
  // While every slot is taken, how often the acceptor looks again for a connection it
  // may displace: one becomes idle without a word to the acceptor.
  constexpr int full_poll_ms = 50;
  for (;;) {
    connections.remove_if([](connection &c) {
      if (!c.done) return false;
      c.thread.join();
      return true;
    });
    const std::size_t serving = static_cast<std::size_t>(
        std::ranges::count_if(connections, [](const connection &c) { return !c.displaced; }));
    // Displaced connections end within moments; threads stay bounded meanwhile.
    const bool full = serving >= config.limits.connections;
    connection *victim = nullptr;
    if (full && connections.size() < 2 * config.limits.connections) victim = displaceable();
    const bool room = !full || victim != nullptr;
    net::wait_entry entries[3] = {{.s = stop_event.waitable(), .read = true},
                                  {.s = room_event.waitable(), .read = true},
                                  {.s = listener.get(), .read = room}};
    if (!net::wait(entries, full ? full_poll_ms : -1)) break;
    if (entries[0].ready) break;
    if (entries[1].ready) room_event.drain();
    if (!entries[2].ready) continue;
    net::accepted accepted = net::accept_from(listener);
    if (accepted.outcome != net::accepted::connection) {
      if (accepted.outcome == net::accepted::out_of_room)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a moment for room
      continue;
    }
    if (full) {
      // Chosen before the accept; it may have ended since, which made room anyway.
      victim = displaceable();
      if (victim != nullptr) {
        victim->displaced = true;
        std::lock_guard lock(victim->mutex);
        if (victim->fd) net::shutdown(victim->fd, true);
      }
    }
    try {
      connection &c = connections.emplace_back();
      c.fd = std::move(accepted.s);
      c.thread = std::thread([this, &c] {
        try {
          serve(c);
        } catch (...) {
          // Out of memory for a request's bytes: the connection closes below.
        }
        {
          std::lock_guard lock(c.mutex);
          c.fd.reset();
        }
        c.done = true;
        room_event.notify();
      });
    } catch (...) {
      if (!connections.empty() && !connections.back().thread.joinable()) connections.pop_back();
    }
  }
  {
    std::lock_guard lock(listener_mutex);
    listener.reset();
  }
  listener_closed.notify_all();
  for (connection &c : connections) c.thread.join();
  connections.clear();
  finished = true;
}

http_server::http_server(std::unique_ptr<state> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<http_server>, std::string> http_server::start(settings config,
                                                                            http_handler handler) {
  auto s = std::make_unique<state>();
  s->config = std::move(config);
  s->handler = std::move(handler);
  const std::uint16_t wanted = s->config.port;
  const std::string where =
      wanted != 0 ? fmt::format("127.0.0.1:{}", wanted) : std::string("127.0.0.1");
  if (!s->network.error().empty())
    return std::unexpected(fmt::format("cannot listen on {}: {}", where, s->network.error()));
  auto listening = net::listen_loopback(wanted, 64);
  if (!listening)
    return std::unexpected(fmt::format("cannot listen on {}: {}", where, listening.error()));
  s->listener = std::move(listening->listener);
  s->port = listening->port;
  if (!s->stop_event || !s->room_event)
    return std::unexpected(fmt::format("cannot serve on {}: {}", where, net::last_error()));
  state *raw = s.get();
  s->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<http_server>(new http_server(std::move(s)));
}

http_server::~http_server() {
  // The acceptor joins the connections' threads before it ends, so after this join no thread uses
  // the state. The server must not be destroyed from within a handler, whose thread would then
  // wait for itself.
  stop();
  state_->acceptor.join();
}

std::uint16_t http_server::port() const { return state_->port; }

void http_server::stop() {
  if (state_->stopped.exchange(true)) return;
  // The port refuses connections from now on; the acceptor closes it.
  std::unique_lock lock(state_->listener_mutex);
  const bool refusing = !state_->listener || net::stop_listening(state_->listener);
  state_->stop_event.notify();
  if (refusing) return;
  // Moments only: the acceptor takes the stop as soon as it looks.
  state_->listener_closed.wait_for(lock, std::chrono::seconds(1),
                                   [&] { return !state_->listener; });
}

bool http_server::finished() const { return state_->finished; }

}  // namespace zentile::emulator::live
