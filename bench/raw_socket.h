// The physical limit of any local RPC: a ping-pong over a Unix stream socket between two
// processes, with the frame sizes of our calls (a call header of 8 bytes and the
// request; a reply header of 12 bytes and the reply), and nothing else. Each side makes
// the fewest system calls the sizes allow, from buffers that are allocated and touched
// once, up front.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentile::bench {

class echo_server {
 public:
  // Forks the server process; call it before any thread starts. Requests up to
  // `max_request` bytes, replies up to `max_reply` bytes.
  echo_server(std::size_t max_request, std::size_t max_reply);
  ~echo_server();  // closes the socket, which ends the child, and reaps it
  echo_server(const echo_server &) = delete;
  echo_server &operator=(const echo_server &) = delete;

  pid_t pid() const { return pid_; }

  // One round trip: `request` payload bytes out, `reply` payload bytes back.
  void round_trip(std::size_t request, std::size_t reply);

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::vector<std::uint8_t> request_;  // header and payload, sent with one call
  std::vector<std::uint8_t> reply_;
};

}  // namespace zentile::bench
