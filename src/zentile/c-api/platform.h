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

// Releases the string binding, then the binding handle. A null or unbound record is a
// success without any platform call.
std::expected<void, std::error_code> rpc_unbind(rpc_data *data);

// The engine's Hello procedure (opnum 0): its result, whatever it is, or the error of
// the failed call in system_category().
std::expected<std::int32_t, std::error_code> rpc_hello();

// The engine's Exchange procedure (opnum 1): the reply copied into an owned vector; a
// non-zero procedure result as a client-category error; a failed call as a system one.
std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    std::span<const std::uint8_t> request);

// The platform's system category: name "system", the Windows texts of RPC statuses.
const std::error_category &system_category() noexcept;

}  // namespace zentile::rpc
