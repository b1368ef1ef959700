// The HTTP server's sockets on POSIX (Linux: eventfd for its wake-ups).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_socket.h"

namespace zentile::emulator::live::net {

// Turns each call into one or a few Linux system calls and translates errno into the small outcome
// enums, so callers branch on outcomes and get the system's own words from last_error(). Sockets
// become non-blocking and close-on-exec in the call that creates them. A caller told again goes
// back to wait(), which polls sockets and eventfds alike. Descriptors are handed to a socket
// object at once, so an early return closes what was opened.
bool system_random(std::span<unsigned char> out) {
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // An interrupted call moves nothing and is repeated. A short one continues where it stopped:
    // 256 of 300 bytes leave 44 for the next round.
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

int fd(const socket &s) { return static_cast<int>(s.get()); }

}  // namespace

network::network() = default;
network::~network() = default;

// Takes ownership of s after closing the old descriptor, so s must not be the one already held.
void socket::reset(native_socket s) {
  if (s_ != no_socket) ::close(static_cast<int>(s_));
  s_ = s;
}

// Reads errno, so it must run before another call can overwrite it.
std::string last_error() { return std::strerror(errno); }

std::expected<listening, std::string> listen_loopback(std::uint16_t port, int backlog) {
  listening l;
  l.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l.listener) return std::unexpected(last_error());
  // SO_REUSEADDR only: a restart may take the port from its own closing connections,
  // but no other socket may share it.
  const int yes = 1;
  ::setsockopt(fd(l.listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The chain stops at the first failure, whose errno is turned into text before l closes the
  // socket. getsockname comes last because a port of 0 is replaced by a real one only in bind.
  if (::bind(fd(l.listener), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd(l.listener), backlog) != 0 ||
      ::getsockname(fd(l.listener), reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return std::unexpected(last_error());
  l.port = ntohs(address.sin_port);
  return l;
}

bool stop_listening(const socket &listener) {
  ::shutdown(fd(listener), SHUT_RDWR);
  return true;
}

accepted accept_from(const socket &listener) {
  accepted a;
  const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    // Out of descriptors or memory, the connection stays queued and the listener readable, so
    // waiting again would return at once.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      a.outcome = accepted::out_of_room;
    else if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
      a.outcome = accepted::none;
    else
      a.outcome = accepted::failed;
    return a;
  }
  a.s.reset(s);
  const int yes = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  a.outcome = accepted::connection;
  return a;
}

transfer receive(const socket &s, char *buffer, std::size_t size) {
  const ssize_t got = ::recv(fd(s), buffer, size, 0);
  if (got > 0) return {transfer::moved, static_cast<std::size_t>(got)};
  // A size of 0 would also return 0 and pass for a close, so the buffer must have room.
  if (got == 0) return {transfer::closed, 0};
  if (errno == EAGAIN || errno == EINTR) return {transfer::again, 0};
  return {transfer::failed, 0};
}

transfer send_some(const socket &s, std::string_view bytes) {
  const ssize_t sent = ::send(fd(s), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent > 0) return {transfer::moved, static_cast<std::size_t>(sent)};
  if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return {transfer::again, 0};
  // Sending an empty view lands here too, as 0 bytes sent: callers pass at least one byte.
  return {transfer::failed, 0};
}

void shutdown(const socket &s, bool both) { ::shutdown(fd(s), both ? SHUT_RDWR : SHUT_WR); }

std::size_t unread_bytes(const socket &s) {
  int unread = 0;
  return ::ioctl(fd(s), FIONREAD, &unread) == 0 && unread > 0 ? static_cast<std::size_t>(unread)
                                                              : 0;
}

wake_up::wake_up() {
  const int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e >= 0) s_.reset(e);
}

wake_up::~wake_up() = default;

wake_up::operator bool() const { return static_cast<bool>(s_); }

void wake_up::notify() const {
  // The eventfd adds up what is written: three calls leave 3, and the single read in drain() takes
  // it back to 0.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd(s_), &one, sizeof one);
}

void wake_up::drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(fd(s_), &count, sizeof count);
}

native_socket wake_up::waitable() const { return s_.get(); }

bool wait(std::span<wait_entry> entries, int timeout_ms) {
  pollfd fds[4];
  // The array bounds a wait to four entries; more are refused before polling.
  if (entries.size() > std::size(fds)) return false;
  for (std::size_t i = 0; i < entries.size(); ++i)
    fds[i] = {static_cast<int>(entries[i].s),
              static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0)),
              0};
  const int n = ::poll(fds, entries.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR;
  // poll reports errors and hang-ups even when not asked for, so an entry can be ready with
  // neither read nor write set.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds[i].revents != 0;
  return true;
}

}  // namespace zentile::emulator::live::net
