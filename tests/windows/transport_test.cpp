// The Windows transport on Wine's RPC runtime against the test engine: binding, the
// guard, Hello and Exchange, an engine that ends during a call and comes back.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "binding_record.h"
#include "counting_stub_memory.h"
#include "engine_channel.h"
#include "script.h"
#include "test_engine_process.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace {

namespace rpc = zentile::rpc;
using namespace zentile::testing;

// The two ways an engine can be missing: 1722 when no server answers at all, 1726 when it goes
// away during a call. error_code_to_status turns both into ZENTILE_ERR_NO_ENDPOINT.
constexpr int server_unavailable = 1722;
constexpr int call_failed = 1726;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Compares the category as well as the number, because an engine status made into a client error
// could carry the same value and mean something else.
bool is_system_error(const std::error_code &error, int value) {
  return error.category() == rpc::system_category() && error.value() == value;
}

// Binds before each test and unbinds after it. The calls take no record: they go through the
// process-wide engine_binding_handle, so data_ serves only to bind and release it. The allocation
// check comes last and covers every call the test made.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rpc::rpc_bind(&data_)); }
  void TearDown() override {
    EXPECT_TRUE(rpc::rpc_unbind(&data_));
    EXPECT_EQ(outstanding_stub_allocations(), 0) << "a reply array was not released";
  }
  // Starts out unbound, so TearDown's rpc_unbind still succeeds when the bind in SetUp failed.
  rpc::rpc_data data_{};
};

TEST(Binding, BindFillsTheRecordAndUnbindReleasesBoth) {
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  expect_bound(data);
  EXPECT_EQ(data.binding_handle, &engine_binding_handle);  // the runtime's implicit handle
  ASSERT_TRUE(rpc::rpc_unbind(&data));
  expect_unbound(data);
}

TEST(Binding, UnbindOfANullOrUnboundRecordIsASuccessThatTouchesNothing) {
  EXPECT_TRUE(rpc::rpc_unbind(nullptr));
  rpc::rpc_data never_bound{};
  EXPECT_TRUE(rpc::rpc_unbind(&never_bound));

  // Unbinding twice: the second finds the record unbound and leaves a later binding be.
  rpc::rpc_data first{};
  ASSERT_TRUE(rpc::rpc_bind(&first));
  ASSERT_TRUE(rpc::rpc_unbind(&first));
  rpc::rpc_data second{};
  ASSERT_TRUE(rpc::rpc_bind(&second));
  EXPECT_TRUE(rpc::rpc_unbind(&first));
  // Both records stand for this one global handle, so a second release through `first` would show
  // here as a null handle.
  EXPECT_NE(engine_binding_handle, nullptr);
  EXPECT_TRUE(rpc::rpc_unbind(&second));
}

TEST(Binding, AFreedHandleFailsToUnbindAgainAndTheRecordStaysBound) {
  unbind_after_another_released_the_handle();
}

// SetUp has already bound successfully with no engine running, so a missing engine shows only at
// the first call, not at the bind.
TEST_F(Transport, WithoutAnEngineTheFirstCallFailsAsServerUnavailable) {
  const auto hello = rpc::rpc_hello();
  ASSERT_FALSE(hello);
  EXPECT_TRUE(is_system_error(hello.error(), server_unavailable)) << hello.error().value();
  EXPECT_EQ(rpc::error_code_to_status(hello.error()), ZENTILE_ERR_NO_ENDPOINT);

  const auto request = make_script(0, bytes("unused"));
  const auto exchanged = rpc::rpc_exchange(request);
  ASSERT_FALSE(exchanged);
  EXPECT_TRUE(is_system_error(exchanged.error(), server_unavailable));
}

TEST_F(Transport, HelloReturnsWhateverTheEngineAnswers) {
  // Hello's result is a value, not an error, so even -5 must come back as a success. Each pass
  // starts a new engine under the same binding.
  for (const int value : {0, 1, -5, 0x40004}) {
    SCOPED_TRACE(value);
    const auto engine = start_test_engine({"--hello", std::to_string(value)});
    ASSERT_NE(engine, nullptr);
    const auto hello = rpc::rpc_hello();
    ASSERT_TRUE(hello) << hello.error().value();
    EXPECT_EQ(*hello, value);
  }
}

// A status of 0 expects `reply` back. With any other status the engine still sends `reply`, but
// the caller must get only the error.
struct exchange_case {
  const char *name;
  std::int32_t status;
  std::vector<std::uint8_t> reply;
};

TEST_F(Transport, ExchangeReturnsTheReplyOrTheEnginesNonZeroResult) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  std::vector<std::uint8_t> large(3 * 1024 * 1024 + 7);
  // 31 is odd, so the pattern repeats only every 256 bytes (0, 31, 62, ... 248, 23): a piece lost
  // or shifted by any other distance breaks the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);

  const exchange_case cases[] = {
      {"reply", 0, bytes("reply bytes")},
      {"one byte", 0, {0x00}},
      {"no reply", 0, {}},
      {"large reply", 0, large},
      {"engine status, reply bytes released unread", ZENTILE_ERR_UNKNOWN_RESOURCE, bytes("xyz")},
      {"engine status without reply", ZENTILE_ERR_MESSAGE_VERIFICATION, {}},
      {"negative engine status", -7, bytes("r")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto resp_vec = rpc::rpc_exchange(make_script(c.status, c.reply));
    if (c.status == 0) {
      ASSERT_TRUE(resp_vec) << resp_vec.error().message();
      EXPECT_EQ(*resp_vec, c.reply);
      EXPECT_EQ(resp_vec->capacity(), c.reply.size()) << "reserved to the exact length";
    } else {
      ASSERT_FALSE(resp_vec);
      EXPECT_EQ(resp_vec.error(), zentile::rpc::ec::make_client_error(c.status));
      // The status survives the trip through the error code unchanged, so -7 comes back as -7.
      EXPECT_EQ(rpc::error_code_to_status(resp_vec.error()), c.status);
    }
    // Checked after each call, so that the trace names the case that leaked; TearDown could tell
    // only that some call did.
    EXPECT_EQ(outstanding_stub_allocations(), 0);
  }
}

TEST_F(Transport, AnUnreadableRequestIsAnExceptionCodeAndAGeneralClientError) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  // Reserved, never committed: marshalling the request faults.
  void *unreadable = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(unreadable, nullptr);
  // The span goes in directly, since make_script would have to read the bytes itself. Its 4096
  // bytes lie wholly within the reserved region.
  const auto resp_vec = rpc::rpc_exchange({static_cast<const std::uint8_t *>(unreadable), 4096});
  VirtualFree(unreadable, 0, MEM_RELEASE);
  ASSERT_FALSE(resp_vec);
  EXPECT_EQ(resp_vec.error().category(), rpc::system_category());
  // An exception code such as 0xC0000005 (access violation) is negative as a 32-bit int, here
  // -1073741819, which sets it apart from the positive RPC status codes.
  EXPECT_LT(resp_vec.error().value(), 0) << "an exception code with the high bit set";
  EXPECT_EQ(rpc::error_code_to_status(resp_vec.error()), ZENTILE_ERR_CLIENT);

  // The binding is still good.
  EXPECT_TRUE(rpc::rpc_exchange(make_script(0, bytes("after"))));
}

TEST_F(Transport, AnEngineEndedDuringACallFailsItAndARestartedOneIsReachedAgain) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(rpc::rpc_exchange(make_script(0, bytes("before"))));

  // The stalled call blocks this thread, so another one has to end the engine. It waits for
  // "stalled" first: killed before the call arrived, the engine could give 1722 instead of 1726.
  std::thread killer([&] {
    if (wait_for_output(*engine, "stalled")) engine->kill();
  });
  const auto stalled = rpc::rpc_exchange(make_script(0, {}, script_action::stall));
  // Joined before any assertion, because a failed ASSERT returns at once and destroying a joinable
  // std::thread terminates the process.
  killer.join();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(is_system_error(stalled.error(), call_failed)) << stalled.error().value();
  EXPECT_EQ(rpc::error_code_to_status(stalled.error()), ZENTILE_ERR_NO_ENDPOINT);

  // Only the engine is started again; the binding from SetUp is kept, and the next call must reach
  // the new process through it.
  ASSERT_TRUE(engine->start()) << engine->log();
  const auto after = rpc::rpc_exchange(make_script(0, bytes("after")));
  ASSERT_TRUE(after) << after.error().value();
  EXPECT_EQ(*after, bytes("after"));
}

// Does its own bind and unbind instead of using the fixture, since the handle must be gone before
// the calls. The engine is running, so the failure can't come from a missing server.
TEST(Binding, ACallThroughAReleasedHandleFailsAsAnInvalidBinding) {
  const auto engine = start_test_engine();
  ASSERT_NE(engine, nullptr);
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  ASSERT_TRUE(rpc::rpc_unbind(&data));
  ASSERT_EQ(engine_binding_handle, nullptr);
  const auto hello = rpc::rpc_hello();
  ASSERT_FALSE(hello);
  EXPECT_TRUE(is_system_error(hello.error(), RPC_S_INVALID_BINDING)) << hello.error().value();
  const auto exchanged = rpc::rpc_exchange(make_script(0, bytes("abc")));
  ASSERT_FALSE(exchanged) << "a reply of " << exchanged->size() << " bytes";
  EXPECT_TRUE(is_system_error(exchanged.error(), RPC_S_INVALID_BINDING))
      << exchanged.error().value();
  // Unlike 1722 and 1726, an invalid binding counts as the client's own error, not as a missing
  // endpoint.
  EXPECT_EQ(rpc::error_code_to_status(exchanged.error()), ZENTILE_ERR_CLIENT);
  EXPECT_EQ(outstanding_stub_allocations(), 0);
}

}  // namespace
