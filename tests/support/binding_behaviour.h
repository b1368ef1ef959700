// How the process's one binding behaves, the same on every platform: each bind makes its
// record's binding the process's, each successful unbind releases the process's binding
// whichever record made it, and a record whose unbind found nothing to release stays
// bound. A test starts an engine that answers Hello, then runs this.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <system_error>

#include "zentile.h"
#include "zentile/c-api/platform.h"
#include "zentile/rpc/errors.h"

namespace zentile::testing {

// The platform's code of a call or an unbind that finds no binding.
inline void expect_invalid_binding(const std::error_code &error, int invalid_binding) {
  EXPECT_EQ(error.category(), rpc::system_category());
  EXPECT_EQ(error.value(), invalid_binding);
  EXPECT_EQ(rpc::error_code_to_status(error), ZENTILE_ERR_CLIENT);
}

// Whether Hello reaches the engine through the process's binding; otherwise that it
// fails as an invalid binding, and so does an Exchange.
inline void expect_calls_reach_the_engine(bool reach, int invalid_binding) {
  const auto hello = rpc::rpc_hello();
  if (reach) {
    EXPECT_TRUE(hello) << hello.error().value();
    return;
  }
  ASSERT_FALSE(hello) << "Hello went through, answering " << *hello;
  expect_invalid_binding(hello.error(), invalid_binding);
  const std::uint8_t request[8] = {};
  const auto exchanged = rpc::rpc_exchange(request);
  ASSERT_FALSE(exchanged) << "Exchange went through";
  expect_invalid_binding(exchanged.error(), invalid_binding);
}

inline void expect_unbind_finds_no_binding(rpc::rpc_data *record, int invalid_binding) {
  const auto unbound = rpc::rpc_unbind(record);
  ASSERT_FALSE(unbound) << "released a binding that was released already";
  expect_invalid_binding(unbound.error(), invalid_binding);
}

inline void expect_one_binding_per_process(int invalid_binding) {
  const rpc::rpc_record a(rpc::rpc_create_record()), b(rpc::rpc_create_record()),
      c(rpc::rpc_create_record());
  ASSERT_TRUE(a && b && c);
  expect_calls_reach_the_engine(false, invalid_binding);  // no record bound yet

  ASSERT_TRUE(rpc::rpc_bind(a.get()));
  expect_calls_reach_the_engine(true, invalid_binding);
  ASSERT_TRUE(rpc::rpc_bind(b.get()));  // replaces a's
  expect_calls_reach_the_engine(true, invalid_binding);

  // a's unbind releases the process's binding, which is b's: nothing is left to call
  // through, and b's unbind finds nothing to release, as often as it is tried.
  EXPECT_TRUE(rpc::rpc_unbind(a.get()));
  expect_calls_reach_the_engine(false, invalid_binding);
  expect_unbind_finds_no_binding(b.get(), invalid_binding);
  expect_unbind_finds_no_binding(b.get(), invalid_binding);

  // b stays bound: once c has bound, b's unbind releases c's binding.
  ASSERT_TRUE(rpc::rpc_bind(c.get()));
  expect_calls_reach_the_engine(true, invalid_binding);
  EXPECT_TRUE(rpc::rpc_unbind(b.get()));
  expect_calls_reach_the_engine(false, invalid_binding);
  expect_unbind_finds_no_binding(c.get(), invalid_binding);

  // An unbound record, or none, is left alone, and a binding made later keeps working.
  EXPECT_TRUE(rpc::rpc_unbind(nullptr));
  EXPECT_TRUE(rpc::rpc_unbind(b.get()));
  const rpc::rpc_record d(rpc::rpc_create_record());
  ASSERT_TRUE(d);
  ASSERT_TRUE(rpc::rpc_bind(d.get()));
  const rpc::rpc_record never_bound(rpc::rpc_create_record());
  ASSERT_TRUE(never_bound);
  EXPECT_TRUE(rpc::rpc_unbind(never_bound.get()));
  EXPECT_TRUE(rpc::rpc_unbind(a.get()));
  EXPECT_TRUE(rpc::rpc_unbind(b.get()));
  expect_calls_reach_the_engine(true, invalid_binding);
  EXPECT_TRUE(rpc::rpc_unbind(d.get()));
  expect_calls_reach_the_engine(false, invalid_binding);
}

}  // namespace zentile::testing
