// Opening, closing and inspecting a context, as far as the transport underneath shows it.
#include <cstdint>
#include <string>
#include <vector>

#include "call_fixture.h"

namespace zentile::testing {
namespace {

// A pointer that is neither null nor a context the library made.
zentile_context *const not_a_context = reinterpret_cast<zentile_context *>(std::uintptr_t{0x10});

// Assigned to fake().hello, this makes the engine check fail with a system error, which
// zentile_open reports as ZENTILE_ERR_NO_ENDPOINT.
std::expected<std::int32_t, std::error_code> hello_raises_1722() {
  return std::unexpected(system_error(1722));
}

class context_test : public ::testing::Test {
 protected:
  // The tests share one fake through fake(), so its counters and replaced handlers must go back to
  // their defaults before each test; the exact call counts below depend on it.
  void SetUp() override { reset_fake(); }
};

// A successful open with an out pointer binds twice, once for the check and once for the context.
// One bind here therefore shows that no context was made.
TEST_F(context_test, OpenWithoutOutIsTheEngineCheckAlone) {
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_OK);
  EXPECT_EQ(fake().bind_calls, 1);
  EXPECT_EQ(fake().hello_calls, 1);
  EXPECT_EQ(fake().unbind_calls, 1);  // the probe's binding is gone again
}

TEST_F(context_test, OpenWithoutOutReportsAMissingEngine) {
  fake().hello = hello_raises_1722;
  EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_NO_ENDPOINT);
  // The probe's binding is released even when hello fails, so the error path leaks nothing.
  EXPECT_EQ(fake().unbind_calls, 1);
}

TEST_F(context_test, FailedOpenStoresNull) {
  fake().hello = hello_raises_1722;
  // Starting from a non-null value tells a stored null apart from a variable that open never
  // touched.
  zentile_context *ctx = not_a_context;
  EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(fake().bind_calls, 1);  // no context was bound after the failed check
}

TEST_F(context_test, FailedBindsAreMappedAndStoreNull) {
  struct bind_case {
    const char *name;
    int failing_bind;  // 1: the engine check's, 2: the context's own
    std::int32_t code;
    zentile_status status;
    int hello_calls;
  };
  for (const auto &c : {bind_case{"check, 1722", 1, 1722, ZENTILE_ERR_NO_ENDPOINT, 0},
                        bind_case{"check, other", 1, 1727, ZENTILE_ERR_CLIENT, 0},
                        bind_case{"context, 1726", 2, 1726, ZENTILE_ERR_NO_ENDPOINT, 1},
                        bind_case{"context, other", 2, 14, ZENTILE_ERR_CLIENT, 1}}) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case. Without this reset bind_calls would carry over from
    // the case before and no longer match failing_bind.
    reset_fake();
    // The handler compares against a counter that already includes the current bind. For
    // failing_bind 2, the check's bind sees 1 and passes, hello runs once, and the context's bind
    // sees 2 and fails. The case is captured by value because the handler stays in the fake after
    // the loop variable is gone.
    fake().bind = [c]() -> std::expected<void, std::error_code> {
      if (fake().bind_calls == c.failing_bind) return std::unexpected(system_error(c.code));
      return {};
    };
    zentile_context *ctx = not_a_context;
    EXPECT_EQ(zentile_open(nullptr, &ctx), c.status);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(fake().hello_calls, c.hello_calls);
  }
}

// Hello's value is not looked at, and `reserved` plays no part.
TEST_F(context_test, OpenSucceedsWhateverHelloReturns) {
  static const char reserved_text[] = "reserved";
  for (const std::int32_t hello : {0, 1, int{ZENTILE_ERR_INCOMPATIBLE_VERSION}, -1}) {
    for (void *reserved : {static_cast<void *>(nullptr),
                           const_cast<void *>(static_cast<const void *>(reserved_text))}) {
      SCOPED_TRACE(hello);
      reset_fake();
      fake().hello = [hello] { return std::expected<std::int32_t, std::error_code>(hello); };
      fake().exchange = answer_with();
      zentile_context *ctx = nullptr;
      ASSERT_EQ(zentile_open(reserved, &ctx), ZENTILE_OK);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_OK);
      // The first call of a new context carries sequence 1, so open itself uses up no number.
      EXPECT_EQ(request_message(fake().requests.at(0))->sequence(), 1u);
      EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
    }
  }
}

TEST_F(context_test, CloseNullDoesNothing) {
  EXPECT_EQ(zentile_close(nullptr), ZENTILE_OK);
  EXPECT_EQ(fake().unbind_calls, 0);
}

TEST_F(context_test, CloseUnbindsAndSendsNothing) {
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  // Open has already unbound its probe, so close is measured as a difference and not as a total.
  const int unbinds_before = fake().unbind_calls;
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
  EXPECT_EQ(fake().unbind_calls, unbinds_before + 1);
  EXPECT_TRUE(fake().requests.empty());
}

TEST_F(context_test, FailedUnbindIsMapped) {
  for (const auto &[code, status] :
       {std::pair{1722, ZENTILE_ERR_NO_ENDPOINT}, std::pair{6, ZENTILE_ERR_CLIENT}}) {
    SCOPED_TRACE(code);
    reset_fake();
    zentile_context *ctx = nullptr;
    ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
    // Installed only after open, whose engine check also unbinds and would otherwise meet this
    // failure first.
    fake().unbind = [code] {
      return std::expected<void, std::error_code>(std::unexpect, system_error(code));
    };
    EXPECT_EQ(zentile_close(ctx), status);
  }
}

TEST_F(context_test, IsValidOnlyLooksAtThePointer) {
  EXPECT_FALSE(zentile_is_valid(nullptr));
  // Address 0x10 holds no context, so the true result shows that only null is told apart and
  // nothing is read through the pointer.
  EXPECT_TRUE(zentile_is_valid(not_a_context));
}

// Both bodies are empty because only the addresses are compared; no call in the test below gives
// them anything to log.
void first_callback(void *, const char *) {}
void second_callback(void *, const char *) {}

TEST_F(context_test, SetLogCallbackReturnsThePreviousOne) {
  // A null context is accepted: there is no previous callback to hand back, so the result is null.
  EXPECT_EQ(zentile_set_log_cb(nullptr, first_callback, nullptr), nullptr);

  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  int data = 0;
  EXPECT_EQ(zentile_set_log_cb(ctx, first_callback, &data), nullptr);
  EXPECT_EQ(zentile_set_log_cb(ctx, second_callback, nullptr), first_callback);
  EXPECT_EQ(zentile_set_log_cb(ctx, nullptr, nullptr), second_callback);
  // The clearing call before this one stored null as the current callback, and that is now
  // returned as the previous one.
  EXPECT_EQ(zentile_set_log_cb(ctx, nullptr, nullptr), nullptr);
  zentile_close(ctx);
}

// A new callback and its user data take effect from the next call; a null one stops
// logging.
TEST_F(context_test, LogCallbackTakesEffectFromTheNextCall) {
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  log_recorder first, second;
  zentile_set_log_cb(ctx, &log_recorder::callback, &first);
  // No exchange is installed, and the fake's default makes the call fail, which gives the callback
  // something to log.
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_NO_ENDPOINT);
  zentile_set_log_cb(ctx, &log_recorder::callback, &second);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_NO_ENDPOINT);
  // The user data alone must not bring logging back. If it did, first would hold two records at
  // the end instead of one.
  zentile_set_log_cb(ctx, nullptr, &first);
  EXPECT_EQ(zentile_set_sprite_depth(ctx, 1, 1.0f), ZENTILE_ERR_NO_ENDPOINT);

  ASSERT_EQ(first.records.size(), 1u);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].user_data, &second);
  EXPECT_TRUE(first.records[0].line.starts_with("Zentile API error: "));
  zentile_close(ctx);
}

}  // namespace
}  // namespace zentile::testing
