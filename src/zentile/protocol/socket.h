// Unix stream sockets for the Linux local RPC protocol: where an endpoint lives, the
// peer check, and socket-backed byte streams for the codec's readers and writers.
// Both ends use them; what only a server does lives with the emulator.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zentile/protocol/frames.h"

namespace zentile::protocol {

// After a gathered send took `sent` bytes: steps `next` and `count` past the parts that
// went whole and trims the one the socket stopped in.
void skip_sent(iovec *&next, std::size_t &count, std::size_t sent);

// The folder D that holds the endpoints: $XDG_RUNTIME_DIR when it is set to an
// absolute path, else /tmp/zentile-<uid>.
std::string default_socket_dir();

// Endpoint E of protocol sequence ncalrpc is the socket D/ncalrpc/E.
inline constexpr std::string_view protocol_folder = "ncalrpc";
std::string endpoint_path(std::string_view dir, std::string_view endpoint);

// The longest socket path the platform can address.
std::size_t max_socket_path();

class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&other) noexcept;
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A new stream socket (close-on-exec) and `path` as its address, to connect or bind to:
// ENAMETOOLONG for a path the platform cannot address, else the errno of the failure.
struct unix_socket {
  unique_fd fd;
  sockaddr_un address;
};
std::expected<unix_socket, int> unix_socket_for(const std::string &path);

// A connected stream socket, or the errno of the failure. With a timeout, the socket's
// sends and receives give up with EAGAIN once it has passed, from the connect on (which
// a server's full backlog would otherwise hold up for ever) until set_timeout clears it.
std::expected<unique_fd, int> connect_unix(const std::string &path,
                                           std::chrono::milliseconds timeout = {});

// How long each send and receive on `fd` may wait; zero waits for ever. 0 or an errno.
int set_timeout(int fd, std::chrono::milliseconds timeout);

struct peer_identity {
  pid_t pid;
  uid_t uid;
};
std::optional<peer_identity> peer_of(int fd);

// Both sides talk only to the same user or to root.
bool peer_allowed(uid_t uid);

class socket_source final : public byte_source {
 public:
  explicit socket_source(int fd) noexcept : fd_(fd) {}
  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override;

 private:
  int fd_;
};

// Writes the parts as one frame: a small one from a single block with send, a larger
// one gathered into sendmsg, going on where the socket took only part; never raises
// SIGPIPE.
class socket_sink final : public byte_sink {
 public:
  // Frames up to this size are copied into one block and sent from it: every call but
  // the larger uploads (a 4 KiB one with its envelope fits). Measured pinned, a 1 KiB
  // upload sent so costs 1.08 of its raw transfer against 1.10 gathered; past a few KiB
  // the copy costs what send saves.
  static constexpr std::size_t small_frame_limit = 4608;

  explicit socket_sink(int fd) noexcept : fd_(fd) {}
  int write_all(std::span<const std::span<const std::uint8_t>> parts) override;

 private:
  int fd_;
};

// The peer is gone: what a write to a closed connection reports.
bool peer_gone(int error) noexcept;

}  // namespace zentile::protocol
