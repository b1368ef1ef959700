/*
 * Sends HTTP requests over TCP to a server on the loopback address and turns the reply into a
 * status, a header map and a body. Small platform wrappers hide the differences between Winsock
 * and POSIX sockets, and the exchange and the raw socket helpers are built on them. A whole
 * exchange connects, sends, reads until the server closes, then parses what came. The raw helpers
 * hand out plain descriptors instead, so a test can stay silent, send byte by byte or stop
 * reading, and must close them itself.
 */
#include "http_client.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>

#  include <httplib.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zentile::testing {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char *loopback = "127.0.0.1";

#if defined(_WIN32)
// Winsock, held for the process from the first call. Its SOCKETs fit an int.
void use_winsock() {
  // The static local runs WSAStartup once even when several threads make their first socket
  // together. If it fails, socket creation fails too, and callers see -1.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
int socket_error() { return WSAGetLastError(); }
std::string error_text(int code) { return "Winsock error " + std::to_string(code); }
constexpr int reset_error = WSAECONNRESET;
constexpr short readable = POLLRDNORM, writable = POLLWRNORM;
// Returns above 0 when the socket has something to report, 0 on timeout and below 0 on error, like
// its POSIX twin.
int poll_one(int fd, short events, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
  return WSAPoll(&p, 1, ms);
}
int send_some(int fd, std::string_view bytes) {
  return ::send(static_cast<SOCKET>(fd), bytes.data(), static_cast<int>(bytes.size()), 0);
}
int recv_some(int fd, char *buffer, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
}
using socklen_t = int;
#else
void use_winsock() {}
int socket_error() { return errno; }
std::string error_text(int code) { return std::strerror(code); }
constexpr int reset_error = ECONNRESET;
constexpr short readable = POLLIN, writable = POLLOUT;
int poll_one(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms);
}
int send_some(int fd, std::string_view bytes) {
  // Without MSG_NOSIGNAL, sending to a connection the server has already closed could raise
  // SIGPIPE and end the whole test process instead of returning an error.
  return static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}
int recv_some(int fd, char *buffer, std::size_t size) {
  return static_cast<int>(::recv(fd, buffer, size, 0));
}
#endif

int new_socket() {
  use_winsock();
#if defined(_WIN32)
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. It may hold -1, which close_connection ignores.
class socket_fd {
 public:
  explicit socket_fd(int fd) : fd_(fd) {}
  ~socket_fd() { close_connection(fd_); }
  socket_fd(const socket_fd &) = delete;
  socket_fd &operator=(const socket_fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_loopback(std::uint16_t port) {
  const int fd = new_socket();
  if (fd < 0) return -1;
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    // Closing may overwrite the error, so it is saved first and put in errno afterwards. On
    // Windows errno then carries the Winsock code, which error_text expects there.
    const int error = socket_error();
    close_connection(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so an interrupted poll does not lengthen the wait. The cast
    // truncates: with 0.9 ms left it gives 0, which counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    const int n = poll_one(fd, events, static_cast<int>(left.count()));
    // Also true when the peer hung up or the socket failed; the send or receive that follows then
    // reports it.
    if (n > 0) return true;
    if (n < 0 && socket_error() != EINTR) return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits raw bytes at the first blank line. Header lines without a colon are skipped, and of
// repeated names the last value wins. Content-Length is not compared with the body.
std::expected<http_reply, std::string> parse(const std::string &raw) {
  const std::size_t end_of_head = raw.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return std::unexpected("no complete reply head: " + raw);
  http_reply reply;
  std::string_view head(raw.data(), end_of_head);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the digits are at
  // offsets 9 to 11.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12)
    return std::unexpected("not a status line: " + std::string(status_line));
  std::from_chars(status_line.data() + 9, status_line.data() + 12, reply.status);
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    const std::size_t next = head.find("\r\n");
    const std::string_view line = head.substr(0, next);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers[lower(line.substr(0, colon))] = std::string(value);
    }
    head.remove_prefix(next == std::string_view::npos ? head.size() : next + 2);
  }
  // Everything after the first head, so with several answers on one connection the later ones,
  // heads included, end up here.
  reply.body = raw.substr(end_of_head + 4);
  return reply;
}

}  // namespace

// A missing header and one with an empty value both give an empty string.
std::string http_reply::header(const std::string &lower_case_name) const {
  const auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

std::expected<http_reply, std::string> http_exchange(std::uint16_t port, std::string_view request,
                                                     std::chrono::milliseconds timeout) {
  // One deadline covers sending and reading together, and the time spent connecting counts against
  // it, though connect itself is not cut off by it.
  const auto deadline = clock::now() + timeout;
  socket_fd sock(connect_loopback(port));
  if (sock.get() < 0) return std::unexpected("cannot connect: " + error_text(errno));
  while (!request.empty()) {
    if (!ready(sock.get(), writable, deadline)) return std::unexpected("timed out sending");
    const int sent = send_some(sock.get(), request);
    if (sent < 0) return std::unexpected("cannot send: " + error_text(socket_error()));
    // A send may take only part of the bytes; the rest goes out on the next turn.
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string raw;
  char buffer[16384];
  for (;;) {
    if (!ready(sock.get(), readable, deadline)) return std::unexpected("timed out reading: " + raw);
    const int got = recv_some(sock.get(), buffer, sizeof buffer);
    // Only the server's close ends the reply, so a request that leaves the connection open runs
    // into the timeout.
    if (got == 0) break;
    if (got < 0) {
      const int error = socket_error();
      // A server that closes with request bytes still unread can cause a reset after its answer.
      // Bytes already received are kept, and parse still demands a complete head.
      if (error == reset_error && !raw.empty()) break;
      return std::unexpected("cannot read: " + error_text(error));
    }
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return parse(raw);
}

std::expected<http_reply, std::string> http_request(std::uint16_t port, std::string_view method,
                                                    std::string_view target) {
#if defined(_WIN32)
  // No cpp-httplib for the cross build: the request it would send, by hand.
  return http_exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nAccept: */*\r\n"
                                         "Connection: close\r\n\r\n",
                                         method, target, loopback, port));
#else
  httplib::Client client(loopback, port);
  client.set_keep_alive(false);  // "Connection: close"
  client.set_url_encode(false);  // the target goes out as written
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  client.set_write_timeout(10);
  httplib::Request request;
  request.method = std::string(method);
  request.path = std::string(target);
  const httplib::Result result = client.send(request);
  if (!result) return std::unexpected("no reply: " + httplib::to_string(result.error()));
  http_reply reply;
  reply.status = result->status;
  // Names are lower-cased as in parse, so header() finds them whichever path made the reply.
  for (const auto &[name, value] : result->headers) reply.headers[lower(name)] = value;
  reply.body = result->body;
  return reply;
#endif
}

int open_idle_connection(std::uint16_t port) { return connect_loopback(port); }

int listening_socket(std::uint16_t *port) {
  const int fd = new_socket();
  if (fd < 0) return -1;
  // Port 0 lets the system pick a free port, which getsockname then reads back. The caller's port
  // is written only on success.
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close_connection(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Blocks without a deadline while the peer does not read. On false, some of the bytes may already
// have been sent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = send_some(fd, bytes);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  // A close by the peer counts as readable too; the next receive then returns 0.
  return poll_one(fd, readable, static_cast<int>(timeout.count())) == 1;
}

int receive_some(int fd, char *buffer, std::size_t size) { return recv_some(fd, buffer, size); }

void set_receive_buffer(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

void close_connection(int fd) {
  if (fd < 0) return;
#if defined(_WIN32)
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

}  // namespace zentile::testing
