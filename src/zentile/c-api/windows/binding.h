// The Windows transport's binding record: the parts of the string binding that the RPC
// runtime composes, the composed string, and where the runtime's binding handle lives.
#pragma once

#include <windows.h>

#include <rpc.h>

#include "zentile/c-api/platform.h"

struct zentile::rpc::rpc_data {
  RPC_BINDING_HANDLE *binding_handle;  // address of the process-wide engine_binding_handle
  RPC_WSTR object_uuid;                // always null
  RPC_WSTR network_address;            // always null: this machine
  RPC_WSTR protocol_sequence;          // "ncalrpc"
  RPC_WSTR endpoint;                   // "IOrvelService"
  RPC_WSTR options;                    // always null
  RPC_WSTR string_binding;             // the runtime's, from compose until unbind
  bool bound;
};
