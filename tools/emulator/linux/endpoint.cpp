/*
 * Claims a Unix socket path for one server at a time and reports who connects to it. Opening runs
 * in a fixed order: the folders are created and checked, then a lock file beside the socket is
 * locked, and only its holder may remove a leftover socket and bind a new one. Each step returns
 * early with its error, so the listener is set only when all of them succeeded.
 */
#include "endpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentile::emulator {

namespace {

std::expected<void, std::string> check_private_folder(const std::string &path) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the next test
  // even if it points to a folder.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot use folder {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user (uid {})", path, st.st_uid));
  // One write bit is enough to refuse: 0755 passes, 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(
        fmt::format("{} can be written by other users (mode {:04o})", path, st.st_mode & 07777));
  return {};
}

// Creates what is missing of `path` with mode 0700, then checks the folder itself.
std::expected<void, std::string> prepare_private_folder(const std::string &path) {
  // The search starts at 1 to skip the root's slash: "/run/a" gives "/run", then "/run/a", where
  // `end` is npos and the loop stops.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // A folder that already exists keeps its mode; only one made here is set to 0700.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) == 0)
      ::chmod(prefix.c_str(), 0700);  // whatever the umask
    else if (!prefix.empty() && errno != EEXIST)
      return std::unexpected(
          fmt::format("cannot create folder {}: {}", prefix, std::strerror(errno)));
    if (end == std::string::npos) break;
  }
  return check_private_folder(path);
}

}  // namespace

std::expected<protocol::unique_fd, int> listen_unix(const std::string &path) {
  auto s = protocol::unix_socket_for(path);
  if (!s) return std::unexpected(s.error());
  if (::bind(s->fd.get(), reinterpret_cast<const sockaddr *>(&s->address), sizeof s->address) !=
          0 ||
      ::listen(s->fd.get(), SOMAXCONN) != 0)
    return std::unexpected(errno);
  return std::move(s->fd);
}

std::expected<void, std::string> endpoint::open(const std::string &dir, const std::string &name) {
  if (auto ok = prepare_private_folder(dir); !ok) return ok;
  const std::string protocol_dir = dir + "/" + std::string(protocol::protocol_folder);
  if (auto ok = prepare_private_folder(protocol_dir); !ok) return ok;

  path_ = protocol::endpoint_path(dir, name);
  if (path_.size() > protocol::max_socket_path())
    return std::unexpected(fmt::format("the socket path {} is longer than {} bytes", path_,
                                       protocol::max_socket_path()));

  // The lock says who owns the endpoint, so that a stale socket can be replaced without
  // racing another server that starts at the same moment.
  const std::string lock_path = path_ + ".lock";
  // Close-on-exec matters for the lock: a child that inherited the descriptor would keep it held
  // after this process ends.
  lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_)
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path, std::strerror(errno)));
  // The kernel drops the lock when its holder dies, so a lock file left on disk blocks nobody.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        errno == EWOULDBLOCK ? fmt::format("another zentile-emulator already listens on {}", path_)
                             : fmt::format("cannot lock {}: {}", lock_path, std::strerror(errno)));
  }

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(fmt::format("{} exists and is not a socket", path_));
    if (protocol::connect_unix(path_))  // an engine that does not take the lock
      return std::unexpected(fmt::format("another engine already listens on {}", path_));
    ::unlink(path_.c_str());  // left behind by a server that was killed
  }
  auto listener = listen_unix(path_);
  if (!listener)
    return std::unexpected(
        fmt::format("cannot listen on {}: {}", path_, std::strerror(listener.error())));
  listener_ = std::move(*listener);
  return {};
}

void endpoint::close() noexcept {
  // After a failed open(), `path_` may name a socket that another server is using; without a
  // listener it is left alone. This also makes a second call harmless.
  if (!listener_) return;
  ::unlink(path_.c_str());
  listener_.reset();
}

std::string peer::describe() const {
  return identity ? fmt::format("pid {}, uid {}", identity->pid, identity->uid) : "unknown peer";
}

}  // namespace zentile::emulator
