/*
 * Plays ping-pong over Unix stream sockets as the baseline for library calls. A client writes a
 * header with the two payload sizes and then the payload; serve_echo answers with a reply of the
 * size asked for, in a forked child, on a thread or in the calling process. Both ends normally
 * read the header first, but expect() switches a connection to fixed-size requests, which the
 * server takes with one receive. The client and its server must agree on that size at all times.
 */
#include "raw_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "zentile/protocol/frames.h"

namespace zentile::bench {

namespace {

// The headers of the real protocol's frames, so that the baseline carries what a call does.
constexpr std::size_t call_header = protocol::call_header_size;
// serve_echo fills twelve bytes of this header and reads eight of the call header, so neither may
// be smaller than that.
constexpr std::size_t reply_header = protocol::reply_header_size;

// A request whose reply size is this is no ping-pong: its length is the payload size of
// every request to come (0: any), and its payload is as long as the last such request
// said, so that a server taking fixed-size frames reads it whole too.
constexpr std::uint32_t expect_marker = 0xffffffff;

// Lowest byte first on any machine: 66560, or 0x00010400, becomes 00 04 01 00.
void put_u32(std::uint8_t *out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t *in) {
  // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
  // more shifted by 24 would not fit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

[[noreturn]] void fail(const char *what) {
  throw std::runtime_error(std::string("raw socket: ") + what + ": " + std::strerror(errno));
}

// Reads until `have` reaches `want`; `flags` MSG_WAITALL lets one call take a large
// remainder whole.
bool receive_until(int fd, std::uint8_t *buffer, std::size_t capacity, std::size_t &have,
                   std::size_t want, int flags) {
  while (have < want) {
    // Asks for the whole free capacity, not just for what is wanted, so a small payload can arrive
    // together with its header. `have` may then end up above `want`; callers that must not read
    // further pass the same value for both.
    const ssize_t n = ::recv(fd, buffer + have, capacity - have, flags);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream. `have` keeps what arrived before it, which lets a caller tell
    // a clean close from a cut frame.
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool unix_address(const std::string &path, sockaddr_un &addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, hence >=. Setting errno lets callers report this like a
  // failed system call.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// All of `message` out, its parts advanced past what a short send took.
bool send_message(int fd, msghdr &message) {
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    // With parts of 100 and 50 bytes and 120 sent, the first part is dropped, left becomes 20, and
    // the second is advanced to its last 30 bytes. Empty parts are dropped as well.
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<std::uint8_t *>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool send_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_all(int fd, std::uint8_t *data, std::size_t size) {
  std::size_t have = 0;
  return receive_until(fd, data, size, have, size, MSG_WAITALL);
}

// The request's header names the reply's payload size where a call names its procedure.
int serve_echo(int fd, std::size_t max_request, std::size_t max_reply) {
  // Allocated and written once per connection, so that no round trip pays for fresh memory.
  std::vector<std::uint8_t> in(call_header + max_request, 1);
  std::vector<std::uint8_t> out(reply_header + max_reply, 1);
  std::size_t expected = 0;  // the payload size of every request, when told
  for (;;) {
    // Starting from zero each time relies on the client waiting for a reply before it sends again;
    // bytes of a following request would be lost.
    std::size_t have = 0;
    std::uint32_t reply = 0, length = 0;
    if (expected > 0) {
      // The whole frame with one receive.
      const std::size_t frame = call_header + expected;
      // A close between frames is the normal end and gives 0; one inside a frame gives 3.
      if (!receive_until(fd, in.data(), frame, have, frame, MSG_WAITALL)) return have == 0 ? 0 : 3;
      reply = get_u32(in.data());
      length = get_u32(in.data() + 4);
      // A marker request is exempt because its length field announces the next size, while its own
      // payload still has the current one.
      if (reply != expect_marker && length != expected) return 2;
    } else {
      // The header with whatever came with it, then the rest of a large payload at once.
      if (!receive_until(fd, in.data(), in.size(), have, call_header, 0)) return 0;
      reply = get_u32(in.data());
      length = get_u32(in.data() + 4);
      if (reply != expect_marker) {
        // Checked before the payload is read or the reply sent, as both sizes index the buffers
        // above.
        if (length > max_request || reply > max_reply) return 2;
        if (!receive_until(fd, in.data(), call_header + length, have, call_header + length,
                           MSG_WAITALL))
          return 3;
      } else if (have != call_header) {
        // In this mode the client's expect() sends a bare header, so extra bytes mean that the two
        // ends disagree.
        return 2;
      }
    }
    if (reply == expect_marker) {
      if (length > max_request) return 2;
      // A length of 0 returns to reading the header first. The marker is then answered with an
      // empty reply, which the client waits for.
      expected = length;
      reply = 0;
    }
    put_u32(out.data(), 0);
    put_u32(out.data() + 4, 0);
    put_u32(out.data() + 8, reply);
    if (!send_all(fd, out.data(), reply_header + reply)) return 4;
  }
}

int serve_threaded(const std::string &path, std::size_t max_request, std::size_t max_reply) {
  const int listener = listen_unix_socket(path);
  if (listener < 0) return 2;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Everything is captured by value because the loop moves on at once. Each thread has its own
    // buffers and expected size, so one connection's expect() does not affect another. Nothing
    // joins the threads; they last until their client closes or the process ends.
    std::thread([=] {
      (void)serve_echo(fd, max_request, max_reply);
      ::close(fd);
    }).detach();
  }
}

raw_client::raw_client(std::size_t max_request, std::size_t max_reply)
    : request_(call_header + max_request, 1), reply_(reply_header + max_reply, 1) {}

void raw_client::round_trip(int fd, std::size_t request, std::size_t reply,
                            std::span<const std::uint8_t> samples) {
  // The sizes must also match the connection's mode: after expect() with a size other than 0, a
  // different request size makes the server hang up.
  if (request + call_header > request_.size() || reply + reply_header > reply_.size() ||
      samples.size() > request)
    throw std::logic_error("raw socket: round trip larger than the buffers");
  put_u32(request_.data(), static_cast<std::uint32_t>(reply));
  put_u32(request_.data() + 4, static_cast<std::uint32_t>(request));
  // The samples form the tail of the payload and are sent from the caller's memory without a copy.
  // For a request of 1200 with 1024 samples, the header and 176 filler bytes come from request_.
  const std::size_t own = call_header + request - samples.size();
  iovec parts[2] = {{request_.data(), own},
                    {const_cast<std::uint8_t *>(samples.data()), samples.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = samples.empty() ? 1 : 2;
  if (!send_message(fd, message)) fail("send");
  std::size_t have = 0;
  // Offering the whole buffer lets one receive take header and payload; no other reply can be
  // under way.
  if (!receive_until(fd, reply_.data(), reply_.size(), have, reply_header + reply, 0)) fail("recv");
}

void raw_client::expect(int fd, std::size_t request) {
  if (request + call_header > request_.size() || expected_ + call_header > request_.size())
    throw std::logic_error("raw socket: expected requests larger than the buffers");
  put_u32(request_.data(), expect_marker);
  put_u32(request_.data() + 4, static_cast<std::uint32_t>(request));
  // The server still reads at the old size, so the marker is padded to it. A first expect(100)
  // sends the header alone; a following expect(0) sends the header and 100 bytes.
  if (!send_all(fd, request_.data(), call_header + expected_)) fail("send");
  std::size_t have = 0;
  if (!receive_until(fd, reply_.data(), reply_.size(), have, reply_header, 0)) fail("recv");
  // Updated only once the server has answered. The size is kept per client but the mode per
  // connection, so after expect() a client must stay with the same socket.
  expected_ = request;
}

echo_server::echo_server(std::size_t max_request, std::size_t max_reply)
    : client_(max_request, max_reply) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  // The child leaves through _exit on every path, so it never returns into the caller's code or
  // runs the parent's exit handlers.
  if (pid_ == 0) {
    // Only its own end stays open: an inherited end of another server's socket would
    // keep that server from ever seeing its client go.
    const int own = 3;
    // With the pair at 3 and 4, this replaces the parent's end at 3 with the child's, and the call
    // below closes 4 and everything above.
    if (fds[1] != own && ::dup2(fds[1], own) < 0) ::_exit(1);
    ::close_range(own + 1, ~0u, 0);
    ::_exit(serve_echo(own, max_request, max_reply));
  }
  ::close(fds[1]);
  // The parent has given up the child's end, so a child that dies shows up as the end of the
  // stream and not as a receive that waits forever.
  fd_ = fds[0];
}

echo_server::~echo_server() {
  ::close(fd_);
  // The socket has to be closed before this wait: that is what makes serve_echo return and the
  // child exit.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

int connect_unix_socket(const std::string &path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    // close() may change errno, which callers read to learn why the connection failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int listen_unix_socket(const std::string &path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding fails when the path already exists, so each listener needs an unused one. Once
  // listen() succeeds, clients can connect even before the first accept.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::vector<std::uint8_t> handshake_frame() {
  std::vector<std::uint8_t> frame(protocol::interface_uuid.begin(), protocol::interface_uuid.end());
  for (const std::uint16_t v : {protocol::interface_major, protocol::interface_minor}) {
    // Low byte first, like the other numbers here: 0x0102 is sent as 02 01.
    frame.push_back(static_cast<std::uint8_t>(v));
    frame.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return frame;
}

std::size_t handshake_answer_size() { return protocol::handshake_answer_size; }

}  // namespace zentile::bench
