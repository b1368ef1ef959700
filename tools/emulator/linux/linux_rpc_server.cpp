#include "linux_rpc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "paced_socket_source.h"
#include "trace.h"

namespace zentile::emulator {

namespace {

void log_line(const std::string &text) {
  std::fprintf(stderr, "zentile-emulator: %s\n", text.c_str());
}

}  // namespace

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

struct rpc_server::connection {
  std::uint64_t id = 0;
  protocol::unique_fd fd;  // closed by its thread when the session ends (under mutex_)
  bool done = false;       // under mutex_
};

struct rpc_server::worker {
  std::thread thread;
  std::condition_variable wake;
  connection *next = nullptr;  // the connection to serve, handed over under mutex_
  bool ended = false;          // its thread returns, to be joined (under mutex_)
};

rpc_server::rpc_server(engine &e, server_options options)
    : engine_(e),
      options_(std::move(options)),
      budget_(options_.max_request_bytes, options_.max_held_request_bytes),
      blocks_(
          request_blocks::bytes_for(options_.max_request_bytes, options_.max_held_request_bytes)),
      shared_(options_.shared_uploads, options_.max_shared_bytes, options_.streamed_uploads) {
  idle_.reserve(max_idle_workers);  // a thread that goes to wait never allocates
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

rpc_server::~rpc_server() {
  stop();
  endpoint_.close();
  end_sessions();
}

std::expected<void, std::string> rpc_server::listen() {
  if (!wake_read_)
    return std::unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  max_connections_ = options_.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t room = limit.rlim_cur > descriptors_besides_connections
                                   ? limit.rlim_cur - descriptors_besides_connections
                                   : 1;
    if (room < max_connections_) {
      max_connections_ = static_cast<std::size_t>(room);
      log_line(fmt::format("at most {} connections at once: the descriptor limit is {}",
                           max_connections_, limit.rlim_cur));
    }
  }
  const std::string dir =
      options_.socket_dir.empty() ? protocol::default_socket_dir() : options_.socket_dir;
  return endpoint_.open(dir, options_.endpoint);
}

void rpc_server::stop() noexcept {
  if (wake_write_) {
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(wake_write_.get(), &byte, 1);
  }
}

void rpc_server::run() {
  std::vector<pollfd> fds;
  while (endpoint_.listening()) {
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front().until <= now) lingering_.pop_front();
    const bool paused = now < accept_paused_until_;
    fds.assign({pollfd{wake_read_.get(), POLLIN, 0},
                pollfd{endpoint_.listener(), static_cast<short>(paused ? 0 : POLLIN), 0}});
    for (const auto &l : lingering_) fds.push_back({l.fd.get(), POLLIN, 0});
    // Woken for the first refused connection whose time is up, or the pause's end.
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!lingering_.empty()) next = lingering_.front().until;
    if (paused && (!next || accept_paused_until_ < *next)) next = accept_paused_until_;
    const int timeout =
        next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count())
             : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log_line(fmt::format("poll failed: {}", std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) break;
    // A refused client that sent its handshake, or went: read what it sent, then close,
    // so that it reads the answer and the end rather than a reset.
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      std::uint8_t drain[64];
      while (::recv(fds[i].fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
      lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i - 2));
    }
    if ((fds[1].revents & POLLIN) != 0) accept_one();
    reap_finished();
  }
  lingering_.clear();
  endpoint_.close();
  end_sessions();
}

void rpc_server::end_sessions() {
  {
    // Wake every session out of its read; each then closes its own socket. A waiting
    // thread ends.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto &c : connections_)
      if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
    for (worker *w : idle_) w->wake.notify_one();
    idle_.clear();
  }
  for (;;) {
    std::unique_ptr<worker> w;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) break;
      w = std::move(workers_.front());
      workers_.pop_front();
    }
    w->thread.join();
  }
  std::lock_guard lock(mutex_);
  connections_.clear();
}

void rpc_server::throttled_log::operator()(const std::string &text) {
  const auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
    ++held_back_;
    return;
  }
  log_line(held_back_ == 0 ? text
                           : fmt::format("{} (and {} more times in the second before)", text,
                                         std::exchange(held_back_, 0)));
  last_ = now;
}

void rpc_server::accept_one() {
  reap_finished();
  // The spare comes first: a descriptor a refused client gave back must not go to a
  // session while there is none.
  if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::size_t served = 0;
  {
    std::lock_guard lock(mutex_);
    served = connections_.size();
  }
  // One past the limit is still taken from the backlog, to be told so at once rather
  // than wait there unanswered; the refusal never blocks this loop.
  const int flags = SOCK_CLOEXEC | (served >= max_connections_ ? SOCK_NONBLOCK : 0);
  protocol::unique_fd fd(::accept4(endpoint_.listener(), nullptr, nullptr, flags));
  if (!fd) {
    const int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    accept_errors_(fmt::format("cannot accept a connection: {}", std::strerror(error)));
    if ((error == EMFILE || error == ENFILE) && spare_) {
      // The spare descriptor makes room to take the client from the backlog and refuse
      // it, instead of leaving it waiting there and this loop spinning on it. It is
      // opened again once no refused client holds its place.
      spare_.reset();
      protocol::unique_fd refused(
          ::accept4(endpoint_.listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (refused) refuse(std::move(refused), "refused: no descriptor for it");
    } else {
      // Until a refused client or a session gives a descriptor back.
      accept_paused_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    return;
  }
  // Another user is refused before it takes a slot, a thread or any budget, so that
  // however many connections it opens the owner's are served.
  if (!peer::of(fd.get()).allowed()) {
    refuse(std::move(fd), "refused: another user", protocol::status::access_denied);
    return;
  }
  if (served >= max_connections_) {
    refuse(std::move(fd), "refused: too many connections");
    return;
  }
  // A reply the client does not read would otherwise hold its thread for ever.
  const timeval send_timeout{
      static_cast<time_t>(options_.stall_timeout.count() / 1000),
      static_cast<suseconds_t>(options_.stall_timeout.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  auto c = std::make_unique<connection>();
  c->id = next_id_++;
  c->fd = std::move(fd);
  connection &ref = *c;
  std::unique_lock lock(mutex_);
  connections_.push_back(std::move(c));
  if (!idle_.empty()) {
    worker *const w = idle_.back();
    idle_.pop_back();
    w->next = &ref;
    w->wake.notify_one();
    return;
  }
  auto w = std::make_unique<worker>();
  w->next = &ref;
  worker &started = *w;
  workers_.push_back(std::move(w));
  try {
    started.thread = std::thread([this, &started] { work(started); });
  } catch (const std::system_error &e) {
    log_line(fmt::format("connection {}: no thread for it: {}", ref.id, e.what()));
    protocol::unique_fd orphan = std::move(ref.fd);
    workers_.pop_back();
    connections_.pop_back();
    lock.unlock();
    refuse(std::move(orphan), "refused: no thread for it");
  }
}

// Answers the handshake with `status` without waiting for anything (the answer
// fits any socket buffer), then keeps the connection for up to a second so that the
// client's handshake is read before it is closed (unless it came already): a socket closed with
// bytes unread would reach the client as a reset instead of the answer. A few such connections are
// kept at most; past them the oldest is closed.
void rpc_server::refuse(protocol::unique_fd fd, const char *why, std::int32_t status) {
  std::uint8_t handshake[protocol::handshake_size];
  const auto read = ::recv(fd.get(), handshake, sizeof handshake, MSG_DONTWAIT);
  const protocol::answer_bytes answer = protocol::encode_answer(status);
  [[maybe_unused]] const auto sent =
      ::send(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  refusals_(fmt::format("connection {} ({}): 0 calls, {}", next_id_++,
                        peer::of(fd.get()).describe(), why));
  if (read == static_cast<ssize_t>(sizeof handshake)) return;  // all it sends before the answer
  if (lingering_.size() == max_lingering) lingering_.pop_front();
  lingering_.push_back({std::move(fd), std::chrono::steady_clock::now() + std::chrono::seconds(1)});
}

// Serves the connection handed over, then waits for the next one, unless enough
// threads wait already or the server stops.
void rpc_server::work(worker &w) {
  connection *c = w.next;  // handed over before the thread started
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    serve(*c);
    lock.lock();
    w.next = nullptr;
    if (stopping_ || idle_.size() >= max_idle_workers) break;
    idle_.push_back(&w);
    w.wake.wait(lock, [&] { return w.next != nullptr || stopping_; });
    if (w.next == nullptr) break;
    c = w.next;
    lock.unlock();
  }
  w.ended = true;
}

void rpc_server::serve(connection &c) {
  const trace_caller_scope caller({"conn", c.id});
  const int fd = c.fd.get();
  const peer who = peer::of(fd);
  paced_socket_source source(fd, options_.stall_timeout, options_.min_frame_rate);
  protocol::socket_sink sink(fd);
  session_summary summary =
      serve_session(source, sink, engine_, who.allowed(), budget_, blocks_, shared_);
  if (stopping_) summary.end = "ended as the server stopped";
  log_line(fmt::format("connection {} ({}): {} call{}, {}", c.id, who.describe(), summary.calls,
                       summary.calls == 1 ? "" : "s", summary.end));
  std::lock_guard lock(mutex_);
  c.fd.reset();
  c.done = true;
}

void rpc_server::reap_finished() {
  std::list<std::unique_ptr<worker>> ended;
  {
    std::lock_guard lock(mutex_);
    connections_.remove_if([](const auto &c) { return c->done; });
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto &w : ended) w->thread.join();
}

}  // namespace zentile::emulator
