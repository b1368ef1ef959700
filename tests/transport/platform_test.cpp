// The Linux transport's platform functions on their own: the binding record, the one
// process-wide handle, and what a call through a released handle, to a missing server or
// with arguments that cannot travel gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "binding_record.h"
#include "temp_folder.h"
#include "zentile/c-api/platform.h"
#include "zentile/protocol/frames.h"
#include "zentile/rpc/errors.h"

namespace {

namespace rpc = zentile::rpc;
namespace status = zentile::protocol::status;

template <class T>
int system_code(const std::expected<T, std::error_code> &outcome) {
  if (outcome) return 0;
  EXPECT_EQ(outcome.error().category(), rpc::system_category());
  return outcome.error().value();
}

// Calls reach for the runtime folder; keep it private and empty.
class platform : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }

  zentile::testing::temp_folder dir_{"zentile-rt"};
};

TEST_F(platform, BindFillsTheRecordAndUnbindReleasesIt) {
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  zentile::testing::expect_bound(data);
  ASSERT_TRUE(rpc::rpc_unbind(&data));
  zentile::testing::expect_unbound(data);
  EXPECT_TRUE(rpc::rpc_unbind(&data)) << "an unbound record is left alone";
  EXPECT_TRUE(rpc::rpc_unbind(nullptr));
}

TEST_F(platform, AReleasedHandleCannotBeReleasedAgain) {
  EXPECT_EQ(zentile::testing::unbind_after_another_released_the_handle().value(),
            status::invalid_binding);
}

TEST_F(platform, CallsThroughAReleasedHandleFailAsInvalidBinding) {
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  ASSERT_TRUE(rpc::rpc_unbind(&data));
  const std::uint8_t request[8] = {};
  EXPECT_EQ(system_code(rpc::rpc_hello()), status::invalid_binding);
  EXPECT_EQ(system_code(rpc::rpc_exchange(request)), status::invalid_binding);
}

TEST_F(platform, BindingConnectsToNothingAndTheFirstCallFindsNoServer) {
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  const std::uint8_t request[8] = {};
  const auto hello = rpc::rpc_hello();
  EXPECT_EQ(system_code(hello), status::server_unavailable);
  EXPECT_EQ(rpc::error_code_to_status(hello.error()), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(system_code(rpc::rpc_exchange(request)), status::server_unavailable);
  EXPECT_TRUE(rpc::rpc_unbind(&data));
}

TEST_F(platform, ExchangeRefusesRequestsThatCannotTravel) {
  rpc::rpc_data data{};
  ASSERT_TRUE(rpc::rpc_bind(&data));
  static const std::uint8_t request[8] = {};
  // Refused before any connection is tried: no server is needed to tell.
  EXPECT_EQ(system_code(rpc::rpc_exchange({static_cast<const std::uint8_t *>(nullptr), 0})),
            status::null_ref_pointer);
  // Never read: the length alone is refused.
  const std::span<const std::uint8_t> too_long(request, zentile::protocol::max_payload + 1u);
  EXPECT_EQ(system_code(rpc::rpc_exchange(too_long)), status::bad_stub_data);
  EXPECT_TRUE(rpc::rpc_unbind(&data));
}

TEST_F(platform, TheSystemCategoryGivesTheWindowsTextsOfTheTransportsStatuses) {
  const std::pair<int, const char *> cases[] = {
      {status::server_unavailable, "The RPC server is unavailable."},
      {status::call_failed_dne, "The remote procedure call failed and did not execute."},
      {status::invalid_binding, "The binding handle is invalid."},
      {status::bad_stub_data, "The stub received bad data."},
  };
  for (const auto &[code, message] : cases)
    EXPECT_EQ(rpc::format_log_line({code, rpc::system_category()}),
              std::string("Zentile API error: system error: ") + message + " (code " +
                  std::to_string(code) + ")");
}

}  // namespace
