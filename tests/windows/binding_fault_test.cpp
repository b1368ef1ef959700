// rpc_bind when a step of the runtime fails: the error carries the runtime's status, a
// composed string is released exactly once, and the record is left unbound with no
// binding created, so that unbinding it touches nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include "binding_faults.h"
#include "engine_channel.h"
#include "zentile.h"
#include "zentile/c-api/windows/binding.h"
#include "zentile/rpc/errors.h"

namespace {

namespace rpc = zentile::rpc;
using namespace zentile::testing;

struct bind_fault_case {
  const char *name;
  int fail_compose_at;
  int fail_from_string_at;
  RPC_STATUS status;
};

TEST(BindingFaults, AFailedStepLeavesTheRecordUnboundAndTheComposedStringReleased) {
  const bind_fault_case cases[] = {
      {"composing fails", 1, 0, RPC_S_OUT_OF_MEMORY},
      {"binding from the string fails: invalid string", 0, 1, RPC_S_INVALID_STRING_BINDING},
      {"binding from the string fails: protocol not supported", 0, 1, RPC_S_PROTSEQ_NOT_SUPPORTED},
      {"binding from the string fails: out of memory", 0, 1, RPC_S_OUT_OF_MEMORY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const rpc::rpc_record record(rpc::rpc_create_record());
    ASSERT_TRUE(record);
    rpc::rpc_data &data = *record;
    {
      const binding_hooks hooks(GetModuleHandleW(nullptr));
      ASSERT_TRUE(hooks.found());
      auto &calls = g_binding_calls;
      calls.fail_compose_at = c.fail_compose_at;
      calls.compose_status = c.status;
      calls.fail_from_string_at = c.fail_from_string_at;
      calls.from_string_status = c.status;

      const auto bound = rpc::rpc_bind(&data);
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().category(), rpc::system_category());
      EXPECT_EQ(bound.error().value(), static_cast<int>(c.status));
      EXPECT_EQ(rpc::error_code_to_status(bound.error()), ZENTILE_ERR_CLIENT);

      EXPECT_EQ(calls.compose_calls, 1);
      EXPECT_EQ(calls.from_string_calls, c.fail_compose_at != 0 ? 0 : 1);
      EXPECT_EQ(calls.freed, calls.composed) << "each composed string released once";
      EXPECT_TRUE(calls.created.empty());
      EXPECT_FALSE(data.bound);
      EXPECT_EQ(data.string_binding, nullptr);
      EXPECT_EQ(engine_binding_handle, nullptr);

      // Unbinding the failed record is a success that calls nothing.
      const auto freed_before = calls.freed.size();
      EXPECT_TRUE(rpc::rpc_unbind(&data));
      EXPECT_EQ(calls.freed.size(), freed_before);
      EXPECT_TRUE(calls.released.empty());
    }
    // Without the fault the same record binds.
    ASSERT_TRUE(rpc::rpc_bind(&data));
    EXPECT_TRUE(data.bound);
    EXPECT_TRUE(rpc::rpc_unbind(&data));
  }
}

}  // namespace
