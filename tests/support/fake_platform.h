// A scripted transport for tests: links in place of the platform's, so the exported
// functions and the pipeline run unchanged while the test plays the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "engine_generated.h"

namespace zentile::testing {

using exchange_fn = std::function<std::expected<std::vector<std::uint8_t>, std::error_code>(
    std::span<const std::uint8_t> request)>;
using hello_fn = std::function<std::expected<std::int32_t, std::error_code>()>;
using binding_fn = std::function<std::expected<void, std::error_code>()>;

struct fake_transport {
  exchange_fn exchange;  // unset: every exchange fails with system error 1722
  hello_fn hello;        // unset: Hello returns 0
  binding_fn bind;       // unset: every bind succeeds
  binding_fn unbind;     // unset: every unbind of a bound record succeeds
  std::vector<std::vector<std::uint8_t>> requests;  // every request, in order, joined
  // Where each request's parts lay when it was sent: to compare addresses, not to read.
  std::vector<std::vector<const std::uint8_t *>> request_parts;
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

// Builds any table as a Message body (a Response, a call table, ...).
using table_fn = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder &)>;

// A size-prefixed Message written field by field, for replies the generated code will not
// build (no body, a body_type that does not match the body): a field given is written even
// when it holds its default, a field not given is absent.
struct raw_message {
  std::optional<std::uint8_t> body_type;
  table_fn body;
  std::optional<std::uint32_t> sequence;
};
std::vector<std::uint8_t> make_raw_reply(const raw_message &fields);

// Whether a table of a decoded message carries the field at voffset `field`.
bool has_field(const void *table, flatbuffers::voffset_t field);

}  // namespace zentile::testing
