// The fingertip on small scenes worked out by hand, and the scene picture agreeing
// with it pixel by pixel.
#include "fingertip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "render.h"
#include "scene_builder.h"

namespace zentile::emulator {
namespace {

// Checks what feel() reports at a desktop point against numbers worked out by hand, then against
// the rendered picture. A table of cases fills a fresh scene_builder each time, indexes its
// snapshot and probes one point. A second test follows one turned, mirrored sprite through to its
// texel. The last test renders a crowded scene and compares the sampled pixels with the colour
// implied by what is felt at their centres, so both readings of a scene must agree.
constexpr float quarter_turn = std::numbers::pi_v<float> / 2;

// Every case's view: 200 × 100 at (100, 50) on the desktop.
view_state &main_view(scene_builder &b) { return b.view(1, {100, 50}, {200, 100}); }

// A 4 × 2 texture, samples 0, 10, ... 70 row by row, in slot 0 of material 3.
sprite_state &ramp_sprite(scene_builder &b, view_state &v, handle id, vec2 position) {
  sprite_state &s = b.sprite(v, id, position, {40, 20});
  // The ids derive from the sprite's: sprite 2 gets material 102 and texture 202, the handles the
  // expected results name. One texel covers 10 × 10 units of the sprite.
  b.texture(s, id + 100, id + 200, {4, 2}, {0, 10, 20, 30, 40, 50, 60, 70});
  return s;
}

// A sprite with a one-sample texture, to tell stacked sprites apart.
sprite_state &flat_sprite(scene_builder &b, view_state &v, handle id, std::uint8_t sample) {
  // The position is fixed, so two of these in one view cover each other exactly and only depth,
  // order and the enabled flag decide which is felt.
  sprite_state &s = b.sprite(v, id, {10, 10}, {40, 20});
  b.texture(s, id + 100, id + 200, {1, 1}, {sample});
  return s;
}

// One expected slot reading. u and v are the values before wrapping, so they may lie outside 0 to
// 1; column and row are the texel after wrapping.
struct slot_felt {
  std::int32_t index;
  handle texture;
  double u, v;
  std::int32_t column, row;  // -1: no texel
  int sample;
};

// Zero handles mean nothing was felt: {} is a point outside the views, {1} is view 1 with no
// sprite there.
struct expected_feel {
  handle view = 0, sprite = 0, material = 0;
  // Fractions of the sprite's width and height, compared only when a sprite is expected.
  double s = 0, t = 0;
  std::vector<slot_felt> slots = {};
};

struct feel_case {
  const char *what;
  std::function<void(scene_builder &)> build;
  double x, y;
  expected_feel expected;
};

// Wrapping: a 4 × 1 texture (0, 50, 100, 150) whose u runs from -1 to 3 across the sprite.
std::function<void(scene_builder &)> wrapped(std::int32_t mode) {
  // The mode is captured by value because the lambda runs long after this function has returned.
  return [mode](scene_builder &b) {
    sprite_state &s = b.sprite(main_view(b), 2, {10, 10}, {40, 20});
    slot_state &slot = b.texture(s, 3, 4, {4, 1}, {0, 50, 100, 150});
    // The u, v pairs go top left, top right, bottom right, bottom left, so here u = -1 + 4 s and v
    // = t.
    slot.uv = {-1, 0, 3, 0, 3, 1, -1, 1};
    // The table uses 0 for repeat, 1 for clamp and 2 for mirror. For u = -0.7 these give 0.3, 0
    // and 0.7, hence columns 1, 0 and 2 of the four.
    slot.wrapping_mode = mode;
  };
}

// Points are in desktop coordinates. A sprite at (10, 10) in the main view covers (110, 60) to
// (150, 80), so (135, 75) is local (25, 15): s = 25 / 40 and t = 15 / 20, texel column 2, row 1,
// sample 60.
const feel_case feel_cases[] = {
    {"an axis-aligned sprite",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
     },
     // Local (25, 15) of 40 × 20.
     135,
     75,
     {1, 2, 102, 0.625, 0.75, {{0, 202, 0.625, 0.75, 2, 1, 60}}}},
    {"its top-left corner is on it",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
     },
     110,
     60,
     {1, 2, 102, 0, 0, {{0, 202, 0, 0, 0, 0, 0}}}},
    {"its right edge is not",
     [](scene_builder &b) {
       // x = 150 is local 40, where s would be exactly 1: the range is half-open, so only the view
       // is felt.
       ramp_sprite(b, main_view(b), 2, {10, 10});
     },
     150,
     65,
     {1}},
    {"its bottom edge is not",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
     },
     120,
     80,
     {1}},
    // About its centre (20, 10), at (180, 70) on the desktop: local (lx, ly) lies at
    // (180 + ly - 10, 70 - lx + 20).
    {"a sprite turned about its centre",
     [](scene_builder &b) {
       // From the formula above, (174, 62) gives ly = 4 and lx = 28, so s = 0.7 and t = 0.2.
       ramp_sprite(b, main_view(b), 2, {60, 10}).theta = quarter_turn;
       b.snap.sprites.back().pivot = {20, 10};
     },
     174,
     62,
     {1, 2, 102, 0.7, 0.2, {{0, 202, 0.7, 0.2, 2, 0, 20}}}},
    {"where it lay before turning",
     [](scene_builder &b) {
       // Unturned, the sprite would cover (160, 60) to (200, 80) and hold this point. Turned, ly =
       // 165 - 170 = -5, which is outside it.
       ramp_sprite(b, main_view(b), 2, {60, 10}).theta = quarter_turn;
       b.snap.sprites.back().pivot = {20, 10};
     },
     165,
     65,
     {1}},
    // About its corner, at (110, 110): local (lx, ly) lies at (110 + ly, 110 - lx).
    {"a sprite turned about its corner",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 60}).theta = quarter_turn;
     },
     116,
     98,
     {1, 2, 102, 0.3, 0.3, {{0, 202, 0.3, 0.3, 1, 0, 10}}}},
    {"a smaller depth over a larger one added later",
     [](scene_builder &b) {
       // main_view adds a view on every call, so the reference is kept and used for both sprites.
       view_state &v = main_view(b);
       flat_sprite(b, v, 2, 11).depth = 1;
       flat_sprite(b, v, 3, 22).depth = 2;
     },
     120,
     65,
     {1, 2, 102, 0.25, 0.25, {{0, 202, 0.25, 0.25, 0, 0, 11}}}},
    {"equal depths: the one added later on top",
     [](scene_builder &b) {
       view_state &v = main_view(b);
       flat_sprite(b, v, 2, 11).depth = 1;
       flat_sprite(b, v, 3, 22).depth = 1;
     },
     120,
     65,
     {1, 3, 103, 0.25, 0.25, {{0, 203, 0.25, 0.25, 0, 0, 22}}}},
    {"a depth that is not a number is farthest",
     [](scene_builder &b) {
       view_state &v = main_view(b);
       flat_sprite(b, v, 2, 11).depth = 1e30f;
       // Sprite 3 is added later, so treating its depth as equal to the other would put it on top
       // and give 22.
       flat_sprite(b, v, 3, 22).depth = std::numeric_limits<float>::quiet_NaN();
     },
     120,
     65,
     {1, 2, 102, 0.25, 0.25, {{0, 202, 0.25, 0.25, 0, 0, 11}}}},
    {"a sprite hanging out of its view, inside",
     [](scene_builder &b) {
       // The sprite spans x 290 to 330 but the view ends at 300; x = 297 is local 7, so s = 7 /
       // 40.
       ramp_sprite(b, main_view(b), 2, {190, 10});
     },
     297,
     75,
     {1, 2, 102, 0.175, 0.75, {{0, 202, 0.175, 0.75, 0, 1, 40}}}},
    {"the same sprite past the view's edge",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {190, 10});
     },
     305,
     65,
     {}},
    {"a disabled view over another",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
       b.view(5, {120, 60}, {50, 50}).enabled = false;
     },
     135,
     75,
     {1, 2, 102, 0.625, 0.75, {{0, 202, 0.625, 0.75, 2, 1, 60}}}},
    {"an enabled view over another hides its sprites",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
       // View 5 covers (120, 60) to (170, 110) and has no sprites; the search does not fall
       // through to the sprite of view 1 beneath.
       b.view(5, {120, 60}, {50, 50});
     },
     135,
     75,
     {5}},
    {"a disabled sprite over another",
     [](scene_builder &b) {
       view_state &v = main_view(b);
       flat_sprite(b, v, 2, 11).depth = 1;
       flat_sprite(b, v, 3, 22).enabled = false;
     },
     120,
     65,
     {1, 2, 102, 0.25, 0.25, {{0, 202, 0.25, 0.25, 0, 0, 11}}}},
    {"a disabled sprite alone",
     [](scene_builder &b) { flat_sprite(b, main_view(b), 2, 11).enabled = false; },
     120,
     65,
     {1}},
    // Slot 0: the ramp, whole. Slot 1: a texture without samples (not felt). Slot 2: a
    // 2 × 2 texture mirrored left to right. Slot 3: empty.
    {"every slot holding samples, each through its own UV array",
     [](scene_builder &b) {
       sprite_state &s = b.sprite(main_view(b), 2, {10, 10}, {40, 20});
       material_state &m = b.material(s, 3);
       b.texture(4, {4, 2}, {0, 10, 20, 30, 40, 50, 60, 70});
       // Slot 1 is left out of the result, so the felt slots go straight from index 0 to index 2.
       b.texture(5, {0, 0}, {});
       b.texture(6, {2, 2}, {100, 110, 120, 130});
       m.slots[0].texture = 4;
       m.slots[1].texture = 5;
       m.slots[2].texture = 6;
       // Here u = 1 - s = 0.375, which is column 0 of two; row 1 then gives sample 120.
       m.slots[2].uv = {1, 0, 0, 0, 0, 1, 1, 1};
     },
     135,
     75,
     {1, 2, 3, 0.625, 0.75, {{0, 4, 0.625, 0.75, 2, 1, 60}, {2, 6, 0.375, 0.75, 0, 1, 120}}}},
    // u = -1 + 4 s: local x 3 gives -0.7, local x 27 gives 1.7, local x 37 gives 2.7.
    {"repeat below 0", wrapped(0), 113, 75, {1, 2, 3, 0.075, 0.75, {{0, 4, -0.7, 0.75, 1, 0, 50}}}},
    {"repeat above 1", wrapped(0), 137, 75, {1, 2, 3, 0.675, 0.75, {{0, 4, 1.7, 0.75, 2, 0, 100}}}},
    {"clamp below 0", wrapped(1), 113, 75, {1, 2, 3, 0.075, 0.75, {{0, 4, -0.7, 0.75, 0, 0, 0}}}},
    {"clamp above 1", wrapped(1), 137, 75, {1, 2, 3, 0.675, 0.75, {{0, 4, 1.7, 0.75, 3, 0, 150}}}},
    {"mirror below 0",
     wrapped(2),
     113,
     75,
     {1, 2, 3, 0.075, 0.75, {{0, 4, -0.7, 0.75, 2, 0, 100}}}},
    {"mirror above 1", wrapped(2), 137, 75, {1, 2, 3, 0.675, 0.75, {{0, 4, 1.7, 0.75, 1, 0, 50}}}},
    {"mirror above 2", wrapped(2), 147, 75, {1, 2, 3, 0.925, 0.75, {{0, 4, 2.7, 0.75, 2, 0, 100}}}},
    {"a sprite without a material",
     [](scene_builder &b) {
       b.sprite(main_view(b), 2, {10, 10}, {40, 20});
     },
     135,
     75,
     {1, 2, 0, 0.625, 0.75}},
    {"UV numbers that give no coordinate",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
       // An infinite corner makes u infinite at this point. The slot is still listed with its u
       // and v, but without a texel.
       b.snap.materials.back().slots[0].uv[0] = std::numeric_limits<float>::infinity();
     },
     135,
     75,
     {1,
      2,
      102,
      0.625,
      0.75,
      {{0, 202, std::numeric_limits<double>::infinity(), 0.75, -1, -1, -1}}}},
    {"outside every view",
     [](scene_builder &b) {
       ramp_sprite(b, main_view(b), 2, {10, 10});
     },
     50,
     50,
     {}},
};

void expect_near(double actual, double expected, const std::string &what) {
  // Two equal infinities have no finite difference to hold against a tolerance, so they are
  // compared for equality.
  if (std::isfinite(expected))
    EXPECT_NEAR(actual, expected, 1e-6) << what;
  else
    EXPECT_EQ(actual, expected) << what;
}

TEST(Fingertip, FeelsWhatTheSceneHoldsAtAPoint) {
  for (const feel_case &c : feel_cases) {
    SCOPED_TRACE(c.what);
    scene_builder b;
    c.build(b);
    const scene_index index(b.snap);
    const feeling f = feel(index, c.x, c.y);
    const expected_feel &e = c.expected;
    EXPECT_EQ(f.x, c.x);
    EXPECT_EQ(f.y, c.y);
    EXPECT_EQ(f.view, e.view);
    EXPECT_EQ(f.sprite, e.sprite);
    EXPECT_EQ(f.material, e.material);
    if (e.sprite != 0) {
      expect_near(f.s, e.s, "s");
      expect_near(f.t, e.t, "t");
    }
    // A fatal check, because the loop below indexes both lists by the same i.
    ASSERT_EQ(f.slots.size(), e.slots.size());
    for (std::size_t i = 0; i < e.slots.size(); ++i) {
      const auto &got = f.slots[i];
      const auto &want = e.slots[i];
      EXPECT_EQ(got.index, want.index);
      EXPECT_EQ(got.texture, want.texture);
      expect_near(got.reading.u, want.u, "u");
      expect_near(got.reading.v, want.v, "v");
      ASSERT_EQ(got.reading.at.has_value(), want.column >= 0);
      if (!got.reading.at) continue;
      EXPECT_EQ(got.reading.at->column, want.column);
      EXPECT_EQ(got.reading.at->row, want.row);
      EXPECT_EQ(got.reading.at->sample, want.sample);
    }
  }
}

// The worked example of docs/emulator.md ("The fingertip"), number for number.
TEST(Fingertip, FeelsTheDocumentedExample) {
  scene_builder b;
  view_state &v = b.view(1, {100, 50}, {400, 200});
  sprite_state &s = b.sprite(v, 2, {40, 30}, {80, 40});
  s.theta = 0.5f;
  s.pivot = {40, 20};
  slot_state &slot = b.texture(s, 3, 4, {8, 4}, {});
  std::vector<std::uint8_t> samples(32);
  // The largest value is 31 * 8 = 248, so each of the 32 texels has its own sample and none wraps
  // round in a byte.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 8);
  b.snap.textures.back().samples = sample_bytes::copy_of(samples);
  slot.uv = {0, 0, 2, 0, 2, 1, 0, 1};
  slot.wrapping_mode = static_cast<std::int32_t>(wrapping_mode::mirror);
  // The pivot lies at (180, 100), so the point is (25, -5) from it. Turning back by 0.5 gives
  // local (64.34, 27.60) of 80 × 40. u = 1.6084 mirrors to 0.3916, column 3 of 8; v gives row 2 of
  // 4; the sample is (2 * 8 + 3) * 8 = 152.
  const feeling f = feel(scene_index(b.snap), 205, 95);
  EXPECT_EQ(f.sprite, 2u);
  EXPECT_NEAR(f.s, 0.8042, 1e-4);
  EXPECT_NEAR(f.t, 0.6899, 1e-4);
  ASSERT_EQ(f.slots.size(), 1u);
  EXPECT_NEAR(f.slots[0].reading.u, 1.6084, 1e-4);
  EXPECT_NEAR(f.slots[0].reading.v, 0.6899, 1e-4);
  ASSERT_TRUE(f.slots[0].reading.at);
  EXPECT_EQ(f.slots[0].reading.at->column, 3);
  EXPECT_EQ(f.slots[0].reading.at->row, 2);
  EXPECT_EQ(f.slots[0].reading.at->sample, 152);
}

// What the picture must show where the fingertip felt `f`.
rgba expected_colour(const feeling &f) {
  if (f.view == 0) return outside_views;
  if (f.sprite == 0) return view_background;
  // Slot 0 is looked up by its index, not its place in the list, since slots without samples are
  // missing from it.
  for (const auto &slot : f.slots)
    if (slot.index == 0) return slot.reading.at ? grey(slot.reading.at->sample) : untextured_sprite;
  return untextured_sprite;
}

// A busy scene: two overlapping views, a disabled one, sprites turned by odd angles
// about odd pivots, stacked, hanging out of their views, each wrapping mode.
scene_builder busy_scene(float spread) {
  scene_builder b;
  // Only the positions of views 1 and 5 grow with spread, not the sizes: at 1 these two overlap,
  // at 60 they lie far apart.
  view_state &a = b.view(1, {3.5f * spread, 2.25f * spread}, size2{90, 60});
  view_state &c = b.view(5, {60 * spread, 40 * spread}, size2{70, 50});
  b.view(9, {0, 0}, size2{40, 40}).enabled = false;
  std::vector<std::uint8_t> samples(35);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  // Each sprite takes three handles in a row, for itself, its material and its texture, starting
  // above the view ids.
  handle next = 20;
  const auto add = [&](view_state &v, vec2 at, size2 size, float theta, vec2 pivot, float depth,
                       std::int32_t mode, uv_array uv) {
    sprite_state &s = b.sprite(v, next, at, size);
    s.theta = theta;
    s.pivot = pivot;
    s.depth = depth;
    slot_state &slot = b.texture(s, next + 1, next + 2, {7, 5}, samples);
    slot.wrapping_mode = mode;
    slot.uv = uv;
    next += 3;
  };
  // The corners of this UV array form no parallelogram, so u and v each depend on both s and t.
  // The first two sprites share depth 1 to exercise the tie by order; the third, at 0.5, lies over
  // them.
  add(a, {10, 8}, {50, 30}, 0.3f, {25, 15}, 1, 0, {-0.5f, 0.2f, 1.7f, -0.1f, 2.1f, 1.3f, 0, 1.1f});
  add(a, {30, 20}, {45, 25}, -1.1f, {0, 0}, 1, 1, {-0.3f, -0.4f, 1.4f, 0, 1.2f, 1.5f, -0.2f, 1});
  add(a, {60, 30}, {40, 40}, 2.5f, {13.3f, 7.1f}, 0.5f, 2, {-1.2f, 0, 2.6f, 0.3f, 2, 2, -1, 1.8f});
  add(c, {-10, -5}, {40, 30}, 0.7f, {40, 30}, 0, 2, default_uv);
  add(c, {20, 10}, {35, 35}, 4.0f, {17.5f, 17.5f}, -2, 0, {0, 0, 3, 0, 3, 3, 0, 3});
  return b;
}

TEST(Fingertip, AgreesWithThePictureAtEveryPixel) {
  // At one pixel per unit, and scaled down to fit the picture's largest side.
  for (const float spread : {1.0f, 60.0f}) {
    SCOPED_TRACE(spread);
    scene_builder b = busy_scene(spread);
    // Changed before both render and scene_index, so the picture and the fingertip see the same
    // scene.
    if (spread > 1) b.snap.views[0].size = {7000, 60};  // wider than a picture may be
    const auto image = render(b.snap);
    ASSERT_TRUE(image) << image.error();
    const scene_index index(b.snap);
    int differing = 0, sprite_pixels = 0;
    const std::int32_t step = spread > 1 ? 7 : 1;
    for (std::int32_t y = 0; y < image->height; y += 1)
      for (std::int32_t x = 0; x < image->width; x += step) {
        // Probes the pixel's centre, turned back into desktop units: at scale 0.5, pixel 3 lies
        // 3.5 / 0.5 = 7 units from the origin.
        const feeling f = feel(index, image->origin_x + (x + 0.5) / image->scale,
                               image->origin_y + (y + 0.5) / image->scale);
        sprite_pixels += f.sprite != 0;
        // The counter moves only when the colours differ. The first five differences are reported
        // one by one, and the total is checked after the loop.
        if (!(image->at(x, y) == expected_colour(f)) && ++differing <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs from what is felt there";
      }
    EXPECT_EQ(differing, 0);
    // Keeps the comparison from passing on a picture that shows little but background.
    EXPECT_GT(sprite_pixels, spread > 1 ? 100 : 3000);  // there were sprites to compare
  }
}

}  // namespace
}  // namespace zentile::emulator
