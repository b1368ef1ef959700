// What the emulator's RPC server asks of the engine behind it. The server (one per
// platform) moves bytes; the engine owns the scene and answers the two procedures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "byte_block.h"

namespace zentile::emulator {

struct exchange_result {
  std::int32_t status = 0;          // the Exchange procedure's result; 0 = reply is valid
  std::vector<std::uint8_t> reply;  // the size-prefixed reply Message when status is 0
};

class engine {
 public:
  virtual ~engine() = default;
  // Hello (opnum 0).
  virtual std::int32_t hello() = 0;

  // Exchange (opnum 1), called concurrently from several connections, into `result`,
  // whose reply keeps its capacity: a caller that passes the same result to every call
  // of a connection allocates nothing for its replies. When `block` holds the request,
  // the engine may keep the block (a texture then keeps its samples where they were
  // read) and leave another one, or none, in its place for the caller to reuse; either
  // way the request's bytes must not be read once the call returns.
  void exchange(std::span<const std::uint8_t> request, byte_block &block, exchange_result &result) {
    on_exchange(request, block, result);
  }
  // The same for a request in memory of the caller's, into a result of its own.
  exchange_result exchange(std::span<const std::uint8_t> request) {
    byte_block none;
    exchange_result result;
    on_exchange(request, none, result);
    return result;
  }

 protected:
  virtual void on_exchange(std::span<const std::uint8_t> request, byte_block &block,
                           exchange_result &result) = 0;
};

}  // namespace zentile::emulator
