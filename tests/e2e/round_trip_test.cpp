// Every function through the real shared library and socket: what a setter sets, its
// getter reads back from the emulator's scene.
#include <array>
#include <cstring>
#include <string>

#include "e2e_fixture.h"

namespace zentile::e2e {
namespace {

TEST_F(e2e_test, ViewPropertiesRoundTrip) {
  const zentile_view view = new_view();
  EXPECT_NE(view, 0u);
  for (const bool enabled : {false, true}) {
    // Starts as the opposite of what was set, so a getter that returns OK without writing its
    // result fails the comparison.
    bool read = !enabled;
    ASSERT_EQ(zentile_set_view_enabled(ctx, view, enabled), ZENTILE_OK);
    ASSERT_EQ(zentile_is_view_enabled(ctx, view, &read), ZENTILE_OK);
    EXPECT_EQ(read, enabled);
  }
  float x = 0, y = 0;
  // Both fractions are sums of powers of two, so a float holds them exactly and the reads can be
  // compared with plain equality. The same goes for the float values of the sprite test.
  ASSERT_EQ(zentile_set_view_position_on_desktop(ctx, view, -40.5f, 1080.25f), ZENTILE_OK);
  ASSERT_EQ(zentile_get_view_position(ctx, view, &x, &y), ZENTILE_OK);
  EXPECT_EQ(x, -40.5f);
  EXPECT_EQ(y, 1080.25f);
  int32_t w = 0, h = 0;
  // The engine keeps a negative height as given: -3 comes back as -3, neither refused nor clamped
  // to 0.
  ASSERT_EQ(zentile_set_view_size(ctx, view, 1920, -3), ZENTILE_OK);
  ASSERT_EQ(zentile_get_view_size(ctx, view, &w, &h), ZENTILE_OK);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, -3);
  EXPECT_EQ(zentile_destroy_view(ctx, view), ZENTILE_OK);
}

TEST_F(e2e_test, SpritePropertiesRoundTrip) {
  const zentile_sprite sprite = new_sprite();
  const zentile_material material = new_material();
  bool enabled = true;
  ASSERT_EQ(zentile_set_sprite_enabled(ctx, sprite, false), ZENTILE_OK);
  ASSERT_EQ(zentile_is_sprite_enabled(ctx, sprite, &enabled), ZENTILE_OK);
  EXPECT_FALSE(enabled);

  float x = 0, y = 0;
  ASSERT_EQ(zentile_set_sprite_position(ctx, sprite, 12.0f, -7.5f), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_position(ctx, sprite, &x, &y), ZENTILE_OK);
  EXPECT_EQ(x, 12.0f);
  EXPECT_EQ(y, -7.5f);

  int32_t w = 0, h = 0;
  ASSERT_EQ(zentile_set_sprite_size(ctx, sprite, 64, 48), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_size(ctx, sprite, &w, &h), ZENTILE_OK);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);

  float theta = 0, px = 0, py = 0;
  // One setter stores three values that two getters read back: the angle through the theta call,
  // then the point 32, 24 through the pivot call.
  ASSERT_EQ(zentile_set_sprite_rotation(ctx, sprite, 0.75f, 32.0f, 24.0f), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_theta(ctx, sprite, &theta), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_pivot(ctx, sprite, &px, &py), ZENTILE_OK);
  EXPECT_EQ(theta, 0.75f);
  EXPECT_EQ(px, 32.0f);
  EXPECT_EQ(py, 24.0f);

  float depth = 0;
  ASSERT_EQ(zentile_set_sprite_depth(ctx, sprite, -2.5f), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_depth(ctx, sprite, &depth), ZENTILE_OK);
  EXPECT_EQ(depth, -2.5f);

  zentile_material read = 0;
  ASSERT_EQ(zentile_set_sprite_material(ctx, sprite, material), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_material(ctx, sprite, &read), ZENTILE_OK);
  EXPECT_EQ(read, material);
  // After the removal the getter still succeeds and reports handle 0. Since read holds the
  // material from the step before, the 0 must really have been written.
  ASSERT_EQ(zentile_remove_sprite_material(ctx, sprite), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_material(ctx, sprite, &read), ZENTILE_OK);
  EXPECT_EQ(read, 0u);
}

TEST_F(e2e_test, SpritesInViewsRoundTrip) {
  const zentile_view view = new_view();
  const zentile_sprite a = new_sprite(), b = new_sprite();
  int32_t count = -1;
  bool contains = false;
  ASSERT_EQ(zentile_add_sprite(ctx, view, a), ZENTILE_OK);
  ASSERT_EQ(zentile_add_sprite(ctx, view, b), ZENTILE_OK);
  ASSERT_EQ(zentile_get_sprite_count(ctx, view, &count), ZENTILE_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(zentile_contains_sprite(ctx, view, b, &contains), ZENTILE_OK);
  EXPECT_TRUE(contains);
  // Removing takes the sprite out of the view but does not destroy it, so asking about b
  // afterwards is an OK with false, not an unknown resource.
  ASSERT_EQ(zentile_remove_sprite(ctx, view, b), ZENTILE_OK);
  ASSERT_EQ(zentile_contains_sprite(ctx, view, b, &contains), ZENTILE_OK);
  EXPECT_FALSE(contains);
  ASSERT_EQ(zentile_get_sprite_count(ctx, view, &count), ZENTILE_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(e2e_test, MaterialSlotsRoundTrip) {
  const zentile_material material = new_material();
  const zentile_texture texture = new_texture();
  zentile_texture read = 0;
  ASSERT_EQ(zentile_add_material_texture(ctx, material, 6, texture), ZENTILE_OK);
  ASSERT_EQ(zentile_get_material_texture(ctx, material, 6, &read), ZENTILE_OK);
  EXPECT_EQ(read, texture);
  ASSERT_EQ(zentile_remove_material_texture(ctx, material, 6), ZENTILE_OK);
  ASSERT_EQ(zentile_get_material_texture(ctx, material, 6, &read), ZENTILE_OK);
  EXPECT_EQ(read, 0u);

  // The seventh value is a negative zero, which compares equal to 0.0f. Comparing floats with ==
  // would miss a lost sign, hence the memcmp below. Values outside 0 to 1, such as 2.0, must also
  // come through unclamped.
  const float uv[8] = {0.0f, 0.5f, 2.0f, 0.5f, 2.0f, 1.5f, -0.0f, 1.5f};
  float uv_read[8] = {};
  ASSERT_EQ(zentile_set_material_uv(ctx, material, 6, uv), ZENTILE_OK);
  ASSERT_EQ(zentile_get_material_uv(ctx, material, 6, uv_read), ZENTILE_OK);
  EXPECT_EQ(std::memcmp(uv, uv_read, sizeof uv), 0);  // bit for bit, -0.0 included

  int32_t mode = -1;
  ASSERT_EQ(zentile_set_material_wrapping_mode(ctx, material, 6, 2), ZENTILE_OK);
  ASSERT_EQ(zentile_get_material_wrapping_mode(ctx, material, 6, &mode), ZENTILE_OK);
  EXPECT_EQ(mode, 2);
  // Slot 5 was never set, and mode still holds 2 from slot 6, so a 0 here shows both the default
  // and that the getter wrote it.
  ASSERT_EQ(zentile_get_material_wrapping_mode(ctx, material, 5, &mode), ZENTILE_OK);
  EXPECT_EQ(mode, 0);  // slots are independent
}

TEST_F(e2e_test, TextureSizeAndByteCountRoundTrip) {
  const zentile_texture texture = new_texture();
  // One byte for each sample: 256 x 3 gives 768 bytes. The cast below wraps at 256, so each row of
  // 256 runs from 0 to 255.
  std::array<uint8_t, 256 * 3> samples{};
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(zentile_set_texture_data(ctx, texture, samples.data(), 256, 3), ZENTILE_OK);
  int32_t w = 0, h = 0;
  uint32_t bytes = 0;
  ASSERT_EQ(zentile_get_texture_size(ctx, texture, &w, &h), ZENTILE_OK);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 3);
  ASSERT_EQ(zentile_get_texture_data_size(ctx, texture, &bytes), ZENTILE_OK);
  EXPECT_EQ(bytes, samples.size());
  const uint8_t patch[2] = {7, 7};
  // The patch is 2 bytes at offset 766, and 766 + 2 = 768 is exactly the end of the data, the last
  // place where it fits. A partial write must not change the stored size either.
  ASSERT_EQ(zentile_set_texture_data_partial(ctx, texture, patch, 2, 766), ZENTILE_OK);
  ASSERT_EQ(zentile_get_texture_data_size(ctx, texture, &bytes), ZENTILE_OK);
  EXPECT_EQ(bytes, samples.size());  // the samples themselves: see the scene dump test
}

TEST_F(e2e_test, DiagnosticServerRoundTrip) {
  ASSERT_EQ(zentile_diag_set_server_enabled(ctx, true, "/run/zentile/diag"), ZENTILE_OK);
  bool enabled = false;
  char path[64];
  // Filling the buffer with a nonzero byte means the terminator that EXPECT_STREQ relies on has to
  // come from the call, not from memory that happened to be zero.
  std::memset(path, 'x', sizeof path);
  size_t length = 0;
  ASSERT_EQ(zentile_diag_get_server_path(ctx, &enabled, path, sizeof path, &length), ZENTILE_OK);
  EXPECT_TRUE(enabled);
  EXPECT_STREQ(path, "/run/zentile/diag");
  // The reported length counts the terminator: 17 characters and one more make 18.
  EXPECT_EQ(length, std::strlen("/run/zentile/diag") + 1);

  ASSERT_EQ(zentile_diag_set_server_enabled(ctx, false, ""), ZENTILE_OK);
  ASSERT_EQ(zentile_diag_get_server_path(ctx, &enabled, path, sizeof path, &length), ZENTILE_OK);
  EXPECT_FALSE(enabled);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(length, 1u);
}

}  // namespace
}  // namespace zentile::e2e
