// The Linux transport's protocol client against the real server in front of a recording
// engine: a payload given in parts travels as one request, and what cannot travel fails
// before anything is sent.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "temp_folder.h"
#include "test_engine.h"
#include "zentile/c-api/linux/engine_client.h"

namespace {

namespace emu = zentile::emulator;
namespace protocol = zentile::protocol;
using zentile::transport::engine_client;
using bytes = std::vector<std::uint8_t>;
using part = std::span<const std::uint8_t>;

class engine_client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<emu::rpc_server>(engine_, emu::server_options{dir_});
    ASSERT_TRUE(server_->listen());
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::string socket_path() const { return protocol::endpoint_path(dir_, "IOrvelService"); }

  const zentile::testing::temp_folder folder_{"zentile-engine-client"};
  const std::string dir_ = folder_.path();
  zentile::testing::recording_engine engine_;  // answers with the request reversed
  std::unique_ptr<emu::rpc_server> server_;
  std::thread thread_;
};

struct parts_case {
  const char *name;
  std::vector<std::size_t> cuts;  // where the payload is split into parts
};

TEST_F(engine_client_test, APayloadInPartsArrivesAsOneRequest) {
  // Large enough that the parts go out gathered rather than copied into one block.
  bytes payload(100000);
  std::iota(payload.begin(), payload.end(), std::uint8_t{3});
  const parts_case cases[] = {
      {"one part", {}},
      {"two parts", {8}},
      {"three parts, one empty", {8, 8}},
      {"three parts", {1, 99999}},
  };
  engine_client client(socket_path());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<part> parts;
    std::size_t at = 0;
    for (const std::size_t cut : c.cuts) {
      parts.emplace_back(payload.data() + at, cut - at);
      at = cut;
    }
    parts.emplace_back(payload.data() + at, payload.size() - at);
    const auto reply = client.call(protocol::opnum_exchange, parts);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, protocol::reply_kind::returned);
    EXPECT_EQ(reply->value, 0);
    ASSERT_EQ(engine_.requests().back(), payload);
    const auto body = reply->body.bytes();
    EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.rbegin(), payload.rend()));
  }
  EXPECT_EQ(engine_.requests().size(), std::size(cases));
}

TEST_F(engine_client_test, MorePartsThanACallTakesFailWithoutReachingTheEngine) {
  const std::uint8_t byte = 1;
  const std::vector<part> parts(zentile::transport::max_payload_parts + 1, part(&byte, 1));
  engine_client client(socket_path());
  const auto reply = client.call(protocol::opnum_exchange, parts);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), protocol::status::call_failed);
  EXPECT_TRUE(engine_.requests().empty());
  // The connection is not spoilt for the next call.
  const std::vector<part> one(1, part(&byte, 1));
  EXPECT_TRUE(client.call(protocol::opnum_exchange, one));
}

TEST_F(engine_client_test, NoServerAtThePathIsServerUnavailable) {
  engine_client client(dir_ + "/ncalrpc/elsewhere");
  const auto reply = client.call(protocol::opnum_hello, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), protocol::status::server_unavailable);
}

}  // namespace
