// The Linux transport's client of the engine's endpoint, over the local RPC protocol:
// connections to its socket, checked as they open, and one round trip at a time on
// each. A failure is the Windows RPC status that the Windows runtime reports for the
// same fault, so that the status mapping and the log lines read alike on both
// platforms.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zentile/c-api/linux/upload_block.h"
#include "zentile/protocol/frames.h"
#include "zentile/protocol/socket.h"

namespace zentile::transport {

// A call's payload as its parts, in order, sent behind the call header in one gathered
// write; at most max_payload_parts of them.
using payload_parts = std::span<const std::span<const std::uint8_t>>;
inline constexpr std::size_t max_payload_parts = 3;

// What a failed step reports: a Windows RPC status.
using rpc_status = std::int32_t;

// How long opening a connection may take, from the connect to the server's answer to
// the handshake: a server that accepts but never answers is taken for an absent one.
// A call on an open connection waits as long as the engine takes, as on Windows.
inline constexpr std::chrono::milliseconds handshake_timeout{5000};

// One connection to the endpoint, its server checked and the interface introduced. It
// belongs to the process that opened it: a child of fork() must not speak on it.
class connection {
 public:
  // What open() sends behind the handshake, in the same write.
  enum class then { nothing, hello };

  // Connects to the socket at `path`, checks that its server runs as this user or as
  // root, and introduces the interface, within handshake_timeout. With then::hello the
  // Hello call goes out with the handshake, so that the server's verdict and Hello's
  // reply come back in one round trip; receive() then reads that reply. A refused
  // handshake fails the open alike either way.
  static std::expected<std::unique_ptr<connection>, rpc_status> open(const std::string &path,
                                                                     then next = then::nothing);

  const std::string &path() const noexcept { return path_; }
  // Opened by this process, not inherited through fork().
  bool owned() const noexcept;

  // Sends one call whose payload, of `length` bytes in all, engine_client::call checked:
  // 0, or the errno of the write that failed.
  int send(std::uint32_t opnum, payload_parts payload, std::uint32_t length);

  // The reply to the call sent, its payload in `body`. After an error the connection is
  // of no further use.
  std::expected<protocol::reply_header, rpc_status> receive(std::vector<std::uint8_t> &body);

  // Whether an Exchange of `length` bytes goes through the connection's block of shared
  // memory: large enough, and the server has not refused the block.
  bool shares(std::size_t length) const noexcept {
    return !shared_refused_ && upload_block::takes(length);
  }
  // Sends an Exchange of `length` bytes as ExchangeShared, its request written into the
  // block; offers the block first when the server has not got it (OfferBlock). 0, the
  // errno of a write that failed (or EPIPE when the offer's answer could not be read),
  // or -1 when the request is to go inline: no block could be made, or the server
  // refused the offer (it does not know the procedure, 1745, or would not take the
  // block, 1783), after which the block is released and every later upload of the
  // connection goes inline. A request of upload_block::stream_threshold bytes or more
  // goes as ExchangeSharedStreamed, sent before the request is written, unless the
  // server did not know that procedure; receive() then sends its ExchangeShared.
  int send_shared(payload_parts payload, std::uint32_t length);

 private:
  // Holds a small reply whole, so that one read brings header and payload together.
  static constexpr std::size_t buffer_size = 16 * 1024;

  connection(protocol::unique_fd fd, std::string path) noexcept;

  protocol::unique_fd fd_;
  std::string path_;
  unsigned generation_;  // the process's fork generation when it was opened
  std::array<std::uint8_t, buffer_size> buffer_;
  protocol::socket_source source_;
  // Empty between calls, but for a reply that arrived with the handshake's answer.
  protocol::stream_reader in_;
  upload_block block_;
  bool shared_refused_ = false;
  bool streamed_refused_ = false;
  // The length of a streamed request whose reply has not come yet, else 0.
  std::uint32_t streamed_pending_ = 0;

  // The offer of a new block: 0 taken, -1 refused, or as send_shared's failures.
  int offer_block();
  // ExchangeShared of the request of `length` bytes written into the block.
  int send_finished(std::uint32_t length);
};

// The client of one endpoint. Several threads may call at once: each call takes a
// connection of its own from the idle pool (connecting a new one when the pool is
// empty) and puts it back after the reply. A slow call (a large texture upload, a busy
// engine) then holds up no other thread's, and the engine serves them in parallel; a
// single-threaded caller reuses one connection for every call.
class engine_client {
 public:
  explicit engine_client(std::string path) : path_(std::move(path)) {}
  engine_client(const engine_client &) = delete;
  engine_client &operator=(const engine_client &) = delete;

  // One round trip of `opnum`, the reply's payload in `body` (see protocol::read_reply).
  // A payload of more than max_payload_parts parts or protocol::max_payload bytes is bad
  // stub data, and nothing is sent. A connection found broken before the request went
  // out (so nothing ran) is replaced once, which reaches a restarted engine.
  std::expected<protocol::reply_header, rpc_status> call(std::uint32_t opnum, payload_parts payload,
                                                         std::vector<std::uint8_t> &body);

  // Keeps `conn` as the idle connection for the next call, if it is one of this
  // process to the same endpoint; else closes it.
  void adopt(std::unique_ptr<connection> conn) noexcept;
  // An idle connection of this process, taken out of the pool; null if there is none.
  std::unique_ptr<connection> take_spare() noexcept;
  // Closes every idle connection (an unbound client keeps none).
  void drop_idle() noexcept;

  ~engine_client() { drop_idle(); }

 private:
  // Beyond this many threads calling at once, the extra connections are closed after
  // their call rather than kept.
  static constexpr std::size_t max_idle = 16;

  std::expected<protocol::reply_header, rpc_status> round_trip(std::uint32_t opnum,
                                                               payload_parts payload,
                                                               std::uint32_t length,
                                                               std::vector<std::uint8_t> &body);
  std::unique_ptr<connection> take_idle();
  void give_back(std::unique_ptr<connection> conn) noexcept;

  const std::string path_;  // the endpoint's socket, fixed when the client is made
  // The connection given back last, taken and given back without the lock: a thread
  // that calls again and again does so with one atomic exchange each way.
  std::atomic<connection *> ready_{nullptr};
  std::mutex mutex_;
  std::vector<std::unique_ptr<connection>> idle_;  // the others, when threads call at once
};

}  // namespace zentile::transport
