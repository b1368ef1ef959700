#include "zentile/c-api/linux/engine_client.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <new>
#include <utility>

namespace zentile::transport {

namespace {

namespace status = protocol::status;

rpc_status status_of_connect_error(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return status::access_denied;
    case ENOMEM:
    case ENOBUFS: return status::out_of_memory;
    default: return status::server_unavailable;  // no socket, nobody listening
  }
}

rpc_status status_of_reply_error(protocol::frame_error error) {
  switch (error) {
    case protocol::frame_error::malformed: return status::bad_stub_data;
    case protocol::frame_error::out_of_memory: return status::out_of_memory;
    default: return status::call_failed_dne;  // the connection broke with the request out
  }
}

// Counts the forks this process came out of: a connection opened under an older count
// was inherited from the parent, whose calls on it go on. The child leaves it alone
// (closing its copy of the descriptor does not touch the parent's socket) and connects
// anew.
std::atomic<unsigned> fork_generation{0};

unsigned current_generation() noexcept {
  static const int registered =
      ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

connection::connection(protocol::unique_fd fd, std::string path) noexcept
    : fd_(std::move(fd)),
      path_(std::move(path)),
      generation_(current_generation()),
      source_(fd_.get()),
      in_(source_, buffer_) {}

bool connection::owned() const noexcept { return generation_ == current_generation(); }

std::expected<std::unique_ptr<connection>, rpc_status> connection::open(const std::string &path,
                                                                        then next) {
  auto fd = protocol::connect_unix(path, handshake_timeout);
  if (!fd) return std::unexpected(status_of_connect_error(fd.error()));
  const auto peer = protocol::peer_of(fd->get());
  if (!peer || !protocol::peer_allowed(peer->uid)) return std::unexpected(status::access_denied);
  std::unique_ptr<connection> conn(new connection(std::move(*fd), path));

  // A Hello behind the handshake is 8 bytes in the same small write: it fits the socket
  // however the server answers, so a refusal reaches this side as it would without it.
  const protocol::handshake_bytes introduction = protocol::encode_handshake();
  const protocol::call_header_bytes hello = protocol::encode_call_header(protocol::opnum_hello, 0);
  const std::array<std::span<const std::uint8_t>, 2> parts{introduction, hello};
  const std::size_t part_count = next == then::hello ? 2 : 1;
  if (const int error =
          protocol::socket_sink(conn->fd_.get()).write_all({parts.data(), part_count});
      error != 0)
    return std::unexpected(protocol::peer_gone(error) ? status::server_unavailable
                                                      : status::call_failed);

  const auto answer = protocol::read_handshake_answer(conn->in_, next == then::hello);
  if (!answer)
    return std::unexpected(answer.error() == protocol::frame_error::malformed
                               ? status::bad_stub_data
                               : status::server_unavailable);
  switch (*answer) {
    case status::ok:
      // From here on a call waits for the engine as long as it takes.
      if (protocol::set_timeout(conn->fd_.get(), {}) != 0)
        return std::unexpected(status::server_unavailable);
      return conn;
    case status::unknown_interface:
    case status::access_denied:
    case status::server_too_busy: return std::unexpected(*answer);
    default: return std::unexpected(status::bad_stub_data);
  }
}

int connection::send(std::uint32_t opnum, payload_parts payload, std::uint32_t length) {
  assert(payload.size() <= max_payload_parts);
  const protocol::call_header_bytes header = protocol::encode_call_header(opnum, length);
  std::array<std::span<const std::uint8_t>, 1 + max_payload_parts> parts{};
  parts[0] = header;
  std::copy(payload.begin(), payload.end(), parts.begin() + 1);
  return protocol::socket_sink(fd_.get()).write_all({parts.data(), 1 + payload.size()});
}

int connection::send_shared(payload_parts payload, std::uint32_t length) {
  if (block_.reserve(length) != 0) return -1;
  if (block_.offer() >= 0)
    if (const int offered = offer_block(); offered != 0) return offered;
  if (!streamed_refused_ && upload_block::streams(length)) {
    // The call goes first, so that the server wakes while the request is written.
    block_.begin_stream();
    const protocol::call_header_bytes header = protocol::encode_call_header(
        protocol::opnum_exchange_shared_streamed, protocol::streamed_request_size);
    const auto request = protocol::encode_streamed_request(
        {upload_block::request_offset, length, upload_block::progress_offset});
    const std::array<std::span<const std::uint8_t>, 2> parts{header, request};
    if (const int error = protocol::socket_sink(fd_.get()).write_all(parts); error != 0)
      return error;
    block_.write_streamed(payload);
    streamed_pending_ = length;
    return 0;
  }
  block_.write(payload);
  return send_finished(length);
}

int connection::send_finished(std::uint32_t length) {
  const protocol::call_header_bytes header =
      protocol::encode_call_header(protocol::opnum_exchange_shared, protocol::shared_request_size);
  const auto request = protocol::encode_shared_request({upload_block::request_offset, length});
  const std::array<std::span<const std::uint8_t>, 2> parts{header, request};
  return protocol::socket_sink(fd_.get()).write_all(parts);
}

int connection::offer_block() {
  const auto refused = [&] {
    shared_refused_ = true;
    block_.release();
    return -1;
  };
  const protocol::call_header_bytes offer =
      protocol::encode_call_header(protocol::opnum_offer_block, 0);
  const std::array<std::span<const std::uint8_t>, 1> offer_parts{offer};
  if (const int error = protocol::socket_sink(fd_.get()).write_all(offer_parts); error != 0)
    return error;
  std::vector<std::uint8_t> none;  // both answers carry no payload
  const auto go_ahead = protocol::read_reply(in_, none);
  if (!go_ahead) return EPIPE;
  if (go_ahead->kind != protocol::reply_kind::returned) return refused();
  const std::uint8_t byte = 0;
  const std::array<std::span<const std::uint8_t>, 1> byte_parts{std::span(&byte, 1)};
  if (const int error = protocol::send_with_descriptor(fd_.get(), byte_parts, block_.offer());
      error != 0)
    return error;
  const auto taken = protocol::read_reply(in_, none);
  if (!taken) return EPIPE;
  if (taken->kind != protocol::reply_kind::returned) return refused();
  block_.offered();
  return 0;
}

std::expected<protocol::reply_header, rpc_status> connection::receive(
    std::vector<std::uint8_t> &body) {
  auto answer = protocol::read_reply(in_, body);
  const std::uint32_t streamed = std::exchange(streamed_pending_, 0);
  if (answer && streamed != 0 && answer->kind == protocol::reply_kind::fault &&
      answer->value == status::procnum_out_of_range) {
    // A server that knows blocks but not this procedure: the request is written by now.
    streamed_refused_ = true;
    if (const int error = send_finished(streamed); error != 0)
      return std::unexpected(status::call_failed_dne);
    answer = protocol::read_reply(in_, body);
  }
  if (!answer) return std::unexpected(status_of_reply_error(answer.error()));
  return *answer;
}

std::expected<protocol::reply_header, rpc_status> engine_client::call(
    std::uint32_t opnum, payload_parts payload, std::vector<std::uint8_t> &body) {
  // What cannot travel in one call frame fails before any connection is taken: the one
  // check of a request's shape on this side.
  if (payload.size() > max_payload_parts) return std::unexpected(status::bad_stub_data);
  std::size_t length = 0;
  for (const auto part : payload) length += part.size();
  if (length > protocol::max_payload) return std::unexpected(status::bad_stub_data);
  // No exception leaves the transport.
  try {
    return round_trip(opnum, payload, static_cast<std::uint32_t>(length), body);
  } catch (const std::bad_alloc &) {
    return std::unexpected(status::out_of_memory);
  }
}

std::expected<protocol::reply_header, rpc_status> engine_client::round_trip(
    std::uint32_t opnum, payload_parts payload, std::uint32_t length,
    std::vector<std::uint8_t> &body) {
  std::unique_ptr<connection> conn = take_idle();
  for (int attempt = 1;; ++attempt) {
    if (!conn) {
      // Hello changes nothing in the engine, so it need not wait for the server's verdict
      // and goes out with the handshake. A scene call waits for it: sent before, a call
      // could not tell a refusal or a broken connection from a request that went out.
      const bool hello = opnum == protocol::opnum_hello && payload.empty();
      auto opened =
          connection::open(path_, hello ? connection::then::hello : connection::then::nothing);
      if (!opened) return std::unexpected(opened.error());
      conn = std::move(*opened);
      if (hello) break;
    }
    // A large upload goes through the connection's block when it can.
    int error = opnum == protocol::opnum_exchange && conn->shares(length)
                    ? conn->send_shared(payload, length)
                    : -1;
    if (error < 0) error = conn->send(opnum, payload, length);
    if (error == 0) break;
    conn.reset();
    if (!protocol::peer_gone(error))
      return std::unexpected(error == ENOMEM || error == ENOBUFS ? status::out_of_memory
                                                                 : status::call_failed);
    // Broken before the request went out, so nothing ran: reconnect once.
    if (attempt == 2) return std::unexpected(status::call_failed);
    drop_idle();
  }
  const auto answer = conn->receive(body);
  if (answer) give_back(std::move(conn));
  return answer;
}

std::unique_ptr<connection> engine_client::take_idle() {
  std::unique_ptr<connection> conn(ready_.exchange(nullptr, std::memory_order_acquire));
  if (!conn || !conn->owned()) {
    std::vector<std::unique_ptr<connection>> inherited;  // closed outside the lock
    std::lock_guard lock(mutex_);
    // The idle connections are all of one generation: after a fork the child finds
    // them all inherited.
    if (conn || (!idle_.empty() && !idle_.back()->owned())) {
      inherited.swap(idle_);
      conn.reset();
      return nullptr;
    }
    if (idle_.empty()) return nullptr;
    conn = std::move(idle_.back());
    idle_.pop_back();
  }
  return conn;
}

void engine_client::adopt(std::unique_ptr<connection> conn) noexcept {
  if (conn && conn->owned() && conn->path() == path_) give_back(std::move(conn));
}

std::unique_ptr<connection> engine_client::take_spare() noexcept { return take_idle(); }

void engine_client::give_back(std::unique_ptr<connection> conn) noexcept {
  connection *empty = nullptr;
  if (ready_.compare_exchange_strong(empty, conn.get(), std::memory_order_release,
                                     std::memory_order_relaxed)) {
    (void)conn.release();
    return;
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() >= max_idle) return;
  try {
    idle_.push_back(std::move(conn));
  } catch (const std::bad_alloc &) {
    // Not kept: the next call connects anew.
  }
}

void engine_client::drop_idle() noexcept {
  const std::unique_ptr<connection> ready(ready_.exchange(nullptr, std::memory_order_acquire));
  std::vector<std::unique_ptr<connection>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(idle_);
}

}  // namespace zentile::transport
