// The narrow interface between the generic library and the local RPC transport of one
// platform. Each platform implements it in its own folder (linux/, windows/); the
// exported functions and the call pipeline see nothing else of the transport, and no
// platform header.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace zentile::rpc {

// The platform's binding handle, opaque here: the Windows RPC runtime's handle, or the
// Linux transport's number for a client of the endpoint.
using rpc_handle = void *;
// A UTF-16 code unit of the record's strings; on Windows the runtime's RPC_WSTR element.
#if defined(_WIN32)
using wide_char = unsigned short;
#else
using wide_char = char16_t;
#endif

// The binding record of one context. All zero in a new context.
struct rpc_data {
  rpc_handle *binding_handle;  // address of the process-wide engine_binding_handle
  wide_char *object_uuid;
  wide_char *network_address;
  wide_char *protocol_sequence;
  wide_char *endpoint;
  wide_char *options;
  wide_char *string_binding;  // "ncalrpc:[IOrvelService]" while bound
  bool bound;
};

// Creates the process-wide binding to the engine's endpoint, replacing the one there.
// Connects to nothing. Errors are in system_category().
std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data);

// What rpc_unbind does with a connection of the binding that is idle: closes it, or,
// for the engine check of zentile_open, hands it to the very next rpc_bind, whose first
// call then needs no connect of its own. Where the platform keeps no connections
// (Windows), both are the same.
enum class idle_connection { close, hand_over };

// Releases the string binding, then the binding handle. A null or unbound record is a
// success without any platform call.
std::expected<void, std::error_code> rpc_unbind(rpc_data *data,
                                                idle_connection idle = idle_connection::close);

// The engine's Hello procedure (opnum 0): its result, whatever it is, or the error of
// the failed call in system_category().
std::expected<std::int32_t, std::error_code> rpc_hello();

// A request given as its parts in order; their bytes together are the request.
using request_parts = std::span<const std::span<const std::uint8_t>>;

// Whether rpc_exchange sends the parts as they lie (Linux: one gathered write), so that
// a call may leave bulk bytes where the caller holds them. The Windows runtime needs
// the request in one array, and there the caller's bytes are copied into it.
#if defined(_WIN32)
inline constexpr bool exchange_gathers = false;
#else
inline constexpr bool exchange_gathers = true;
#endif

// The engine's Exchange procedure (opnum 1): the reply copied into `reply`, which keeps
// its capacity, so that a caller that passes one vector to every call allocates nothing
// for an ordinary reply; a non-zero procedure result as a client-category error; a
// failed call as a system one. After an error `reply` is empty.
std::expected<void, std::error_code> rpc_exchange(request_parts request,
                                                  std::vector<std::uint8_t> &reply);

// The same into a vector of its own.
inline std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    request_parts request) {
  std::vector<std::uint8_t> reply;
  if (auto exchanged = rpc_exchange(request, reply); !exchanged)
    return std::unexpected(exchanged.error());
  return reply;
}

// The same for a request in one piece.
inline std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    std::span<const std::uint8_t> request) {
  const std::span<const std::uint8_t> whole[1] = {request};
  return rpc_exchange(request_parts(whole));
}

// The platform's system category: name "system", the Windows texts of RPC statuses.
const std::error_category &system_category() noexcept;

}  // namespace zentile::rpc
