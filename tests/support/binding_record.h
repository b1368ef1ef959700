// What a context's binding record holds once bound and once unbound, and what unbinding
// a record whose handle another record released gives: the same on every platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "zentile.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace zentile::testing {

// One of the record's strings, which are ASCII; "<null>" for none.
inline std::string ascii(const rpc::wide_char *text) {
  if (text == nullptr) return "<null>";
  std::string out;
  for (; *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

inline void expect_bound(const rpc::rpc_data &data) {
  EXPECT_TRUE(data.bound);
  ASSERT_NE(data.binding_handle, nullptr);
  EXPECT_NE(*data.binding_handle, nullptr);
  EXPECT_EQ(data.object_uuid, nullptr);
  EXPECT_EQ(data.network_address, nullptr);
  EXPECT_EQ(data.options, nullptr);
  EXPECT_EQ(ascii(data.protocol_sequence), "ncalrpc");
  EXPECT_EQ(ascii(data.endpoint), "IOrvelService");
  EXPECT_EQ(ascii(data.string_binding), "ncalrpc:[IOrvelService]");
}

// After the unbind of a record that expect_bound accepted.
inline void expect_unbound(const rpc::rpc_data &data) {
  EXPECT_FALSE(data.bound);
  EXPECT_EQ(data.string_binding, nullptr);
  ASSERT_NE(data.binding_handle, nullptr);
  EXPECT_EQ(*data.binding_handle, nullptr);
}

// Two records share the process-wide handle; after the first unbind released it, the
// second releases its string but not the (null) handle, fails as a client error and
// stays bound. The second unbind's error, for the platform's own code.
inline std::error_code unbind_after_another_released_the_handle() {
  rpc::rpc_data first{};
  rpc::rpc_data second{};
  EXPECT_TRUE(rpc::rpc_bind(&first));
  EXPECT_TRUE(rpc::rpc_bind(&second));
  EXPECT_TRUE(rpc::rpc_unbind(&first));
  const auto unbound = rpc::rpc_unbind(&second);
  if (unbound) {
    ADD_FAILURE() << "the second unbind released a released handle";
    return {};
  }
  EXPECT_EQ(unbound.error().category(), rpc::system_category());
  EXPECT_EQ(rpc::error_code_to_status(unbound.error()), ZENTILE_ERR_CLIENT);
  EXPECT_TRUE(second.bound);
  EXPECT_EQ(second.string_binding, nullptr);
  return unbound.error();
}

}  // namespace zentile::testing
