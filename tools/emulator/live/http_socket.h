// The few socket calls the live view's HTTP server makes, one backend per platform
// (http_socket_posix.cpp, http_socket_winsock.cpp): TCP on 127.0.0.1, non-blocking,
// waited on together with wake-ups of the server's own. Nothing here blocks but wait().
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zentile::emulator::live::net {

// A socket's number as the system gives it (an int on POSIX, a SOCKET on Windows).
using native_socket = std::intptr_t;
inline constexpr native_socket no_socket = -1;

// Fills `out` from the system's random source (getrandom on Linux, BCryptGenRandom on
// Windows); false if it could not.
bool system_random(std::span<unsigned char> out);

// Holds the network for the process while any instance lives (WSAStartup and WSACleanup
// on Windows; nothing on POSIX). Every other call here needs one to be alive.
class network {
 public:
  network();
  ~network();
  network(const network &) = delete;
  network &operator=(const network &) = delete;
  // Why the network could not be had, empty when it can be used.
  const std::string &error() const { return error_; }

 private:
  std::string error_;
};

// A socket closed by its destructor.
class socket {
 public:
  socket() = default;
  explicit socket(native_socket s) : s_(s) {}
  ~socket() { reset(); }
  socket(socket &&other) noexcept : s_(other.release()) {}
  socket &operator=(socket &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  native_socket get() const { return s_; }
  explicit operator bool() const { return s_ != no_socket; }
  native_socket release() {
    const native_socket s = s_;
    s_ = no_socket;
    return s;
  }
  void reset(native_socket s = no_socket);

 private:
  native_socket s_ = no_socket;
};

// A listening socket on 127.0.0.1:`port` (0: any free one), and the port it got; or why
// not, as the system says it.
struct listening {
  socket listener;
  std::uint16_t port = 0;
};
std::expected<listening, std::string> listen_loopback(std::uint16_t port, int backlog);

// Makes the listener refuse new connections now, from any thread, while another may
// still wait on it. False where the system cannot (Winsock): its owner must close it.
bool stop_listening(const socket &listener);

// A connection taken from `listener`, non-blocking and without Nagle's delay.
struct accepted {
  enum { connection, none, out_of_room, failed } outcome = none;
  socket s;
};
accepted accept_from(const socket &listener);

// What one recv or send did: `bytes` moved, or that nothing could move now (`again`:
// wait and retry), the peer closed (receive only), or the connection failed.
struct transfer {
  enum { moved, again, closed, failed } outcome = failed;
  std::size_t bytes = 0;
};
transfer receive(const socket &s, char *buffer, std::size_t size);
// Never raises a signal when the peer went away.
transfer send_some(const socket &s, std::string_view bytes);

// Ends the sending direction (`both`: receiving too), which wakes a thread waiting on s.
void shutdown(const socket &s, bool both);
// Bytes received and not yet read.
std::size_t unread_bytes(const socket &s);

// Something a thread sets off that wait() sees among its sockets: readable from
// notify() until drain(), which a stop never calls.
class wake_up {
 public:
  wake_up();
  ~wake_up();
  wake_up(const wake_up &) = delete;
  wake_up &operator=(const wake_up &) = delete;
  // Whether it could be made.
  explicit operator bool() const;
  void notify() const;
  void drain() const;
  native_socket waitable() const;

 private:
  socket s_;
};

struct wait_entry {
  native_socket s = no_socket;
  bool read = false, write = false;
  bool ready = false;  // out: an event or an error, which the next call on it reports
};
// Waits at most `timeout_ms` (negative: without end) for any entry to be ready. False
// on an error; an interrupted wait returns true with nothing ready.
bool wait(std::span<wait_entry> entries, int timeout_ms);

// The text of the last failed call's error.
std::string last_error();

}  // namespace zentile::emulator::live::net
