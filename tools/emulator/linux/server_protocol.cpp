/*
 * Opens the server's listening Unix socket, encodes its handshake verdict and reads what a client
 * sends first. Both readers peek a fixed number of bytes and consume them from the same stream, so
 * read_handshake has to run before the first read_call_header. Failures come back as values, an
 * errno or a frame_error.
 */
#include "server_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentile::emulator {

std::expected<protocol::unique_fd, int> listen_unix(const std::string &path) {
  sockaddr_un addr{};
  // Checked before the memcpy, which has no bound of its own. An empty path would leave sun_path
  // all zero, which Linux takes as an abstract name, not a file.
  if (path.empty() || path.size() > protocol::max_socket_path())
    return std::unexpected(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  protocol::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(errno);
  return fd;
}

protocol::answer_bytes encode_answer(std::int32_t status) noexcept {
  protocol::answer_bytes out{};
  // Lowest byte first, whatever the host's order: 0x0102 goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> (8 * i));
  return out;
}

std::expected<bool, protocol::frame_error> read_handshake(protocol::stream_reader &in) {
  auto bytes = in.peek(protocol::handshake_size);
  if (!bytes) return std::unexpected(bytes.error());
  const protocol::handshake_bytes expected = protocol::encode_handshake();
  const bool matches = std::equal(expected.begin(), expected.end(), bytes->begin());
  // Consumed on a mismatch too: a wrong handshake is a false result, not an error.
  in.consume(protocol::handshake_size);
  return matches;
}

std::expected<protocol::call_header, protocol::frame_error> read_call_header(
    protocol::stream_reader &in) {
  auto bytes = in.peek(protocol::call_header_size);
  if (!bytes) return std::unexpected(bytes.error());
  auto header = protocol::decode_call_header(bytes->first<protocol::call_header_size>());
  if (!header) return std::unexpected(header.error());
  in.consume(protocol::call_header_size);
  return header;
}

}  // namespace zentile::emulator
