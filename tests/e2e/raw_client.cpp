/*
 * Outside Windows, one request is framed by hand on a fresh Unix socket: connect, handshake, call
 * header with body, then the reply, each step giving up with its own error text. The reply bytes
 * come back unchecked, so a caller passes them through response_of before reading the Response.
 */
#include "raw_client.h"

#include <array>

#if !defined(_WIN32)  // raw_client_windows.cpp sends through the Windows RPC runtime
#  include "zentile/protocol/frames.h"
#  include "zentile/protocol/socket.h"
#endif
#include "zentile/protocol/message.h"

namespace zentile::e2e {

#if !defined(_WIN32)

std::expected<raw_result, std::string> raw_exchange(const std::string &socket_path,
                                                    std::span<const std::uint8_t> request) {
  namespace protocol = zentile::protocol;
  auto fd = protocol::connect_unix(socket_path);
  if (!fd) return std::unexpected("cannot connect to " + socket_path);
  protocol::socket_sink out(fd->get());
  protocol::socket_source source(fd->get());
  std::array<std::uint8_t, 4096> buffer{};
  protocol::stream_reader in(source, buffer);

  // The handshake answer has to be consumed before the call goes out, since the same reader then
  // expects the reply to come next.
  const auto handshake = protocol::encode_handshake();
  const std::array<std::span<const std::uint8_t>, 1> hello{handshake};
  if (out.write_all(hello) != 0) return std::unexpected("handshake not sent");
  const auto answer = protocol::read_handshake_answer(in);
  if (!answer || *answer != 0) return std::unexpected("handshake refused");

  const auto header = protocol::encode_call_header(protocol::opnum_exchange,
                                                   static_cast<std::uint32_t>(request.size()));
  const std::array<std::span<const std::uint8_t>, 2> call{header, request};
  if (out.write_all(call) != 0) return std::unexpected("call not sent");
  auto reply = protocol::read_reply(in);
  if (!reply) return std::unexpected("no reply");
  if (reply->kind != protocol::reply_kind::returned) return std::unexpected("the call faulted");
  // A nonzero value from the procedure is still returned as a result, not as an error.
  return raw_result{reply->value, std::move(reply->body)};
}
#endif

// The pointer refers into the bytes of reply, so that vector must outlive it and stay unchanged.
const zentile::wire::Response *response_of(const std::vector<std::uint8_t> &reply) {
  if (!protocol::verify_message(reply)) return nullptr;
  return flatbuffers::GetSizePrefixedRoot<zentile::wire::Message>(reply.data())->body_as_Response();
}

}  // namespace zentile::e2e
