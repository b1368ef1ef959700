// What an ordinary call asks of the heap in the calling process, through the real library
// and emulator: nothing, once the thread has made its first calls. This binary counts
// every allocation through operator new, which the library's builders and reply vectors
// use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "e2e_fixture.h"
#include "replaced_allocator.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void on_allocation(std::size_t) { g_allocations.fetch_add(1, std::memory_order_relaxed); }

namespace {

using zentile::e2e::e2e_test;

struct scene_handles {
  zentile_view view;
  zentile_sprite sprite;
};

struct ordinary_call {
  const char *name;
  std::function<zentile_status(zentile_context *, const scene_handles &)> call;
};

class allocations_test : public e2e_test {};

TEST_F(allocations_test, AnOrdinaryCallAllocatesNothingOnceTheThreadHasCalled) {
  const scene_handles h{new_view(), new_sprite()};
  ASSERT_EQ(zentile_add_sprite(ctx, h.view, h.sprite), ZENTILE_OK);
  float x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool enabled = false;
  int32_t count = 0;
  const ordinary_call cases[] = {
      {"set_sprite_position",
       [](zentile_context *c, const scene_handles &s) {
         return zentile_set_sprite_position(c, s.sprite, 3.0f, 4.0f);
       }},
      {"get_sprite_position",
       [&](zentile_context *c, const scene_handles &s) {
         return zentile_get_sprite_position(c, s.sprite, &x, &y);
       }},
      {"get_view_size",
       [&](zentile_context *c, const scene_handles &s) {
         return zentile_get_view_size(c, s.view, &width, &height);
       }},
      {"is_sprite_enabled",
       [&](zentile_context *c, const scene_handles &s) {
         return zentile_is_sprite_enabled(c, s.sprite, &enabled);
       }},
      {"get_sprite_count",
       [&](zentile_context *c, const scene_handles &s) {
         return zentile_get_sprite_count(c, s.view, &count);
       }},
      {"an engine status: unknown sprite",
       [&](zentile_context *c, const scene_handles &) {
         return zentile_get_sprite_position(c, 987654321, &x, &y) == ZENTILE_ERR_UNKNOWN_RESOURCE
                    ? ZENTILE_OK
                    : ZENTILE_ERR_GENERAL;
       }},
  };
  // The thread's first calls connect and size its reply vector for the largest reply.
  for (const auto &c : cases) ASSERT_EQ(c.call(ctx, h), ZENTILE_OK) << c.name;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const long before = g_allocations.load();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.call(ctx, h), ZENTILE_OK);
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
  EXPECT_EQ(x, 3.0f);
  EXPECT_EQ(y, 4.0f);
  EXPECT_EQ(count, 1);
}

}  // namespace
