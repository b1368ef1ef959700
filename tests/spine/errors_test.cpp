// Error codes: their mapping onto status codes, the log line, and when a line is written.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "call_fixture.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace zentile::testing {
namespace {

namespace wire = zentile::wire;
using zentile::rpc::error_code_to_status;
using zentile::rpc::format_log_line;
using zentile::rpc::ec::make_client_error;

// A category that counts how often its message was built.
class counting_category final : public std::error_category {
 public:
  // The name becomes part of the log line, as in "counting error: counted (code 7)".
  const char *name() const noexcept override { return "counting"; }
  std::string message(int) const override {
    ++messages;
    return "counted";
  }
  // message() is const in the base class, so the counter has to be mutable to be raised there.
  mutable int messages = 0;
};

TEST(error_code_to_status, MapsEachCategory) {
  struct mapping {
    std::error_code error;
    zentile_status status;
  };
  // The category decides before the number does. Client codes pass through unchanged, even
  // negative or unnamed ones; system codes 1722 and 1726 become ZENTILE_ERR_NO_ENDPOINT; the rest
  // becomes ZENTILE_ERR_CLIENT. So 0x40002 stays 0x40002 as a client error but turns into
  // ZENTILE_ERR_CLIENT in the generic category.
  const std::vector<mapping> table = {
      {make_client_error(0x40001), 0x40001},
      {make_client_error(0x40002), 0x40002},
      {make_client_error(0x40003), 0x40003},
      {make_client_error(0x30002), 0x30002},  // an Exchange result, passed on
      {make_client_error(0x12345), 0x12345},  // named nowhere, still passed on
      {make_client_error(-5), -5},
      {system_error(1722), ZENTILE_ERR_NO_ENDPOINT},
      {system_error(1726), ZENTILE_ERR_NO_ENDPOINT},
      {system_error(1727), ZENTILE_ERR_CLIENT},
      {system_error(5), ZENTILE_ERR_CLIENT},
      {system_error(static_cast<std::int32_t>(0xc0000005)), ZENTILE_ERR_CLIENT},
      {system_error(-1722), ZENTILE_ERR_CLIENT},
      // The same numbers in any other category say nothing about the engine.
      {std::error_code(1722, std::generic_category()), ZENTILE_ERR_CLIENT},
      {std::error_code(0x40002, std::generic_category()), ZENTILE_ERR_CLIENT},
  };
  for (const auto &m : table) {
    // Several rows share a number or a status, so the trace names both category and value, for
    // example "system 1722".
    SCOPED_TRACE(m.error.category().name() + std::string(" ") + std::to_string(m.error.value()));
    EXPECT_EQ(error_code_to_status(m.error), m.status);
  }
}

TEST(client_error_category, NameAndMessages) {
  const std::error_category &category = zentile::rpc::ec::client_error_category();
  EXPECT_STREQ(category.name(), "client");
  EXPECT_EQ(category.message(0x40001), "received a message without a Response table");
  EXPECT_EQ(category.message(0x40002), "unexpected sequence number");
  EXPECT_EQ(category.message(0x40003), "message verification failed");
  EXPECT_EQ(category.message(0x40004), "cannot find engine");
  // 0x40000 and 0x40005 lie directly beside the named codes and catch a range that is one too
  // wide.
  for (int other : {0, 0x40000, 0x40005, 0x30002, -1})
    EXPECT_EQ(category.message(other), "unknown error");
  // std::error_category compares by address. A second instance would make two errors with the same
  // code unequal, so every call must return the same object.
  EXPECT_EQ(&category, &zentile::rpc::ec::client_error_category());
}

TEST(format_log_line, CategoryMessageAndSignedDecimalValue) {
  // The code is printed in decimal: 0x40002 is 4 * 65536 + 2 = 262146, and 0x30002 below is
  // 196610.
  EXPECT_EQ(format_log_line(make_client_error(0x40002)),
            "Zentile API error: client error: unexpected sequence number (code 262146)");
  EXPECT_EQ(format_log_line(make_client_error(0x30002)),
            "Zentile API error: client error: unknown error (code 196610)");
  // As a signed 32-bit value 0xc0000005 is -1073741819, and the line keeps the sign. The message
  // text is taken from the error itself because the system category's wording depends on the
  // platform.
  const std::error_code negative = system_error(static_cast<std::int32_t>(0xc0000005));
  EXPECT_EQ(format_log_line(negative),
            "Zentile API error: system error: " + negative.message() + " (code -1073741819)");
}

using logging_test = call_test;

TEST_F(logging_test, SequenceMismatchLogsOneExactLineWithUserData) {
  // The first call of the fixture's context sends sequence 1, so a reply numbered 99 cannot match.
  engine_replies(make_reply(99));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_UNEXPECTED_SEQUENCE);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].user_data, &log);
  EXPECT_EQ(log.records[0].line,
            "Zentile API error: client error: unexpected sequence number (code 262146)");
}

// The line shows the error before mapping: the system code survives there only.
TEST_F(logging_test, TransportFailureLogsTheUnmappedCode) {
  struct failure {
    std::int32_t code;
    zentile_status status;
  };
  for (const auto &f : {failure{1722, ZENTILE_ERR_NO_ENDPOINT}, failure{1727, ZENTILE_ERR_CLIENT},
                        failure{static_cast<std::int32_t>(0xc0000005), ZENTILE_ERR_CLIENT}}) {
    SCOPED_TRACE(f.code);
    // The loop shares the fixture's one recorder, so the previous case's line has to go before
    // exactly one line can be expected.
    log.records.clear();
    exchange_fails(system_error(f.code));
    EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), f.status);
    EXPECT_EQ(lines(), std::vector<std::string>{format_log_line(system_error(f.code))});
    // The check above compares with the formatter's own output; this one pins the digits
    // independently of it.
    EXPECT_TRUE(lines()[0].ends_with(" (code " + std::to_string(f.code) + ")"));
  }
}

TEST_F(logging_test, ExchangeResultIsTheStatusAndIsLogged) {
  // A client code that the exchange itself returns becomes the status unchanged. Its log text is
  // "unknown error" because the client category has no message for 0x30002.
  exchange_fails(make_client_error(ZENTILE_ERR_MESSAGE_VERIFICATION));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_MESSAGE_VERIFICATION);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "Zentile API error: client error: unknown error (code 196610)"});
}

// Zero bytes do not even hold a size prefix, so verification fails before a sequence number could
// be compared.
TEST_F(logging_test, EmptyReplyFailsVerification) {
  engine_replies({});
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_RESPONSE_VERIFICATION);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"Zentile API error: client error: message verification failed "
                                     "(code 262147)"});
}

TEST_F(logging_test, EngineStatusIsNotLogged) {
  // The reply is well formed and only its status field is non-zero. The call returns that status
  // as its own result and writes no line, since nothing went wrong in the library or the
  // transport.
  fake().exchange = answer_with(
      [](flatbuffers::FlatBufferBuilder &fbb) { return wire::CreateResponse(fbb, 0x20001); });
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_UNKNOWN_RESOURCE);
  EXPECT_TRUE(log.records.empty());
}

TEST_F(logging_test, OneLinePerFailedCall) {
  exchange_fails(system_error(1722));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_NO_ENDPOINT);
  fake().exchange = answer_with();
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_OK);
  engine_replies(make_reply(99));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_UNEXPECTED_SEQUENCE);
  // Three calls leave two lines, in call order: the success in the middle adds none, and the first
  // failure does not keep the context from working again.
  EXPECT_EQ(lines(), (std::vector<std::string>{format_log_line(system_error(1722)),
                                               format_log_line(make_client_error(0x40002))}));
}

TEST_F(logging_test, WithoutCallbackNothingIsFormatted) {
  // A std::error_code refers to its category without owning it, and the fake keeps the error in
  // its handler, so the category must outlive both.
  static const counting_category category;
  zentile_set_log_cb(ctx, nullptr, nullptr);
  exchange_fails(std::error_code(7, category));
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_CLIENT);
  // Building a message costs work, so the library must look for a callback before it formats; zero
  // messages proves that order.
  EXPECT_EQ(category.messages, 0);

  // The same failure with a listener is formatted once.
  zentile_set_log_cb(ctx, &log_recorder::callback, &log);
  // The failing exchange is still installed, so only the callback differs from the call before.
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_CLIENT);
  EXPECT_EQ(category.messages, 1);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"Zentile API error: counting error: counted (code 7)"});
}

}  // namespace
}  // namespace zentile::testing
