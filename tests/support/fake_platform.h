// A scripted transport for tests: links in place of the platform's, so the exported
// functions and the pipeline run unchanged while the test plays the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include "engine_generated.h"

namespace zentile::testing {

using exchange_fn = std::function<std::expected<std::vector<std::uint8_t>, std::error_code>(
    std::span<const std::uint8_t> request)>;
using hello_fn = std::function<std::expected<std::int32_t, std::error_code>()>;

struct fake_transport {
  exchange_fn exchange;  // unset: every exchange fails with system error 1722
  hello_fn hello;        // unset: Hello returns 0
  std::vector<std::vector<std::uint8_t>> requests;  // every request, in order
  int bind_calls = 0;
  int unbind_calls = 0;
  int hello_calls = 0;
};

// The one fake of the process; reset() before each test.
fake_transport &fake();
void reset_fake();

// A system-category error as the platform would raise it.
std::error_code system_error(std::int32_t code);

// Decoded view of a recorded request.
const zentile::wire::Message *request_message(const std::vector<std::uint8_t> &request);

// Builds the Response of a reply; vectors and strings are created before the table.
using response_fn =
    std::function<flatbuffers::Offset<zentile::wire::Response>(flatbuffers::FlatBufferBuilder &)>;

// A size-prefixed reply Message; without `make_response`, an empty Response.
std::vector<std::uint8_t> make_reply(std::uint32_t sequence, const response_fn &make_response = {});

// An exchange that answers each request with `make_response`, echoing its sequence.
exchange_fn answer_with(response_fn make_response = {});

}  // namespace zentile::testing
