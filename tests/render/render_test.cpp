// The scene picture on small scenes whose every pixel is known. Pixels are read back
// from the PNG bytes through libpng, as any viewer would read them.
#include "render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "png_reader.h"
#include "scene_builder.h"

namespace zentile::emulator {
namespace {

decoded picture_of(const scene_snapshot &snap) {
  const auto image = render(snap);
  if (!image) {
    ADD_FAILURE() << image.error();
    return {};
  }
  const auto bytes = encode_png(*image);
  if (!bytes) {
    ADD_FAILURE() << bytes.error();
    return {};
  }
  return decode(*bytes);
}

TEST(ScenePicture, CoversTheBoundingBoxOfTheEnabledViewsOnly) {
  scene_builder b;
  b.view(1, {10, 20}, {4, 3});
  b.view(2, {16, 21}, {2, 1});
  b.view(3, {0, 0}, {100, 100}).enabled = false;  // far away, but disabled
  b.view(4, {-50, -50}, {0, 10});                 // no area
  const decoded d = picture_of(b.snap);
  ASSERT_EQ(d.width, 8u);
  ASSERT_EQ(d.height, 3u);
  EXPECT_EQ(d.row(0), (std::vector<int>{bg, bg, bg, bg, none, none, none, none}));
  EXPECT_EQ(d.row(1), (std::vector<int>{bg, bg, bg, bg, none, none, bg, bg}));
  EXPECT_EQ(d.row(2), (std::vector<int>{bg, bg, bg, bg, none, none, none, none}));
}

TEST(ScenePicture, IsRefusedWhenNoEnabledViewHasAnArea) {
  scene_builder b;
  EXPECT_FALSE(render(b.snap).has_value());
  b.view(1, {0, 0}, {5, 5}).enabled = false;
  b.view(2, {0, 0}, {-5, 5});
  b.view(3, {std::numeric_limits<float>::quiet_NaN(), 0}, {5, 5});
  EXPECT_FALSE(render(b.snap).has_value());
}

TEST(ScenePicture, FillsASpriteWithItsTextureRowByRow) {
  scene_builder b;
  auto &v = b.view(1, {100, 100}, {4, 4});
  auto &s = b.sprite(v, 2, {1, 1}, {2, 2});  // in the view's coordinates
  b.texture(s, 3, 4, {2, 2}, {10, 20, 30, 40});
  const decoded d = picture_of(b.snap);
  ASSERT_EQ(d.width, 4u);
  EXPECT_EQ(d.row(0), (std::vector<int>{bg, bg, bg, bg}));
  EXPECT_EQ(d.row(1), (std::vector<int>{bg, 10, 20, bg}));
  EXPECT_EQ(d.row(2), (std::vector<int>{bg, 30, 40, bg}));
  EXPECT_EQ(d.row(3), (std::vector<int>{bg, bg, bg, bg}));
}

TEST(ScenePicture, DrawsOnlyEnabledSpritesClippedToTheirView) {
  scene_builder b;
  auto &v = b.view(1, {0, 0}, {3, 1});
  b.view(2, {5, 0}, {1, 1});
  b.sprite(v, 3, {-1, 0}, {3, 1});  // hangs out left: cut at the view's edge
  b.sprite(v, 4, {2, 0}, {4, 1}).enabled = false;
  const decoded d = picture_of(b.snap);
  // Without a texture a sprite is flat grey; nothing spills into the gap or view 2.
  EXPECT_EQ(d.row(0), (std::vector<int>{128, 128, bg, none, none, bg}));
}

TEST(ScenePicture, DrawsLargerDepthsFirstAndEqualDepthsInTheOrderAdded) {
  struct layer {
    float depth;
    std::uint8_t grey;
  };
  struct case_ {
    std::vector<layer> layers;  // added in this order, all over the same pixel
    int expected;
  };
  const case_ cases[] = {
      {{{5.0f, 10}, {1.0f, 20}}, 20},
      {{{1.0f, 10}, {5.0f, 20}}, 10},
      {{{-1.0f, 10}, {2.0f, 20}, {0.0f, 30}}, 10},
      {{{3.0f, 10}, {3.0f, 20}}, 20},
      {{{2.0f, 10}, {std::numeric_limits<float>::quiet_NaN(), 20}}, 10},
  };
  for (const auto &c : cases) {
    scene_builder b;
    auto &v = b.view(1, {0, 0}, {1, 1});
    handle next = 10;
    for (const auto &l : c.layers) {
      auto &s = b.sprite(v, next, {0, 0}, {1, 1});
      s.depth = l.depth;
      b.texture(s, next + 1, next + 2, {1, 1}, {l.grey});
      next += 3;
    }
    EXPECT_EQ(picture_of(b.snap).row(0).at(0), c.expected) << "first depth " << c.layers[0].depth;
  }
}

TEST(ScenePicture, TurnsASpriteCounterClockwiseAboutItsPivot) {
  constexpr float pi = std::numbers::pi_v<float>;
  struct case_ {
    float theta;
    vec2 pivot;  // in the sprite's own coordinates
    std::vector<std::vector<int>> rows;
  };
  // A 2x1 sprite, samples 10 (left) and 20 (right), its corner at (2, 2) of a 5x5 view.
  const int o = bg;
  const case_ cases[] = {
      {0.0f,
       {0, 0},
       {{o, o, o, o, o}, {o, o, o, o, o}, {o, o, 10, 20, o}, {o, o, o, o, o}, {o, o, o, o, o}}},
      // A quarter turn about the corner: the sprite's x axis points up the screen.
      {pi / 2,
       {0, 0},
       {{o, o, 20, o, o}, {o, o, 10, o, o}, {o, o, o, o, o}, {o, o, o, o, o}, {o, o, o, o, o}}},
      // A half turn about its centre: the samples swap places.
      {pi,
       {1, 0.5f},
       {{o, o, o, o, o}, {o, o, o, o, o}, {o, o, 20, 10, o}, {o, o, o, o, o}, {o, o, o, o, o}}},
      // Negative is clockwise: about the middle of its top edge, x axis points down.
      {-pi / 2,
       {1, 0},
       {{o, o, o, o, o}, {o, o, 10, o, o}, {o, o, 20, o, o}, {o, o, o, o, o}, {o, o, o, o, o}}},
  };
  for (const auto &c : cases) {
    scene_builder b;
    auto &v = b.view(1, {0, 0}, {5, 5});
    auto &s = b.sprite(v, 2, {2, 2}, {2, 1});
    s.theta = c.theta;
    s.pivot = c.pivot;
    b.texture(s, 3, 4, {2, 1}, {10, 20});
    const decoded d = picture_of(b.snap);
    for (std::uint32_t y = 0; y < 5; ++y)
      EXPECT_EQ(d.row(y), c.rows[y]) << "theta " << c.theta << ", row " << y;
  }
}

TEST(ScenePicture, MapsTheUvCornersThroughTheWrappingMode) {
  struct case_ {
    std::int32_t mode;
    uv_array uv;
    std::vector<int> row;
  };
  // Texture of two samples (0, 200) on a sprite four pixels wide.
  const uv_array twice = {0, 0, 2, 0, 2, 1, 0, 1};  // u runs 0..2 across the sprite
  const case_ cases[] = {
      {0, default_uv, {0, 0, 200, 200}},
      {0, twice, {0, 200, 0, 200}},
      {1, twice, {0, 200, 200, 200}},
      {2, twice, {0, 200, 200, 0}},
      {0, {1, 0, 0, 0, 0, 1, 1, 1}, {200, 200, 0, 0}},  // corners swapped: mirrored image
      {0, {-1, 0, 1, 0, 1, 1, -1, 1}, {0, 200, 0, 200}},
      {1, {-1, 0, 1, 0, 1, 1, -1, 1}, {0, 0, 0, 200}},
      {2, {-1, 0, 1, 0, 1, 1, -1, 1}, {200, 0, 0, 200}},
      {7, twice, {0, 200, 0, 200}},  // no such mode: read as repeat
  };
  for (const auto &c : cases) {
    scene_builder b;
    auto &v = b.view(1, {0, 0}, {4, 1});
    auto &s = b.sprite(v, 2, {0, 0}, {4, 1});
    slot_state &slot = b.texture(s, 3, 4, {2, 1}, {0, 200});
    slot.uv = c.uv;
    slot.wrapping_mode = c.mode;
    EXPECT_EQ(picture_of(b.snap).row(0), c.row) << "mode " << c.mode << ", u0 " << c.uv[0];
  }
}

TEST(ScenePicture, ReadsOnlySlotZeroAndTexturesWithSamples) {
  scene_builder b;
  auto &v = b.view(1, {0, 0}, {3, 1});
  auto &in_slot_one = b.sprite(v, 2, {0, 0}, {1, 1});
  auto &empty_texture = b.sprite(v, 3, {1, 0}, {1, 1});
  auto &gone_material = b.sprite(v, 4, {2, 0}, {1, 1});
  slot_state &slot0 = b.texture(in_slot_one, 10, 11, {1, 1}, {77});
  b.snap.materials.back().slots[1] = slot0;
  slot0.texture = 0;
  b.texture(empty_texture, 12, 13, {0, 0}, {});
  gone_material.material = 99;
  EXPECT_EQ(picture_of(b.snap).row(0), (std::vector<int>{128, 128, 128}));
}

TEST(ScenePicture, ScalesALargeDesktopDownToTheMaximumSide) {
  scene_builder b;
  auto &v = b.view(1, {0, 0}, {max_picture_side * 4, 40});
  b.sprite(v, 2, {0, 0}, {max_picture_side * 2, 40});
  const auto image = render(b.snap);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, max_picture_side);
  EXPECT_EQ(image->height, 10);
  EXPECT_EQ(image->at(0, 0), untextured_sprite);
  EXPECT_EQ(image->at(max_picture_side / 2 - 1, 9), untextured_sprite);
  EXPECT_EQ(image->at(max_picture_side / 2, 0), view_background);
}

TEST(ScenePicture, SkipsSpritesWhoseNumbersCannotBeDrawn) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float huge = std::numeric_limits<float>::max();
  scene_builder b;
  auto &v = b.view(1, {0, 0}, {2, 2});
  b.sprite(v, 2, {nan, 0}, {1, 1});
  b.sprite(v, 3, {0, inf}, {1, 1});
  b.sprite(v, 4, {0, 0}, {1, 1}).theta = nan;
  b.sprite(v, 5, {0, 0}, {1, 1}).pivot = {inf, 0};
  b.sprite(v, 6, {0, 0}, {-3, 1});
  b.sprite(v, 7, {huge, huge}, {1, 1});
  auto &bad_uv = b.sprite(v, 8, {1, 1}, {1, 1});
  b.texture(bad_uv, 9, 10, {1, 1}, {50}).uv = {nan, 0, huge, 0, huge, huge, 0, inf};
  const decoded d = picture_of(b.snap);
  EXPECT_EQ(d.row(0), (std::vector<int>{bg, bg}));
  // UV numbers that give no texel coordinate draw the sprite untextured.
  EXPECT_EQ(d.row(1), (std::vector<int>{bg, 128}));
}

TEST(ScenePicture, IsWrittenWholeToAFile) {
  scene_builder b;
  b.sprite(b.view(1, {0, 0}, {2, 1}), 2, {1, 0}, {1, 1});
  const std::string path = ::testing::TempDir() + "render_test_scene.png";
  ASSERT_TRUE(write_scene_png(b.snap, path));
  EXPECT_EQ(decode_file(path).row(0), (std::vector<int>{bg, 128}));
  std::remove(path.c_str());
  EXPECT_FALSE(write_scene_png(b.snap, ::testing::TempDir() + "no/such/folder/scene.png"));
}

}  // namespace
}  // namespace zentile::emulator
