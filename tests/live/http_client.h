// HTTP/1.1 to 127.0.0.1 for the live view's tests: requests as a client library sends
// them (cpp-httplib's), and bytes exactly as given over a socket of their own, so that
// tests can send what no client would. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace zentile::testing {

struct http_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string &lower_case_name) const;
};

// Sends `request` as it stands and reads the reply until the server closes the
// connection. An error text when nothing listens, or no whole reply came in time.
std::expected<http_reply, std::string> http_exchange(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// `method target` through httplib::Client, with "Connection: close"; the target is sent
// as written.
std::expected<http_reply, std::string> http_request(std::uint16_t port, std::string_view method,
                                                    std::string_view target);

inline std::expected<http_reply, std::string> http_get(std::uint16_t port,
                                                       std::string_view target) {
  return http_request(port, "GET", target);
}

// Connects and sends nothing: a client that holds a connection open. -1 on failure.
int open_idle_connection(std::uint16_t port);

// A socket listening on 127.0.0.1 at a free port, written to `port`. -1 on failure.
int listening_socket(std::uint16_t *port);

// On a connection of the two above, the same on POSIX and Winsock: sends all of `bytes`
// unless the peer closes (whether all went); waits for bytes to read; reads what came
// (as recv: 0 when closed, negative on an error); sets the kernel's receive buffer;
// closes (ignoring -1).
bool send_all(int fd, std::string_view bytes);
bool wait_readable(int fd, std::chrono::milliseconds timeout);
int receive_some(int fd, char *buffer, std::size_t size);
void set_receive_buffer(int fd, int bytes);
void close_connection(int fd);

}  // namespace zentile::testing
