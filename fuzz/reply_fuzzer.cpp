// The library meets a hostile engine: the input is the reply to one scene call, which
// goes through the reply check and the call's result shape into out-parameters fenced
// by guard bytes.
//
// Input: [call index] [argument byte] [reply bytes...]. A fresh context per input, so
// that the call carries sequence 1 and a crash reproduces from its input alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_calls.h"
#include "check.h"
#include "fake_platform.h"
#include "zentile.h"
#include "zentile/protocol/shapes.h"
#include "zentile/rpc/pipeline.h"

namespace {

namespace fz = zentile::fuzz;

struct log_record {
  int lines = 0;
};

void count_line(void *user_data, const char *line) {
  FUZZ_CHECK(line != nullptr && std::strlen(line) > 0);
  ++static_cast<log_record *>(user_data)->lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const auto calls = fz::api_calls();
  const fz::api_call &call = calls[data[0] % calls.size()];
  const std::uint8_t arg = data[1];
  const std::vector<std::uint8_t> reply(data + 2, data + size);

  zentile::testing::reset_fake();
  zentile::testing::fake().exchange = [&](std::span<const std::uint8_t>) { return reply; };
  zentile_context *ctx = nullptr;
  FUZZ_CHECK(zentile_open(nullptr, &ctx) == ZENTILE_OK);
  log_record log;
  zentile_set_log_cb(ctx, count_line, &log);

  fz::out_arena out;
  const zentile_status status = call.invoke(ctx, fz::fixture_handles{}, out, arg);

  // Out-parameters are written only on success, and never past their own bytes.
  FUZZ_CHECK(out.untouched_beyond(status == ZENTILE_OK ? call.writes(arg) : 0));
  // A failure of the call machinery is logged once; an accepted reply never is.
  FUZZ_CHECK(log.lines <= 1);
  if (status == ZENTILE_OK) {
    FUZZ_CHECK(log.lines == 0);
    using layout = fz::api_call::layout;
    if (call.kind != layout::plain) FUZZ_CHECK(*out.at<std::uint8_t>(0) <= 1);
    if (call.kind == layout::path) {
      // The length counts the terminating zero; the path is cut to the buffer and
      // terminated inside it.
      FUZZ_CHECK(*out.at<std::size_t>(8) >= 1);
      const std::size_t path_size = fz::path_size_for(arg);
      if (path_size > 0)
        FUZZ_CHECK(std::memchr(out.at<char>(fz::path_offset), 0, path_size) != nullptr);
    }
  }
  FUZZ_CHECK(zentile_close(ctx) == ZENTILE_OK);

  // A reply recognised by its shape is one the verifier accepts, and the check of a
  // reply that expects a shape decides as the verifier's check does.
  namespace protocol = zentile::protocol;
  const auto alone = zentile::rpc::check_reply(reply, 1);
  for (std::size_t k = 0; k < protocol::reply_value_kinds; ++k) {
    const auto kind = static_cast<protocol::reply_value>(k);
    for (const bool sequence : {false, true})
      if (protocol::known_reply(reply, kind, sequence)) FUZZ_CHECK(protocol::verify_message(reply));
    const auto shaped = zentile::rpc::check_reply(reply, 1, kind);
    FUZZ_CHECK(shaped.has_value() == alone.has_value());
    if (!shaped) FUZZ_CHECK(shaped.error() == alone.error());
  }
  return 0;
}
