// The emulator's RPC server on Linux: listens on the engine's endpoint, refuses another
// user as it accepts its connection, speaks the local RPC protocol and hands Hello and
// Exchange to an engine. Each connection has a thread of its own, so an idle, stalled or
// slow client holds up nobody else; the engine is called from all of them at once. A
// thread whose connection ended waits for the next one, a few of them at most. This file
// is the accept loop and its threads; one connection's protocol is session.h, its socket
// paced_socket_source.h, the memory its requests take request_memory.h, and the
// endpoint endpoint.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "engine.h"
#include "request_memory.h"
#include "session.h"
#include "shared_block.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::emulator {

struct server_options {
  std::string socket_dir;  // the folder D; empty: the default one
  std::string endpoint = "IOrvelService";
  std::uint64_t max_request_bytes = protocol::max_payload;  // one Exchange request
  std::uint64_t max_held_request_bytes = UINT64_MAX;        // all requests being served
  // A frame (the handshake, or a call with its payload) must arrive within
  // `stall_timeout` of its start plus the time its bytes take at `min_frame_rate`
  // bytes/s, and bring a byte within `stall_timeout` of the one before; a connection
  // that falls behind is cut off. Reads never move that deadline, so a trickle cannot
  // hold a connection, nor earlier bytes a silence. Between calls a connection may idle for ever:
  // clients keep their connections for the next call. A reply that cannot be written
  // within `stall_timeout` also ends its connection.
  std::chrono::milliseconds stall_timeout{5000};
  std::uint64_t min_frame_rate = 1 << 20;
  // Connections served at once; past it a new one is answered "server too busy" at its
  // handshake and closed. Fewer when the descriptor limit leaves no room for them.
  std::size_t max_connections = 900;
  // Uploads through a block of shared memory per connection (ExchangeShared); without
  // them the procedure is unknown, as to an engine that does not know it. The blocks of
  // all connections together map at most `max_shared_bytes`.
  bool shared_uploads = true;
  std::uint64_t max_shared_bytes = 2ull << 30;
  // ExchangeSharedStreamed besides; without it that procedure alone is unknown, as to an
  // engine that knows only the finished request.
  bool streamed_uploads = true;
};

// Descriptors kept for everything but the connections: the standard streams, the
// listener, the lock, the wake pipe, the live view's server (its 32 connections and its
// listener), files being written, one held spare and the refused connections that wait
// for their handshake.
inline constexpr std::size_t descriptors_besides_connections = 80;

// Raises this process's soft descriptor limit to its hard one, and returns the soft
// limit then in force.
std::uint64_t raise_descriptor_limit() noexcept;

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

  const std::string &socket_path() const { return endpoint_.path(); }
  // How many connections are served at once: the option, or fewer when the descriptor
  // limit at listen() has no room for them.
  std::size_t max_connections() const { return max_connections_; }
  // The ExchangeShared calls and the blocks that the sessions have met so far.
  shared_upload_counts shared_counts() const noexcept { return shared_.counts(); }

 private:
  struct connection;
  struct worker;

  // Serving threads kept waiting for the next connection: the next client then finds
  // its thread started, its stack and its allocator's memory mapped.
  static constexpr std::size_t max_idle_workers = 4;

  void accept_one();
  void refuse(protocol::unique_fd fd, const char *why,
              std::int32_t status = protocol::status::server_too_busy);
  void work(worker &w);
  void serve(connection &c);
  void reap_finished();
  void end_sessions();

  engine &engine_;
  server_options options_;
  request_budget budget_;
  request_blocks blocks_;
  shared_uploads shared_;
  class endpoint endpoint_;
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
