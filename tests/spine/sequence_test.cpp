// Sequence numbers: one per call, failed or not, wrapping at 32 bits; a reply must repeat
// the number of the request it answers.
#include <cstdint>
#include <optional>
#include <vector>

#include "call_fixture.h"

namespace zentile::testing {
namespace {

namespace wire = zentile::wire;

using sequence_test = call_test;

// Reads back the sequence field of each recorded request, in sending order. An absent field
// becomes nullopt instead of the 0 that sequence() would give for it, so the wrap test can tell a
// number left out from one written down.
std::vector<std::optional<std::uint32_t>> sent_sequences() {
  std::vector<std::optional<std::uint32_t>> out;
  for (const auto &request : fake().requests) {
    const wire::Message *message = request_message(request);
    if (has_field(message, wire::Message::VT_SEQUENCE))
      out.emplace_back(message->sequence());
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

TEST_F(sequence_test, FreshContextNumbersFromOne) {
  fake().exchange = answer_with();
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_OK);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 2.0f), ZENTILE_OK);
  EXPECT_EQ(sent_sequences(), (std::vector<std::optional<std::uint32_t>>{1u, 2u}));
}

// The first exchange fails before any reply exists, yet the second request must carry 2: a number
// is spent on sending, not on success.
TEST_F(sequence_test, FailedExchangeUsesUpItsNumber) {
  int calls = 0;
  const exchange_fn answer = answer_with();
  fake().exchange = [&](std::span<const std::uint8_t> request)
      -> std::expected<std::vector<std::uint8_t>, std::error_code> {
    // Only call 1 fails; later calls go to the ordinary scripted answer, which shows that the same
    // context still works after the error.
    if (++calls == 1) return std::unexpected(system_error(1722));
    return answer(request);
  };
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 2.0f), ZENTILE_OK);
  EXPECT_EQ(sent_sequences(), (std::vector<std::optional<std::uint32_t>>{1u, 2u}));
}

// The request carries 1 and the reply 99, so the call is refused. The next request still moves on
// to 2 and does not repeat 1.
TEST_F(sequence_test, RejectedReplyUsesUpItsNumber) {
  engine_replies(make_reply(99));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_UNEXPECTED_SEQUENCE);
  fake().exchange = answer_with();
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 2.0f), ZENTILE_OK);
  EXPECT_EQ(sent_sequences(), (std::vector<std::optional<std::uint32_t>>{1u, 2u}));
}

// After 0xffffffff comes 0, which the envelope leaves out as the field's default.
TEST_F(sequence_test, WrapsToZeroWhichIsNotWritten) {
  fake().exchange = answer_with();
  // The counter holds the last number used, so the three calls send 0xffffffff, then 0, then 1.
  ctx->call.sequence_counter = 0xfffffffe;
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_OK);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 2.0f), ZENTILE_OK);  // answered without sequence
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 3.0f), ZENTILE_OK);
  EXPECT_EQ(sent_sequences(),
            (std::vector<std::optional<std::uint32_t>>{0xffffffffu, std::nullopt, 1u}));
}

TEST_F(sequence_test, ReplyToSequenceZero) {
  const auto empty_response = [](flatbuffers::FlatBufferBuilder &fbb) {
    return wire::CreateResponse(fbb).Union();
  };
  struct reply_case {
    const char *name;
    std::optional<std::uint32_t> sequence;
    zentile_status expected;
  };
  for (const auto &c :
       {reply_case{"absent", std::nullopt, ZENTILE_OK}, reply_case{"written as 0", 0u, ZENTILE_OK},
        reply_case{"the previous number", 0xffffffffu, ZENTILE_ERR_UNEXPECTED_SEQUENCE},
        reply_case{"the next number", 1u, ZENTILE_ERR_UNEXPECTED_SEQUENCE}}) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because every call advances the counter. From 0xffffffff the next
    // request is number 0, whatever the case before it did.
    ctx->call.sequence_counter = 0xffffffff;
    // The raw reply can omit the sequence or write an explicit 0. Both must match request 0, while
    // its neighbours 0xffffffff and 1 must not.
    engine_replies(make_raw_reply({1, empty_response, c.sequence}));
    EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), c.expected);
  }
}

}  // namespace
}  // namespace zentile::testing
