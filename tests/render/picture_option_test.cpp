// zentile-emulator --picture: a client's scene drawn on SIGUSR2 (Linux) and on exit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emulator_process.h"
#include "png_reader.h"
#include "waiting.h"
#include "zentile.h"

namespace zentile::emulator {
namespace {

// Signals are taken by the emulator's own thread: wait, boundedly, for their effect.
using testing::eventually;

TEST(PictureOption, DrawsTheLiveSceneOnSigusr2AndOnExit) {
  const std::string path =
      ::testing::TempDir() + "picture-option-" + std::to_string(::getpid()) + ".png";
  std::filesystem::remove(path);
  testing::emulator_process::options opts;
  opts.arguments = {"--picture", path};
  testing::emulator_process process(opts);
  ASSERT_TRUE(process.start());
  process.use_in_this_process();

#if !defined(_WIN32)
  // Nothing to draw yet: no file, and the log says why. The signal is handled in the
  // emulator's own time, so the scene is built only once it has been.
  ASSERT_EQ(::kill(process.pid(), SIGUSR2), 0);
  EXPECT_TRUE(eventually([&] {
    return process.log().find("no enabled view has an area to draw") != std::string::npos;
  })) << process.log();
  EXPECT_FALSE(std::filesystem::exists(path));
#endif

  zentile_context *ctx = nullptr;
  ASSERT_EQ(zentile_open(nullptr, &ctx), ZENTILE_OK);
  zentile_view view = 0;
  zentile_sprite sprite = 0;
  zentile_material material = 0;
  zentile_texture texture = 0;
  const uint8_t samples[] = {10, 20};
  ASSERT_EQ(zentile_create_view(ctx, &view), ZENTILE_OK);
  ASSERT_EQ(zentile_set_view_position_on_desktop(ctx, view, 10.0f, 10.0f), ZENTILE_OK);
  ASSERT_EQ(zentile_set_view_size(ctx, view, 4, 2), ZENTILE_OK);
  ASSERT_EQ(zentile_create_texture(ctx, &texture), ZENTILE_OK);
  ASSERT_EQ(zentile_set_texture_data(ctx, texture, samples, 2, 1), ZENTILE_OK);
  ASSERT_EQ(zentile_create_material(ctx, &material), ZENTILE_OK);
  ASSERT_EQ(zentile_add_material_texture(ctx, material, 0, texture), ZENTILE_OK);
  ASSERT_EQ(zentile_create_sprite(ctx, &sprite), ZENTILE_OK);
  ASSERT_EQ(zentile_set_sprite_position(ctx, sprite, 1.0f, 1.0f), ZENTILE_OK);
  ASSERT_EQ(zentile_set_sprite_size(ctx, sprite, 2, 1), ZENTILE_OK);
  ASSERT_EQ(zentile_set_sprite_material(ctx, sprite, material), ZENTILE_OK);
  ASSERT_EQ(zentile_add_sprite(ctx, view, sprite), ZENTILE_OK);

#if defined(_WIN32)
  // Windows has no SIGUSR2: a first emulator is stopped with this scene.
  ASSERT_EQ(zentile_close(ctx), ZENTILE_OK);
  const auto drawn = process.terminate(SIGTERM);
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_TRUE(std::filesystem::exists(path)) << process.log();
#else
  ASSERT_EQ(::kill(process.pid(), SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); })) << process.log();
#endif
  const decoded live = decode_file(path);  // renamed into place: always whole
  ASSERT_EQ(live.width, 4u);
  ASSERT_EQ(live.height, 2u);
  EXPECT_EQ(live.row(0), (std::vector<int>{bg, bg, bg, bg}));
  EXPECT_EQ(live.row(1), (std::vector<int>{bg, 10, 20, bg}));
#if !defined(_WIN32)
  // Stopping draws the scene as it is then.
  ASSERT_EQ(zentile_set_sprite_enabled(ctx, sprite, false), ZENTILE_OK);
  ASSERT_EQ(zentile_close(ctx), ZENTILE_OK);
  const auto stopped = process.terminate(SIGTERM);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 0);
  EXPECT_EQ(decode_file(path).row(1), (std::vector<int>{bg, bg, bg, bg})) << process.log();
#endif
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zentile::emulator
