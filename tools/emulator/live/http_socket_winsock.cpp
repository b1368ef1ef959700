// The HTTP server's sockets on Winsock. Its wake-ups are UDP sockets on 127.0.0.1 that
// send to themselves, as WSAPoll waits on sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "http_socket.h"

namespace zentile::emulator::live::net {

// Carries out the same calls with Winsock, whose errors come from WSAGetLastError() and whose
// sockets need a second step, prepare(), to become non-blocking. A network object must be alive
// first, since its constructor starts Winsock. Handles are converted by sock() and native() at the
// border between the system's unsigned type and the header's signed one. Wake-ups are ordinary
// sockets here, so wait() treats them like connections.
bool system_random(std::span<unsigned char> out) {
  // Without an algorithm handle, the flag is what selects the system's generator; 0 is its success
  // status.
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

namespace {

SOCKET sock(const socket &s) { return static_cast<SOCKET>(s.get()); }

native_socket native(SOCKET s) {
  // Maps the system's failure value to no_socket, so that the socket class's test for emptiness
  // works on the result.
  return s == INVALID_SOCKET ? no_socket : static_cast<native_socket>(s);
}

// Non-blocking, and not inherited by a process this one starts.
bool prepare(SOCKET s) {
  u_long on = 1;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Only this call decides the result; a failure to clear inheritance is ignored.
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string error_text(int code) {
  char *text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given for them.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string out = length != 0 && text != nullptr ? std::string(text, length)
                                                   : "Winsock error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", which fits inside a longer line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out;
}

// Errors that mean no more than try again later, shared by accepting, receiving and sending.
bool passing(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

}  // namespace

network::network() {
  WSADATA data;
  // WSAStartup returns its error code directly, since WSAGetLastError() cannot be relied on before
  // Winsock has started.
  if (const int code = WSAStartup(MAKEWORD(2, 2), &data); code != 0)
    error_ = "no Winsock: " + error_text(code);
}

network::~network() {
  // Winsock counts its starts, so only a successful one may be matched by a cleanup.
  if (error_.empty()) WSACleanup();
}

void socket::reset(native_socket s) {
  if (s_ != no_socket) closesocket(static_cast<SOCKET>(s_));
  s_ = s;
}

std::string last_error() { return error_text(WSAGetLastError()); }

std::expected<listening, std::string> listen_loopback(std::uint16_t port, int backlog) {
  listening l;
  l.listener.reset(native(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!l.listener || !prepare(sock(l.listener))) return std::unexpected(last_error());
  // No other socket may take the port while this one has it.
  const BOOL yes = TRUE;
  // Has to precede bind to take effect.
  setsockopt(sock(l.listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char *>(&yes), sizeof yes);
  sockaddr_in address = loopback_address(port);
  int length = sizeof address;
  // bind picks the port when 0 was asked for, and getsockname then writes it into address.
  if (bind(sock(l.listener), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(sock(l.listener), backlog) != 0 ||
      getsockname(sock(l.listener), reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return std::unexpected(last_error());
  l.port = ntohs(address.sin_port);
  return l;
}

bool stop_listening(const socket &) { return false; }

accepted accept_from(const socket &listener) {
  accepted a;
  const SOCKET s = accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    // Too many sockets or no buffer space: a lasting shortage, kept apart from a connection that
    // was reset before it could be taken, which counts as none.
    if (code == WSAEMFILE || code == WSAENOBUFS)
      a.outcome = accepted::out_of_room;
    else if (passing(code) || code == WSAECONNRESET)
      a.outcome = accepted::none;
    else
      a.outcome = accepted::failed;
    return a;
  }
  a.s.reset(native(s));
  // A socket that would block must not reach the caller. Returning a fresh result destroys a,
  // which closes the connection, and the listener itself is not reported as failed.
  if (!prepare(s)) return {accepted::none, {}};
  const BOOL yes = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&yes), sizeof yes);
  a.outcome = accepted::connection;
  return a;
}

transfer receive(const socket &s, char *buffer, std::size_t size) {
  // recv takes its length as an int, so larger sizes are capped at 1 GiB; a 3 GiB size would
  // otherwise turn negative. The caller sees an ordinary partial transfer.
  const int got = recv(sock(s), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (got > 0) return {transfer::moved, static_cast<std::size_t>(got)};
  if (got == 0) return {transfer::closed, 0};
  return {passing(WSAGetLastError()) ? transfer::again : transfer::failed, 0};
}

transfer send_some(const socket &s, std::string_view bytes) {
  const int sent = send(sock(s), bytes.data(),
                        static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
  if (sent > 0) return {transfer::moved, static_cast<std::size_t>(sent)};
  if (sent < 0 && passing(WSAGetLastError())) return {transfer::again, 0};
  // An empty view ends here as well, because 0 bytes sent counts as a failure.
  return {transfer::failed, 0};
}

void shutdown(const socket &s, bool both) { ::shutdown(sock(s), both ? SD_BOTH : SD_SEND); }

std::size_t unread_bytes(const socket &s) {
  u_long unread = 0;
  // A failed query is reported as 0, the same as nothing waiting.
  return ioctlsocket(sock(s), FIONREAD, &unread) == 0 ? unread : 0;
}

wake_up::wake_up() {
  socket s(native(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
  if (!s || !prepare(sock(s))) return;
  sockaddr_in address = loopback_address(0);
  int length = sizeof address;
  // Binding to port 0 yields a free port, getsockname tells which, and connecting to that same
  // address lets send() reach the socket itself. A connected UDP socket also drops datagrams from
  // other addresses, so no other port can set it off.
  if (bind(sock(s), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(sock(s), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      connect(sock(s), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return;
  // Assigned only once all steps worked, so a half-made wake-up tests false and its socket is
  // closed on return.
  s_ = std::move(s);
}

wake_up::~wake_up() = default;

wake_up::operator bool() const { return static_cast<bool>(s_); }

void wake_up::notify() const {
  const char one = 1;
  send(sock(s_), &one, 1, 0);
}

void wake_up::drain() const {
  char chunk[64];
  // Each recv takes one datagram, so three notifications need three reads. The fourth fails
  // because the socket is non-blocking, which ends the loop; a blocking one would hang here.
  while (recv(sock(s_), chunk, sizeof chunk, 0) > 0) {}
}

native_socket wake_up::waitable() const { return s_.get(); }

bool wait(std::span<wait_entry> entries, int timeout_ms) {
  WSAPOLLFD fds[4];
  // Refuses more than the four entries the array holds.
  if (entries.size() > std::size(fds)) return false;
  for (std::size_t i = 0; i < entries.size(); ++i)
    fds[i] = {static_cast<SOCKET>(entries[i].s),
              static_cast<short>((entries[i].read ? POLLRDNORM : 0) |
                                 (entries[i].write ? POLLWRNORM : 0)),
              0};
  const int n = WSAPoll(fds, static_cast<ULONG>(entries.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR;
  // Errors and hang-ups set revents unasked, so ready does not promise that data can move.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds[i].revents != 0;
  return true;
}

}  // namespace zentile::emulator::live::net
