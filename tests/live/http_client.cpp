/*
 * Exchanges HTTP with a server on the loopback address in two ways that end in the same reply
 * type. The raw way connects, writes the caller's bytes, collects what comes back until the peer
 * closes, and only then splits it into status, headers and body. The library way leaves that to
 * httplib and copies its result across. Both store header names in lower case, which the exact
 * lookup in header() depends on.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <httplib.h>

namespace zentile::testing {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char *loopback = "127.0.0.1";

// Closes the descriptor on every return path of http_exchange. Copying is deleted because two
// owners would close the same number twice, perhaps hitting a descriptor opened in between.
class socket_fd {
 public:
  explicit socket_fd(int fd) : fd_(fd) {}
  ~socket_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socket_fd(const socket_fd &) = delete;
  socket_fd &operator=(const socket_fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll resumes with what is left instead of the
    // full wait. The cast truncates: with 0.9 ms left the count is 0 and the wait is over.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can be
  // negative, hence unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::expected<http_reply, std::string> parse(const std::string &raw) {
  const std::size_t end_of_head = raw.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return std::unexpected("no complete reply head: " + raw);
  http_reply reply;
  std::string_view head(raw.data(), end_of_head);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters, so this length keeps offsets 9 to 11, the status
  // digits, within the line.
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
  // Skips the four bytes of the blank line. The rest stays as received, so a chunked body would
  // keep its chunk sizes.
  reply.body = raw.substr(end_of_head + 4);
  return reply;
}

}  // namespace

std::string http_reply::header(const std::string &lower_case_name) const {
  const auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

std::expected<http_reply, std::string> http_exchange(std::uint16_t port, std::string_view request,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  socket_fd sock(connect_loopback(port));
  if (sock.get() < 0)
    return std::unexpected("cannot connect: " + std::string(std::strerror(errno)));
  while (!request.empty()) {
    if (!ready(sock.get(), POLLOUT, deadline)) return std::unexpected("timed out sending");
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default kill the test process. A send may take only part of the data, so the loop drops what
    // went out and repeats.
    const ssize_t sent = ::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) return std::unexpected("cannot send: " + std::string(std::strerror(errno)));
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string raw;
  char buffer[16384];
  for (;;) {
    if (!ready(sock.get(), POLLIN, deadline)) return std::unexpected("timed out reading: " + raw);
    const ssize_t got = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      // A reset after some bytes have arrived counts as the end of the reply, and parse decides
      // whether the head is complete. A reset before the first byte is an error.
      if (errno == ECONNRESET && !raw.empty()) break;
      return std::unexpected("cannot read: " + std::string(std::strerror(errno)));
    }
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return parse(raw);
}

std::expected<http_reply, std::string> http_request(std::uint16_t port, std::string_view method,
                                                    std::string_view target) {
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
  // False only when no reply was obtained; a status such as 404 is a reply like any other.
  if (!result) return std::unexpected("no reply: " + httplib::to_string(result.error()));
  http_reply reply;
  reply.status = result->status;
  for (const auto &[name, value] : result->headers) reply.headers[lower(name)] = value;
  reply.body = result->body;
  return reply;
}

int open_idle_connection(std::uint16_t port) { return connect_loopback(port); }

int listening_socket(std::uint16_t *port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address leaves port 0, which makes the kernel pick a free one at bind; getsockname
  // then reads back which. On failure *port is left untouched.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace zentile::testing
