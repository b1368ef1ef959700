// Where the server listens: its private folders, the lock that says who owns the
// endpoint, the listening socket, and who may connect to it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zentile/protocol/socket.h"

namespace zentile::emulator {

// A listening stream socket bound to `path`, or the errno of the failure.
std::expected<protocol::unique_fd, int> listen_unix(const std::string &path);

class endpoint {
 public:
  endpoint() = default;
  ~endpoint() { close(); }  // removes the socket
  endpoint(const endpoint &) = delete;
  endpoint &operator=(const endpoint &) = delete;

  // Prepares the folder `dir` and its protocol folder, takes endpoint `name` and
  // listens on it. Refuses a folder that another user owns or that others can write,
  // and an endpoint that another server holds. The error is a sentence for the user.
  std::expected<void, std::string> open(const std::string &dir, const std::string &name);
  // Removes the socket and stops listening.
  void close() noexcept;

  bool listening() const noexcept { return static_cast<bool>(listener_); }
  int listener() const noexcept { return listener_.get(); }
  const std::string &path() const noexcept { return path_; }

 private:
  std::string path_;
  protocol::unique_fd lock_;  // held while this server owns the endpoint
  protocol::unique_fd listener_;
};

// Who is at the other end of a connection, and whether it may be served: the same user
// or root.
struct peer {
  std::optional<protocol::peer_identity> identity;

  static peer of(int fd) { return {protocol::peer_of(fd)}; }
  bool allowed() const { return identity && protocol::peer_allowed(identity->uid); }
  // "pid P, uid U", for the log.
  std::string describe() const;
};

}  // namespace zentile::emulator
