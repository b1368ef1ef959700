// The narrow interface between the generic library and the local RPC transport of one
// platform. Each platform implements it in its own folder (linux/, windows/); the
// exported functions and the call pipeline see nothing else of the transport.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#  include <rpc.h>
#endif

namespace zentile::rpc {

#if defined(_WIN32)
using rpc_handle = RPC_BINDING_HANDLE;
using wide_char = unsigned short;  // RPC_WSTR's element type
#else
using rpc_handle = void *;  // the Linux stand-in runtime's binding handle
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
  wide_char *string_binding;  // owned by the RPC runtime once composed
  bool bound;
};

// Composes the string binding and creates the process-wide binding from it. Connects to
// nothing. Errors are in system_category().
std::expected<void, std::error_code> rpc_bind(rpc_data *g_p_rpc_data);

// Releases the string binding, then the binding handle. A null or unbound record is a
// success without any runtime call.
std::expected<void, std::error_code> rpc_unbind(rpc_data *data);

// Runs one stub call under a guard that turns every failure of the remote call into
// an error code of system_category() carrying the runtime's code.
using guarded_fn = std::int32_t (*)(void *arg);
std::expected<std::int32_t, std::error_code> rpc_guarded_call(guarded_fn call, void *arg);

// The engine's Hello procedure (opnum 0): its result, whatever it is, or the error.
std::expected<std::int32_t, std::error_code> rpc_hello();

// The engine's Exchange procedure (opnum 1): the reply copied into an owned vector; a
// non-zero procedure result as a client-category error; a failed call as a system one.
std::expected<std::vector<std::uint8_t>, std::error_code> rpc_exchange(
    std::span<const std::uint8_t> request);

// The platform's system category: name "system", the Windows texts of RPC statuses.
const std::error_category &system_category() noexcept;

}  // namespace zentile::rpc
