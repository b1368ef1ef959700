// The live view in the real emulator: an emulator of the test's own, a context of the
// library bound to it, and the URL the emulator prints when the view is switched on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "zentile.h"

namespace zentile::testing {

// A live view URL as the emulator prints it on standard error, in a line that ends as
// lines do on its platform (Windows' C runtime writes "\r\n").
struct printed_url {
  std::string url;  // empty if none was printed
  std::uint16_t port = 0;
  std::string path;  // "/<secret>/<prefix>/"
};

// The last live view URL in the emulator's `log`.
inline printed_url last_printed_url(const std::string &log) {
  static const std::regex line(
      "zentile-emulator: live view at (http://127\\.0\\.0\\.1:([0-9]+)(/\\S*))\r?\n");
  printed_url last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    last = {(*it)[1], static_cast<std::uint16_t>(std::stoul((*it)[2])), (*it)[3]};
  return last;
}

// The size of the view that create_view() makes.
inline constexpr int view_width = 400, view_height = 200;

class emulator_scene_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = emulator_.start();
    ASSERT_TRUE(started) << started.error();
    emulator_.use_in_this_process();
    ASSERT_EQ(zentile_open(nullptr, &ctx_), ZENTILE_OK);
  }

  void TearDown() override {
    if (ctx_ != nullptr) zentile_close(ctx_);
  }

  // Switches the live view on under `path`; the URL the emulator printed for it.
  printed_url enable(const char *path) {
    EXPECT_EQ(zentile_diag_set_server_enabled(ctx_, true, path), ZENTILE_OK);
    const std::string log = emulator_.log();
    printed_url printed = last_printed_url(log);
    EXPECT_FALSE(printed.url.empty()) << log;
    return printed;
  }

  // `view_`: view_width × view_height at (100, 50) on the desktop.
  void create_view() {
    ASSERT_EQ(zentile_create_view(ctx_, &view_), ZENTILE_OK);
    ASSERT_EQ(zentile_set_view_position_on_desktop(ctx_, view_, 100.0f, 50.0f), ZENTILE_OK);
    ASSERT_EQ(zentile_set_view_size(ctx_, view_, view_width, view_height), ZENTILE_OK);
  }

  zentile_texture texture(int width, int height, const std::vector<std::uint8_t> &samples) {
    zentile_texture t = 0;
    EXPECT_EQ(zentile_create_texture(ctx_, &t), ZENTILE_OK);
    EXPECT_EQ(zentile_set_texture_data(ctx_, t, samples.data(), width, height), ZENTILE_OK);
    return t;
  }

  // A sprite at (x, y) of width × height, of material `m` unless that is 0.
  zentile_sprite sprite(float x, float y, int width, int height, zentile_material m) {
    zentile_sprite s = 0;
    EXPECT_EQ(zentile_create_sprite(ctx_, &s), ZENTILE_OK);
    EXPECT_EQ(zentile_set_sprite_position(ctx_, s, x, y), ZENTILE_OK);
    EXPECT_EQ(zentile_set_sprite_size(ctx_, s, width, height), ZENTILE_OK);
    if (m != 0) {
      EXPECT_EQ(zentile_set_sprite_material(ctx_, s, m), ZENTILE_OK);
    }
    return s;
  }

  emulator_process emulator_;
  zentile_context *ctx_ = nullptr;
  zentile_view view_ = 0;
};

}  // namespace zentile::testing
