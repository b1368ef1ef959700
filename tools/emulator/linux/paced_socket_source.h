// A session's socket, read with a deadline on every frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "session.h"
#include "zentile/protocol/shared_upload.h"

namespace zentile::emulator {

// Each frame has a deadline: the stall timeout after its first read inside it, plus the
// time the bytes read so far take at the minimum rate. Only arriving bytes move it, by
// what they are worth at that rate, so a trickle falls behind and is cut off however
// often it sends. A frame must also bring a byte within the stall timeout of the one
// before, whatever its bytes have earned: credit cannot be banked for a silence. A read between
// frames waits as long as the client idles, with no timer armed, so that the small call's path
// costs no more than one receive and reads no clock (a socket receive timeout would arm and cancel
// a kernel timer on every wait). Inside a frame a read takes what has arrived without waiting and
// waits for more only when nothing has; a whole read waits inside the receive for the rest, as a
// raw transfer does, with the time left as the socket's receive timeout, so that a large request
// costs about one system call per read rather than a poll and a receive per socket
// buffer's worth.
class paced_socket_source final : public paced_source {
 public:
  paced_socket_source(int fd, std::chrono::milliseconds stall, std::uint64_t min_rate) noexcept
      : fd_(fd), stall_(stall), min_rate_(min_rate) {}

  void set_between_frames(bool between) noexcept override;
  void set_whole_reads(bool whole) noexcept override;
  std::ptrdiff_t read_some(std::uint8_t *data, std::size_t size) override;
  std::ptrdiff_t read_descriptor(protocol::unique_fd &descriptor) override;
  std::chrono::steady_clock::time_point arrived_elsewhere(std::uint64_t bytes) noexcept override;
  int stalled() const noexcept override { return gave_up(); }
  bool hung_up() noexcept override;

 private:
  // With `more` bytes read besides those counted already: the earlier of the rate's
  // deadline and the stall timeout after the last byte.
  std::chrono::steady_clock::time_point deadline(std::uint64_t more = 0) const;
  std::chrono::steady_clock::time_point rate_deadline(std::uint64_t more = 0) const;
  // ETIMEDOUT when bytes came but too slowly for the rate; EAGAIN when the frame fell
  // silent (nothing since its first read, or nothing for the stall timeout).
  int gave_up() const;
  std::ptrdiff_t read_in_frame(std::uint8_t *data, std::size_t size);
  std::ptrdiff_t wait_all(std::uint8_t *data, std::size_t size, std::size_t got);
  int wait_readable();

  int fd_;
  std::chrono::milliseconds stall_;
  std::uint64_t min_rate_;
  bool between_ = false;  // the handshake is due at once
  bool waited_ = false;   // the frame's clock runs
  bool arrived_since_ = false;
  bool whole_ = false;
  std::chrono::microseconds timeout_{};  // the socket's receive timeout; 0: none
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_byte_{};  // bytes known to have come by then
  std::uint64_t received_ = 0;                         // since the frame began
};

}  // namespace zentile::emulator
