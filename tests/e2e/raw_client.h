// Sends request bytes to a live emulator over its socket without the library, for the
// requests the library never builds: a UV array of 7 floats, a body type that is no
// call, bytes that do not verify.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "engine_generated.h"

namespace zentile::e2e {

struct raw_result {
  std::int32_t exchange_status = 0;  // the Exchange procedure's result
  std::vector<std::uint8_t> reply;
};

// One connection, one Exchange call.
std::expected<raw_result, std::string> raw_exchange(const std::string &socket_path,
                                                    std::span<const std::uint8_t> request);

// The Response of a reply, or null when the reply is not a verified Message with one.
const zentile::wire::Response *response_of(const std::vector<std::uint8_t> &reply);

}  // namespace zentile::e2e
