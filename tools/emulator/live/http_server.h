// A small HTTP/1.1 server on 127.0.0.1 for the live view: requests without a body, each
// answered by one function, and every resource a client can make it hold bounded: the
// connections open at once, the bytes and lines of a request's head, and the time a
// request may take to arrive and its answer to leave, neither of which a client can
// extend by trickling bytes. Stopping it closes every connection at once.
//
// Only a client that proves it was shown the URL keeps a connection: the handler says
// so per answer (http_response::authenticated). Any other answer closes the connection,
// a connection that has proved nothing yet lives a short while only, and when every
// slot is taken a newcomer displaces such a connection (or an idle one), so that
// clients without the secret cannot keep the owner out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentile::emulator::live {

struct http_limits {
  // Connections served at once. When all are taken, a new one displaces the oldest
  // that has not proved itself in its first 250 ms, else the oldest idle one; when none
  // is either, new ones wait in the kernel's backlog.
  std::size_t connections = 32;
  // The request line and the header lines together, and each of them.
  std::size_t head_bytes = 32 * 1024;
  std::size_t line_bytes = 8 * 1024;
  std::size_t header_count = 100;
  // From the moment the server waits for a request (a new connection, or the answer
  // before it written) to the end of its head. A connection idle for this long is closed.
  std::chrono::milliseconds request_time{2000};
  // For writing one answer, from its first byte to its last.
  std::chrono::milliseconds answer_time{5000};
  // The whole life of a connection that has not proved itself: from its accept to the
  // end of its first answer, which then closes it.
  std::chrono::milliseconds unauthenticated_time{2000};
};

struct http_request {
  std::string_view method;
  std::string_view target;  // as sent
  int minor_version = 1;    // HTTP/1.x
  // As sent, values without surrounding blanks. Valid during the handler's call only.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The first header named `name`, in any case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Whether the server is stopping: a handler that takes long checks it in its loops.
  const std::atomic<bool> *stopped = nullptr;
  bool stopping() const { return stopped != nullptr && stopped->load(std::memory_order_relaxed); }
};

struct http_response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body`, then each of `pieces` (a large answer built as it grew), either
  // null for none. Released once written.
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::vector<std::string>> pieces;
  // The request proved that its client was shown the URL: only then does the connection
  // stay open after the answer, and count as its holder's.
  bool authenticated = false;

  // Sets `name` to `value`, replacing a header of that name.
  void set_header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
  void set_body(std::string content, std::string type);
  void set_body(std::shared_ptr<const std::string> content, std::string type);
  void set_body(std::shared_ptr<const std::vector<std::string>> content, std::string type);
  // `text` and a line break, as plain text.
  void set_text(int code, std::string_view text);
};

// Answers one request. It may throw: the client then gets a 500.
using http_handler = std::function<void(const http_request &, http_response &)>;

class http_server {
 public:
  struct settings {
    std::uint16_t port = 0;  // 0: any free one
    http_limits limits;
    // Headers every answer carries that it does not set itself, those of the server's
    // own refusals (400, 408, 413, 431, 500, 505) too.
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Listens on 127.0.0.1 and serves on threads of its own: one accepts, one per
  // connection answers. Why it cannot, in a line.
  static std::expected<std::unique_ptr<http_server>, std::string> start(settings settings,
                                                                        http_handler handler);
  // Stops, and waits for a handler still running.
  ~http_server();
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  std::uint16_t port() const;
  // Stops listening at once and tells every connection to close; returns without waiting.
  void stop();
  // Whether every thread ended after stop().
  bool finished() const;

 private:
  struct state;
  explicit http_server(std::unique_ptr<state> state);
  std::unique_ptr<state> state_;
};

}  // namespace zentile::emulator::live
