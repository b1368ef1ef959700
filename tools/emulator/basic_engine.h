// The smallest engine the server can run: it checks each request as strictly as the
// client checks replies and answers every verified call with an empty Response.
#pragma once

#include "engine.h"

namespace zentile::emulator {

class basic_engine final : public engine {
 public:
  std::int32_t hello() override;
  // Thread-safe (keeps no state). A request that fails verification gets the Exchange
  // result 0x30002 and no reply; any other an empty Response echoing its sequence.
  exchange_result exchange(std::span<const std::uint8_t> request) override;
};

}  // namespace zentile::emulator
