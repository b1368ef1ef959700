// The record behind the opaque zentile_context of the public header.
#pragma once

#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

struct zentile_context {
  zentile::rpc::rpc_data rpc_data{};
  zentile::rpc::call_state call{};
};
