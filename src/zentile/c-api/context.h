// The record behind the opaque zentile_context of the public header.
#pragma once

#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

struct zentile_context {
  zentile::rpc::rpc_record rpc_data;  // the platform's binding record, never null
  zentile::rpc::call_state call{};
};
