// The part of the Windows RPC runtime that the transport uses, written for Linux: the
// four binding operations with their Windows semantics and statuses, and the client
// calls of IEngineChannel over the Linux local RPC protocol (lrpc_codec.h).
//
// As on Windows, creating a binding connects to nothing; the first call connects, and
// a call's failure is raised as an exception carrying the Windows RPC status rather
// than returned.
#pragma once

#include <cstdint>

#include "zentile/c-api/platform.h"

namespace zentile::lrpc {

using rpc_status = std::int32_t;
using rpc_wstr = rpc::wide_char *;
using rpc::rpc_handle;

// "ObjectUuid@ProtocolSequence:NetworkAddress[Endpoint,Options]", each part left out
// when null. The string is the runtime's; give it back with RpcStringFreeW.
rpc_status RpcStringBindingComposeW(rpc_wstr object_uuid, rpc_wstr protocol_sequence,
                                    rpc_wstr network_address, rpc_wstr endpoint, rpc_wstr options,
                                    rpc_wstr *string_binding);

// Parses a string binding into a new handle stored in *binding, replacing what was
// there without releasing it. Only protocol sequence ncalrpc is supported.
rpc_status RpcBindingFromStringBindingW(rpc_wstr string_binding, rpc_handle *binding);

// Releases a composed string and sets *string to null.
rpc_status RpcStringFreeW(rpc_wstr *string);

// Releases the handle in *binding and sets it to null; a null or already released
// handle is RPC_S_INVALID_BINDING. Calls in flight through it finish normally.
rpc_status RpcBindingFree(rpc_handle *binding);

// What a failed call raises: the Windows RPC status (or exception code) of the failure.
class rpc_exception {
 public:
  explicit rpc_exception(std::int32_t code) noexcept : code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// IEngineChannel opnum 0.
std::int32_t Hello(rpc_handle binding);

// IEngineChannel opnum 1. On return *resp is a malloc'ed block of *resp_len bytes (null
// when empty), also when the result is not 0; the caller releases it with free.
std::int32_t Exchange(rpc_handle binding, const unsigned char *req, std::uint32_t req_len,
                      unsigned char **resp, std::uint32_t *resp_len);

// The Windows text of each status that this runtime returns or raises; null for others.
const char *status_message(std::int32_t status) noexcept;

}  // namespace zentile::lrpc
