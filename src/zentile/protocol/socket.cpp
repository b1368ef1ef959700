#include "zentile/protocol/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zentile::protocol {

void skip_sent(iovec *&next, std::size_t &count, std::size_t sent) {
  while (count > 0 && sent >= next->iov_len) {
    sent -= next->iov_len;
    ++next;
    --count;
  }
  if (count > 0) {
    next->iov_base = static_cast<std::uint8_t *>(next->iov_base) + sent;
    next->iov_len -= sent;
  }
}

namespace {

// A connect cut short by a signal goes on in the background; wait for its verdict.
int finish_interrupted_connect(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  // A zero timeout means no limit, which poll spells as -1; its own 0 would return at once.
  const int wait_ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  for (;;) {
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) return EAGAIN;
    if (ready > 0) break;
    if (errno != EINTR) return errno;
  }
  // Readiness says that the connect has ended, not that it succeeded; SO_ERROR holds the outcome,
  // 0 for success.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

}  // namespace

std::string default_socket_dir() {
  const char *runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return runtime_dir;
  return "/tmp/zentile-" + std::to_string(::geteuid());
}

// With "/run/user/1000" and "engine" this gives "/run/user/1000/ncalrpc/engine".
std::string endpoint_path(std::string_view dir, std::string_view endpoint) {
  std::string path(dir);
  path += '/';
  path += protocol_folder;
  path += '/';
  path += endpoint;
  return path;
}

// One byte is kept for the terminating null: sun_path has 108 bytes on Linux, so 107 remain.
std::size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

std::expected<unix_socket, int> unix_socket_for(const std::string &path) {
  if (path.empty() || path.size() > max_socket_path()) return std::unexpected(ENAMETOOLONG);
  unix_socket s{unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
  if (!s.fd) return std::unexpected(errno);
  s.address.sun_family = AF_UNIX;
  std::memcpy(s.address.sun_path, path.data(), path.size());
  return s;
}

unique_fd &unique_fd::operator=(unique_fd &&other) noexcept {
  // The exchange empties `other` before reset closes the descriptor held so far, so a descriptor
  // never has two owners.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

unique_fd::~unique_fd() { reset(); }

// Takes ownership of `fd`. It must not be the descriptor already held, which would be closed and
// then stored.
void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<unique_fd, int> connect_unix(const std::string &path,
                                           std::chrono::milliseconds timeout) {
  auto s = unix_socket_for(path);
  if (!s) return std::unexpected(s.error());
  if (timeout.count() > 0)
    if (const int error = set_timeout(s->fd.get(), timeout); error != 0)
      return std::unexpected(error);
  if (::connect(s->fd.get(), reinterpret_cast<const sockaddr *>(&s->address), sizeof s->address) !=
      0) {
    const int error = errno == EINTR ? finish_interrupted_connect(s->fd.get(), timeout) : errno;
    if (error != 0) return std::unexpected(error);
  }
  return std::move(s->fd);
}

int set_timeout(int fd, std::chrono::milliseconds timeout) {
  // The microseconds field must stay below one million, so 1500 ms is split into 1 s and 500,000
  // us.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval tv{static_cast<time_t>(seconds.count()),
                   static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
  for (const int option : {SO_SNDTIMEO, SO_RCVTIMEO})
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return errno;
  return 0;
}

std::optional<peer_identity> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials when the connection is made; the peer does not send them
  // itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return peer_identity{cred.pid, cred.uid};
}

bool peer_allowed(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::ptrdiff_t socket_source::read_some(std::uint8_t *data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    // 0 passes through as the end of the stream; an expired receive timeout comes out as -EAGAIN.
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int socket_sink::write_all(std::span<const std::span<const std::uint8_t>> parts) {
  // A small frame goes out from one block with send, which the kernel takes on a
  // shorter path than a gathered sendmsg; copying a few hundred bytes costs less.
  std::size_t total = 0;
  for (const auto part : parts) total += part.size();
  if (total <= small_frame_limit) {
    std::array<std::uint8_t, small_frame_limit> frame;
    std::size_t at = 0;
    for (const auto part : parts) {
      if (!part.empty()) std::memcpy(frame.data() + at, part.data(), part.size());
      at += part.size();
    }
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t n = ::send(fd_, frame.data() + sent, total - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      sent += static_cast<std::size_t>(n);
    }
    return 0;
  }
  std::array<iovec, 4> iov{};
  if (parts.size() > iov.size()) return EINVAL;
  std::size_t count = 0;
  for (const auto part : parts)
    if (!part.empty()) iov[count++] = {const_cast<std::uint8_t *>(part.data()), part.size()};
  iovec *next = iov.data();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The socket took part of it: go on from where it stopped.
    skip_sent(next, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

bool peer_gone(int error) noexcept {
  // A timeout, EAGAIN, is not among these: the peer may still be there.
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

}  // namespace zentile::protocol
