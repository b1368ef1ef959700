// The emulator's RPC server on Linux: listens on the engine's endpoint, checks who
// connects, speaks the local RPC protocol and hands Hello and Exchange to an engine.
// Each connection has a thread of its own, so an idle, stalled or slow client holds
// up nobody else; the engine is called from all of them at once. A thread whose
// connection ended waits for the next one, a few of them at most.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "server_protocol.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::emulator {

// Bounds the request bytes the server holds, per call and for all connections together,
// so that no client can make it run out of memory. A request larger than a session's
// buffer takes its bytes from the total as they arrive, never for what was only
// announced; one that finds the total spent, or that is larger than one request may be,
// is read and dropped without being stored, and answered "Cannot create haptic
// resource". Smaller requests fit memory each connection has anyway and take nothing
// from the total, so that they always find room.
class request_budget {
 public:
  request_budget(std::uint64_t per_request, std::uint64_t total) noexcept
      : per_request_(per_request), total_(total) {}
  // Whether one request of `length` bytes may be held at all.
  bool admits(std::uint64_t length) const noexcept { return length <= per_request_; }
  // Reserves `length` bytes; false when the request is too large or the total is spent.
  bool take(std::uint64_t length) noexcept;
  void give_back(std::uint64_t length) noexcept { held_ -= length; }

 private:
  const std::uint64_t per_request_, total_;
  std::atomic<std::uint64_t> held_{0};
};

// Keeps the blocks of recent requests too large for a session's buffer, for the whole
// server, so that the next such request is read into memory that is already mapped,
// where fresh pages would cost more than the copy. A texture that keeps a request's
// block gives back the one it held before, so an application that uploads textures of
// a few sizes over and over finds a block of each size here. The blocks kept are at most
// `max_blocks` and `max_bytes` together; they stay for as long as the server runs, since
// memory freed and taken again is exactly what they save.
class request_blocks {
 public:
  static constexpr std::size_t max_blocks = 16;

  explicit request_blocks(std::uint64_t max_bytes = UINT64_MAX) noexcept : max_bytes_(max_bytes) {}
  request_blocks(const request_blocks &) = delete;
  request_blocks &operator=(const request_blocks &) = delete;

  // What a server keeps for requests of at most `max_request` bytes of which at most
  // `max_held` are served at once: a block of the largest size and one of each smaller
  // size down a series that halves (twice the largest request in all), never more than
  // all requests together may hold.
  static std::uint64_t bytes_for(std::uint64_t max_request, std::uint64_t max_held) noexcept {
    return std::min(max_request > UINT64_MAX / 2 ? UINT64_MAX : 2 * max_request, max_held);
  }

  // The smallest kept block that fits `length` bytes: at least as large, and at most a
  // quarter larger, so that a texture may keep it (its capacity is its size). None
  // when no block fits.
  std::optional<byte_block> take(std::size_t length);
  // Keeps `block` for the next requests; past the bounds, the blocks given back longest
  // ago go.
  void give_back(byte_block block);

 private:
  std::mutex mutex_;
  const std::uint64_t max_bytes_;
  std::array<byte_block, max_blocks> kept_;  // [0, count_), the latest last
  std::size_t count_ = 0;
  std::uint64_t kept_bytes_ = 0;
};

struct server_options {
  std::string socket_dir;  // the folder D; empty: the default one
  std::string endpoint = "IOrvelService";
  std::uint64_t max_request_bytes = protocol::max_payload;  // one Exchange request
  std::uint64_t max_held_request_bytes = UINT64_MAX;        // all requests being served
  // A frame (the handshake, or a call with its payload) must arrive within
  // `stall_timeout` of its start plus the time its bytes take at `min_frame_rate`
  // bytes/s; a connection that falls behind is cut off. Reads never move that deadline,
  // so a trickle cannot hold a connection. Between calls a connection may idle for ever:
  // clients keep their connections for the next call. A reply that cannot be written
  // within `stall_timeout` also ends its connection.
  std::chrono::milliseconds stall_timeout{5000};
  std::uint64_t min_frame_rate = 1 << 20;
  // Connections served at once; past it a new one is answered "server too busy" at its
  // handshake and closed. Fewer when the descriptor limit leaves no room for them.
  std::size_t max_connections = 900;
};

// Descriptors kept for everything but the connections: the standard streams, the
// listener, the lock, the wake pipe, the live view's server (its 32 connections and its
// listener), files being written, one held spare and the refused connections that wait
// for their handshake.
inline constexpr std::size_t descriptors_besides_connections = 80;

// Raises this process's soft descriptor limit to its hard one, and returns the soft
// limit then in force.
std::uint64_t raise_descriptor_limit() noexcept;

// How one connection went, for its log line.
struct session_summary {
  std::uint64_t calls = 0;
  std::string end;  // why it ended
};

// One connection's whole protocol over a byte stream: the handshake, then calls until
// the stream ends or breaks the protocol. Free of sockets, so that it can be driven
// from a buffer. `peer_allowed` false refuses the client after its handshake. Before
// each call it tells a paced_source `in` whether the next read waits between frames,
// where a source with a stall timeout lets the client idle; a read that gives up
// waiting ends the session as cut off: EAGAIN when the client fell silent, ETIMEDOUT
// when its bytes came too slowly.
session_summary serve_session(protocol::byte_source &in, protocol::byte_sink &out, engine &e,
                              bool peer_allowed, request_budget *budget = nullptr,
                              request_blocks *blocks = nullptr);

class rpc_server {
 public:
  rpc_server(engine &e, server_options options);
  ~rpc_server();  // stops, and removes the socket
  rpc_server(const rpc_server &) = delete;
  rpc_server &operator=(const rpc_server &) = delete;

  // Prepares the folders, takes the endpoint and listens. Refuses a folder that
  // another user owns or that others can write, and an endpoint that another server
  // holds. The error is a sentence for the user.
  std::expected<void, std::string> listen();

  // Serves until stop(); returns once the socket is removed and every connection ended.
  void run();

  // Ends run(). Async-signal-safe, callable from any thread, also before run().
  void stop() noexcept;

  const std::string &socket_path() const { return socket_path_; }
  // How many connections are served at once: the option, or fewer when the descriptor
  // limit at listen() has no room for them.
  std::size_t max_connections() const { return max_connections_; }

 private:
  struct connection;
  struct worker;

  // Serving threads kept waiting for the next connection: the next client then finds
  // its thread started, its stack and its allocator's memory mapped.
  static constexpr std::size_t max_idle_workers = 4;

  void accept_one();
  void refuse(protocol::unique_fd fd, const char *why);
  void work(worker &w);
  void serve(connection &c);
  void reap_finished();
  void close_listener();
  void end_sessions();

  engine &engine_;
  server_options options_;
  request_budget budget_;
  request_blocks blocks_;
  std::string socket_path_;
  protocol::unique_fd lock_;  // held while this server owns the endpoint
  protocol::unique_fd listener_;
  protocol::unique_fd wake_read_, wake_write_;
  protocol::unique_fd spare_;  // given up to accept a connection only to refuse it
  // Refused connections waiting for their handshake, the oldest first.
  struct lingering {
    protocol::unique_fd fd;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr std::size_t max_lingering = 16;
  std::deque<lingering> lingering_;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::size_t max_connections_ = 0;
  std::uint64_t next_id_ = 1;
  // The accept loop's own lines, each at most once a second (the loop's thread only).
  class throttled_log {
   public:
    void operator()(const std::string &text);

   private:
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t held_back_ = 0;
  } accept_errors_, refusals_;
  std::atomic<bool> stopping_{false};  // sessions ending now were ended by this side
  std::mutex mutex_;
  std::list<std::unique_ptr<connection>> connections_;
  std::list<std::unique_ptr<worker>> workers_;
  std::vector<worker *> idle_;  // those waiting for a connection, the latest last
};

}  // namespace zentile::emulator
