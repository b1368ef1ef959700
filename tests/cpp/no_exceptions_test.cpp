// The C++ API in a program built without exceptions, where only the error-code forms
// exist: a scene made, read back and refused, against the real emulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "emulator_process.h"
#include "zentile.hpp"

static_assert(ZENTILE_HPP_EXCEPTIONS == 0, "this test must be built with -fno-exceptions");

namespace {

TEST(cpp_without_exceptions, TheErrorCodeFormsBuildAndReportEverything) {
  zentile::testing::emulator_process emulator;
  const auto started = emulator.start();
  ASSERT_TRUE(started) << started.error();
  emulator.use_in_this_process();

  std::error_code ec = zentile::errc::general;
  zentile::context ctx(ec);
  ASSERT_FALSE(ec) << ec.message();
  zentile::context second(ec);
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);

  std::uint64_t sprite_handle = 0;
  {
    zentile::view v(ctx, ec);
    ASSERT_FALSE(ec);
    zentile::sprite s(ctx, ec);
    ASSERT_FALSE(ec);
    sprite_handle = s.get();
    s.set_position({2.5f, 3.5f}, ec);
    EXPECT_FALSE(ec);
    v.add(s, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(s.position(ec), (zentile::point{2.5f, 3.5f}));
    EXPECT_EQ(v.sprite_count(ec), 1);
    EXPECT_FALSE(ec);

    zentile::texture t(ctx, ec);
    const std::vector<std::uint8_t> five(5);
    t.set_data(2, 2, five, ec);
    EXPECT_EQ(ec, zentile::errc::texture_length);
    zentile::material m(ctx, ec);
    m.set_texture(9, t, ec);
    EXPECT_EQ(ec, zentile::errc::invalid_texture_index);
  }
  // The owners destroyed their resources.
  bool enabled = false;
  EXPECT_EQ(zentile_is_sprite_enabled(ctx.get(), sprite_handle, &enabled),
            ZENTILE_ERR_UNKNOWN_RESOURCE);
  ctx.close(ec);
  EXPECT_FALSE(ec);
}

}  // namespace
