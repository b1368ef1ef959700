// The Windows transport against replies that no well-formed server sends, from the wire
// engine: a null array with a length, replies cut off after the array was stored,
// lengths that disagree with the array's count. Each gives a reply or a clear error,
// reads only the array the stub allocated, and releases that array exactly once.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "counting_stub_memory.h"
#include "test_engine_process.h"
#include "wire_reply.h"
#include "zentile.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace {

namespace rpc = zentile::rpc;
using namespace zentile::testing;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class WireReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data_);
    ASSERT_TRUE(rpc::rpc_bind(data_.get()));
    engine_ = start_wire_engine();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    EXPECT_TRUE(rpc::rpc_unbind(data_.get()));
    EXPECT_EQ(outstanding_stub_allocations(), 0) << "a reply array was not released";
    EXPECT_EQ(foreign_stub_releases(), 0) << "a reply array was released twice";
  }
  const rpc::rpc_record data_{rpc::rpc_create_record()};
  std::unique_ptr<emulator_process> engine_;
};

enum class outcome { reply, engine_status, system_error };

struct wire_case {
  const char *name;
  wire_reply sent;
  outcome expected;
  std::vector<std::uint8_t> reply = {};  // outcome::reply
  std::int32_t value = 0;                // the engine's status or the system error's code
};

TEST_F(WireReply, EveryReplyIsCopiedOrAClearErrorAndItsArrayIsReleasedOnce) {
  constexpr std::int32_t bad_stub_data = RPC_X_BAD_STUB_DATA;
  const wire_case cases[] = {
      {"well-formed, as a server stub sends it", wire_reply().array(bytes("abc")).u32(3).u32(0),
       outcome::reply, bytes("abc")},
      {"well-formed null array", wire_reply().null_array().u32(0).u32(0), outcome::reply, {}},
      {"null array with a length", wire_reply().null_array().u32(5).u32(0), outcome::reply, {}},
      {"null array with a length and an engine status",
       wire_reply().null_array().u32(5).u32(ZENTILE_ERR_UNKNOWN_RESOURCE),
       outcome::engine_status,
       {},
       ZENTILE_ERR_UNKNOWN_RESOURCE},
      {"null array and nothing after it",
       wire_reply().null_array(),
       outcome::system_error,
       {},
       bad_stub_data},
      {"array stored, then the reply ends",
       wire_reply().array(bytes("abcd")),
       outcome::system_error,
       {},
       bad_stub_data},
      {"array and length stored, no result",
       wire_reply().array(bytes("abcd")).u32(4),
       outcome::system_error,
       {},
       bad_stub_data},
      {"array cut short",
       wire_reply().u32(0x20000).u32(16).raw(bytes("abc")),
       outcome::system_error,
       {},
       bad_stub_data},
      {"array count near 4 GiB without its bytes",
       wire_reply().u32(0x20000).u32(0xfffffff0u),
       outcome::system_error,
       {},
       bad_stub_data},
      // Read, these would run past the array the stub allocated, into the heap beyond.
      {"length 4 KiB past the array",
       wire_reply().array(bytes("ab")).u32(4098).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      {"length 16 MiB past the array",
       wire_reply().array(bytes("ab")).u32(16u << 20).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      {"length past an empty array",
       wire_reply().array({}).u32(4096).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      // Within the heap block, these would copy the slack after the array.
      {"length 1 past the array",
       wire_reply().array(bytes("abc")).u32(4).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      {"length 5 past the array",
       wire_reply().array(bytes("abc")).u32(8).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      // A robust stub refuses these too, rather than cut the reply.
      {"length short of the array",
       wire_reply().array(bytes("abcdefgh")).u32(4).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      {"length 0 with a non-empty array",
       wire_reply().array(bytes("abcd")).u32(0).u32(0),
       outcome::system_error,
       {},
       bad_stub_data},
      {"length that disagrees, with an engine status",
       wire_reply().array(bytes("abcd")).u32(2).u32(ZENTILE_ERR_UNKNOWN_RESOURCE),
       outcome::system_error,
       {},
       bad_stub_data},
      {"empty array with length 0", wire_reply().array({}).u32(0).u32(0), outcome::reply, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto resp_vec = rpc::rpc_exchange(c.sent.bytes());
    switch (c.expected) {
      case outcome::reply:
        ASSERT_TRUE(resp_vec) << resp_vec.error().value() << " " << resp_vec.error().message();
        EXPECT_EQ(*resp_vec, c.reply);
        break;
      case outcome::engine_status:
        ASSERT_FALSE(resp_vec);
        EXPECT_EQ(resp_vec.error(), rpc::ec::make_client_error(c.value));
        break;
      case outcome::system_error:
        ASSERT_FALSE(resp_vec) << "a reply of " << resp_vec->size() << " bytes";
        EXPECT_EQ(resp_vec.error().category(), rpc::system_category());
        EXPECT_EQ(resp_vec.error().value(), c.value) << resp_vec.error().message();
        EXPECT_EQ(rpc::error_code_to_status(resp_vec.error()), ZENTILE_ERR_CLIENT);
        break;
    }
    EXPECT_EQ(outstanding_stub_allocations(), 0) << "a reply array was not released";
    EXPECT_EQ(foreign_stub_releases(), 0) << "a reply array was released twice";
  }
  // The binding is still good.
  const auto after = rpc::rpc_exchange(wire_reply().array(bytes("after")).u32(5).u32(0).bytes());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, bytes("after"));
}

}  // namespace
