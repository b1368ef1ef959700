// Running out of memory inside a call must end the call with a status, never with an
// exception across the C boundary. This binary replaces the global allocator so that a
// test can make every large allocation fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#include "fake_platform.h"
#include "replaced_allocator.h"
#include "zentile.h"

namespace {
// Allocations of at least this many bytes fail while it is non-zero.
std::atomic<std::size_t> g_fail_from{0};
}  // namespace

void on_allocation(std::size_t size) {
  const std::size_t limit = g_fail_from.load();
  if (limit != 0 && size >= limit) throw std::bad_alloc();
}

namespace {
using namespace zentile::testing;

struct failing_allocations {
  explicit failing_allocations(std::size_t from) { g_fail_from = from; }
  ~failing_allocations() { g_fail_from = 0; }
};

TEST(OutOfMemory, ALargeRequestThatCannotBeBuiltIsAClientStatus) {
  reset_fake();
  fake().exchange = answer_with();
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  const std::vector<uint8_t> samples(1 << 20, 7);
  {
    failing_allocations guard(512 * 1024);
    EXPECT_EQ(zentile_set_texture_data(ctx, 1, samples.data(), 1024, 1024), ZENTILE_ERR_CLIENT);
  }
  EXPECT_TRUE(fake().requests.empty());
  // The context stays usable once memory is back.
  EXPECT_EQ(zentile_set_texture_data(ctx, 1, samples.data(), 1024, 1024), ZENTILE_OK);
  EXPECT_EQ(fake().requests.size(), 1u);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

TEST(OutOfMemory, EvenTheSmallestCallReportsInsteadOfThrowing) {
  reset_fake();
  fake().exchange = answer_with();
  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  {
    failing_allocations guard(1);
    EXPECT_EQ(zentile_set_sprite_position(ctx, 1, 1.0f, 2.0f), ZENTILE_ERR_CLIENT);
  }
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}

// The binding records of open come from the heap too: without them open reports, hands
// out no context and leaves nothing bound.
TEST(OutOfMemory, AnOpenWithoutMemoryForItsBindingIsAClientStatus) {
  reset_fake();
  zentile_context *ctx = reinterpret_cast<zentile_context *>(&g_fail_from);  // open clears it
  {
    failing_allocations guard(1);
    EXPECT_EQ(zentile_open(nullptr, &ctx), ZENTILE_ERR_CLIENT);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(zentile_open(nullptr, nullptr), ZENTILE_ERR_CLIENT);
  }
  EXPECT_EQ(fake().bind_calls, 0);
  EXPECT_EQ(fake().hello_calls, 0);
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  EXPECT_EQ(zentile_close(ctx), ZENTILE_OK);
}
}  // namespace
