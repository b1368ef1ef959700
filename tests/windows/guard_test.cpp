// The structured-exception guard: every exception raised during the guarded call, of any
// code, becomes a system-category error carrying that code.
#include <windows.h>

#include <gtest/gtest.h>

#include <expected>
#include <system_error>
#include <thread>

#include "zentile/c-api/platform.h"
#include "zentile/c-api/windows/guarded_call.h"

namespace {

namespace rpc = zentile::rpc;

std::int32_t returns_argument(void *arg) { return *static_cast<std::int32_t *>(arg); }

std::int32_t raises(void *arg) {
  RaiseException(*static_cast<DWORD *>(arg), 0, 0, nullptr);
  return 0;
}

// Kept out of line so that the exception starts in a frame of its own, below its caller's.
[[gnu::noinline]] std::int32_t raise_rpc_status(DWORD status) {
  RpcRaiseException(static_cast<RPC_STATUS>(status));
  return 0;
}

std::int32_t raises_rpc_status_two_frames_down(void *arg) {
  // Adding 1 leaves work to do after the call, so it cannot become a tail call that drops this
  // frame from the stack the exception has to unwind.
  return raise_rpc_status(*static_cast<DWORD *>(arg)) + 1;
}

// The volatile access keeps the compiler from removing the store; the argument is ignored.
std::int32_t writes_through_null(void *) {
  *static_cast<volatile std::int32_t *>(nullptr) = 1;
  return 0;
}

TEST(Guard, ACallThatReturnsGivesItsResult) {
  // Zero, negative values and both int32 extremes must come back as plain results, since none of
  // them marks a failure.
  for (std::int32_t value : {0, 1, -1, 0x7fffffff, static_cast<std::int32_t>(0x80000000)}) {
    const auto result = rpc::rpc_guarded_call(returns_argument, &value);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, value);
  }
}

TEST(Guard, EveryExceptionBecomesASystemErrorWithItsCode) {
  struct exception_case {
    const char *name;
    rpc::guarded_fn call;
    DWORD code;
  };
  const exception_case cases[] = {
      {"RPC status", raises_rpc_status_two_frames_down, RPC_S_SERVER_UNAVAILABLE},
      {"RPC status, call failed", raises_rpc_status_two_frames_down, RPC_S_CALL_FAILED_DNE},
      {"application code", raises, 0x20001u},
      {"high bit set", raises, 0xE0001234u},
      {"access violation", writes_through_null, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DWORD code = c.code;
    const auto result = rpc::rpc_guarded_call(c.call, &code);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category(), rpc::system_category());
    // The DWORD code is compared as an int32, so one with the high bit set turns negative:
    // 0xE0001234 is expected as -536866252.
    EXPECT_EQ(result.error().value(), static_cast<std::int32_t>(c.code));
  }
}

TEST(Guard, KeepsWorkingAfterAnExceptionAndOnOtherThreads) {
  // Each round raises and then returns normally, so state left behind by one exception would show
  // in the calls that follow.
  for (int round = 0; round < 3; ++round) {
    DWORD code = 0xE0000000u + static_cast<DWORD>(round);
    EXPECT_FALSE(rpc::rpc_guarded_call(raises, &code));
    std::int32_t value = round;
    const auto result = rpc::rpc_guarded_call(returns_argument, &value);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, round);
  }
  // Starts out holding the value 0, so the check after the join fails unless the thread stored an
  // error here.
  std::expected<std::int32_t, std::error_code> on_thread;
  std::thread([&] {
    DWORD code = RPC_S_CALL_FAILED_DNE;
    on_thread = rpc::rpc_guarded_call(raises, &code);
  }).join();
  ASSERT_FALSE(on_thread);
  EXPECT_EQ(on_thread.error().value(), RPC_S_CALL_FAILED_DNE);
}

}  // namespace
