// The Linux transport's platform functions on their own: the one process-wide binding,
// and what a call through a released binding, to a missing server or with arguments
// that cannot travel gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "binding_behaviour.h"
#include "linux_rpc_server.h"
#include "temp_folder.h"
#include "test_engine.h"
#include "zentile/c-api/platform.h"
#include "zentile/protocol/frames.h"
#include "zentile/rpc/errors.h"

namespace {

namespace rpc = zentile::rpc;
namespace emu = zentile::emulator;
namespace status = zentile::protocol::status;

template <class T>
int system_code(const std::expected<T, std::error_code> &outcome) {
  if (outcome) return 0;
  EXPECT_EQ(outcome.error().category(), rpc::system_category());
  return outcome.error().value();
}

rpc::rpc_record bound_record() {
  rpc::rpc_record record(rpc::rpc_create_record());
  EXPECT_TRUE(record && rpc::rpc_bind(record.get()));
  return record;
}

// Calls reach for the runtime folder; keep it private and empty.
class platform : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }

  zentile::testing::temp_folder dir_{"zentile-rt"};
};

// The emulator's server in the runtime folder, in front of a recording engine.
class platform_with_engine : public platform {
 protected:
  void SetUp() override {
    platform::SetUp();
    server_ = std::make_unique<emu::rpc_server>(engine_, emu::server_options{});
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  zentile::testing::recording_engine engine_{{}, 41};
  std::unique_ptr<emu::rpc_server> server_;
  std::thread thread_;
};

TEST_F(platform_with_engine, TheProcessHasOneBindingThatAnyUnbindReleases) {
  zentile::testing::expect_one_binding_per_process(status::invalid_binding);
}

TEST_F(platform_with_engine, CallsTravelThroughTheBindingUntilItsUnbind) {
  const rpc::rpc_record record = bound_record();
  const auto hello = rpc::rpc_hello();
  ASSERT_TRUE(hello) << hello.error().value();
  EXPECT_EQ(*hello, 41);
  const std::uint8_t request[] = {1, 2, 3};
  const auto reply = rpc::rpc_exchange(request);
  ASSERT_TRUE(reply) << reply.error().value();
  EXPECT_EQ(*reply, (std::vector<std::uint8_t>{3, 2, 1}));
  ASSERT_TRUE(rpc::rpc_unbind(record.get()));
  EXPECT_EQ(system_code(rpc::rpc_hello()), status::invalid_binding);
  EXPECT_EQ(engine_.hellos(), 1);
  EXPECT_EQ(engine_.requests().size(), 1u);
}

// A record freed while it is still the process's binding takes its connection along;
// the binding does not outlive it.
TEST_F(platform_with_engine, ARecordFreedWhileBoundLeavesNoBindingBehind) {
  rpc::rpc_record first = bound_record();
  rpc::rpc_record second = bound_record();
  first.reset();  // not the process's binding: calls go on through the second's
  EXPECT_TRUE(rpc::rpc_hello());
  second.reset();
  EXPECT_EQ(system_code(rpc::rpc_hello()), status::invalid_binding);
  const rpc::rpc_record third = bound_record();
  EXPECT_TRUE(rpc::rpc_hello());
  EXPECT_TRUE(rpc::rpc_unbind(third.get()));
}

TEST_F(platform, CallsThroughAReleasedHandleFailAsInvalidBinding) {
  const rpc::rpc_record record = bound_record();
  ASSERT_TRUE(rpc::rpc_unbind(record.get()));
  const std::uint8_t request[8] = {};
  EXPECT_EQ(system_code(rpc::rpc_hello()), status::invalid_binding);
  EXPECT_EQ(system_code(rpc::rpc_exchange(request)), status::invalid_binding);
}

TEST_F(platform, BindingConnectsToNothingAndTheFirstCallFindsNoServer) {
  const rpc::rpc_record record = bound_record();
  const std::uint8_t request[8] = {};
  const auto hello = rpc::rpc_hello();
  EXPECT_EQ(system_code(hello), status::server_unavailable);
  EXPECT_EQ(rpc::error_code_to_status(hello.error()), ZENTILE_ERR_NO_ENDPOINT);
  EXPECT_EQ(system_code(rpc::rpc_exchange(request)), status::server_unavailable);
  EXPECT_TRUE(rpc::rpc_unbind(record.get()));
}

TEST_F(platform, ExchangeRefusesRequestsThatCannotTravel) {
  const rpc::rpc_record record = bound_record();
  static const std::uint8_t request[8] = {};
  // Refused before any connection is tried: no server is needed to tell.
  EXPECT_EQ(system_code(rpc::rpc_exchange({static_cast<const std::uint8_t *>(nullptr), 0})),
            status::null_ref_pointer);
  // Never read: the length alone is refused.
  const std::span<const std::uint8_t> too_long(request, zentile::protocol::max_payload + 1u);
  EXPECT_EQ(system_code(rpc::rpc_exchange(too_long)), status::bad_stub_data);
  EXPECT_TRUE(rpc::rpc_unbind(record.get()));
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
