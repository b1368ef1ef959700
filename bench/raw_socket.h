// The physical limit of any local RPC: a ping-pong over a Unix stream socket between two
// processes, with the frame sizes of our calls (a call header of 8 bytes and the
// request; a reply header of 12 bytes and the reply), and nothing else. Each side makes
// the fewest system calls the sizes allow, from buffers that are allocated and touched
// once, up front: the client one gathered send of the frame (its samples from the
// application's buffer, as a library sends them) and one receive of the reply; the
// server, once told the size of the requests to come, one receive that waits for the
// whole frame (MSG_WAITALL) and one send.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zentile::bench {

// The client end of raw ping-pongs over a connected socket it does not own.
class raw_client {
 public:
  raw_client(std::size_t max_request, std::size_t max_reply);

  // One round trip: `request` payload bytes out, `reply` payload bytes back. With
  // `samples`, the payload's last samples.size() bytes are those, sent from where they
  // lie in the same gathered send.
  void round_trip(int fd, std::size_t request, std::size_t reply,
                  std::span<const std::uint8_t> samples = {});

  // Tells the server that every request from now on has `request` payload bytes (0:
  // any size again), so that it takes each whole with one receive.
  void expect(int fd, std::size_t request);

 private:
  std::vector<std::uint8_t> request_;  // header and payload, sent with one call
  std::vector<std::uint8_t> reply_;
  std::size_t expected_ = 0;  // what the server was last told by expect()
};

class echo_server {
 public:
  // Forks the server process; call it before any thread starts. Requests up to
  // `max_request` bytes, replies up to `max_reply` bytes.
  echo_server(std::size_t max_request, std::size_t max_reply);
  ~echo_server();  // closes the socket, which ends the child, and reaps it
  echo_server(const echo_server &) = delete;
  echo_server &operator=(const echo_server &) = delete;

  pid_t pid() const { return pid_; }

  void round_trip(std::size_t request, std::size_t reply,
                  std::span<const std::uint8_t> samples = {}) {
    client_.round_trip(fd_, request, reply, samples);
  }
  void expect(std::size_t request) { client_.expect(fd_, request); }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  raw_client client_;
};

// The server side: answers every frame on `fd` until the peer closes it (0), or a
// failure's exit code.
int serve_echo(int fd, std::size_t max_request, std::size_t max_reply);

// The raw counterpart of the emulator's server: one socket at `path`, every connection
// served by serve_echo on a thread of its own. Runs until the process is killed; an
// exit code when it cannot listen.
int serve_threaded(const std::string &path, std::size_t max_request, std::size_t max_reply);

// A Unix stream socket connected to `path`, or -1 with errno.
int connect_unix_socket(const std::string &path);
// A socket bound to `path` and listening, or -1 with errno.
int listen_unix_socket(const std::string &path);

// The first bytes a client sends on a new connection, and the length of the answer
// that accepts them.
std::vector<std::uint8_t> handshake_frame();
std::size_t handshake_answer_size();

// Exactly `size` bytes out, or exactly `size` bytes in: false when the peer is gone.
bool send_all(int fd, const std::uint8_t *data, std::size_t size);
bool receive_all(int fd, std::uint8_t *data, std::size_t size);

}  // namespace zentile::bench
