// The guard around every remote call on Windows: any structured exception raised while
// the stub runs becomes an error code of system_category() carrying its code.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace zentile::rpc {

using guarded_fn = std::int32_t (*)(void *arg);
std::expected<std::int32_t, std::error_code> rpc_guarded_call(guarded_fn call, void *arg);

}  // namespace zentile::rpc
