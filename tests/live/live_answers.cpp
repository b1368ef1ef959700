// Prints what the live view of this build's emulator answers to feel and swipe requests
// on one fixed scene, built through the library: compare_live_answers.cmake holds the
// Windows emulator's answers to the Linux emulator's, which must be the same bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "emulator_scene.h"
#include "http_client.h"
#include "zentile.h"

namespace {

using zentile::testing::emulator_process;

int fail(const std::string &why, const emulator_process &emulator) {
  std::fprintf(stderr, "live_answers: %s\n%s", why.c_str(), emulator.log().c_str());
  return 1;
}

}  // namespace

int main() {
  emulator_process emulator;
  if (const auto started = emulator.start(); !started) return fail(started.error(), emulator);
  emulator.use_in_this_process();
  zentile_context *ctx = nullptr;
  if (zentile_open(nullptr, &ctx) != ZENTILE_OK) return fail("no context", emulator);
  bool built = true;
  const auto ok = [&](zentile_status s) { built = built && s == ZENTILE_OK; };
  const auto texture = [&](int width, int height, const std::vector<std::uint8_t> &samples) {
    zentile_texture t = 0;
    ok(zentile_create_texture(ctx, &t));
    ok(zentile_set_texture_data(ctx, t, samples.data(), width, height));
    return t;
  };
  // A view 400 × 200 at (100, 50); in it a slider 256 × 20 at (40, 80) (slot 0 a ramp,
  // slot 1 two halves), a button 40 × 40 at (320, 30) (slot 0 all 200), and the button's
  // twin turned by 30° about (0.5, 0.5), deeper, at (200, 120).
  zentile_view view = 0;
  ok(zentile_create_view(ctx, &view));
  ok(zentile_set_view_position_on_desktop(ctx, view, 100.0f, 50.0f));
  ok(zentile_set_view_size(ctx, view, 400, 200));
  std::vector<std::uint8_t> ramp(256);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
  zentile_material slider = 0, button = 0;
  ok(zentile_create_material(ctx, &slider));
  ok(zentile_add_material_texture(ctx, slider, 0, texture(256, 1, ramp)));
  ok(zentile_add_material_texture(ctx, slider, 1, texture(2, 1, {50, 220})));
  ok(zentile_create_material(ctx, &button));
  ok(zentile_add_material_texture(ctx, button, 0, texture(1, 1, {200})));
  const auto sprite = [&](float x, float y, int width, int height, zentile_material m) {
    zentile_sprite s = 0;
    ok(zentile_create_sprite(ctx, &s));
    ok(zentile_set_sprite_position(ctx, s, x, y));
    ok(zentile_set_sprite_size(ctx, s, width, height));
    ok(zentile_set_sprite_material(ctx, s, m));
    ok(zentile_add_sprite(ctx, view, s));
    return s;
  };
  sprite(40, 80, 256, 20, slider);
  sprite(320, 30, 40, 40, button);
  const zentile_sprite turned = sprite(200, 120, 40, 40, button);
  ok(zentile_set_sprite_rotation(ctx, turned, 0.5235988f, 0.5f, 0.5f));
  ok(zentile_set_sprite_depth(ctx, turned, 3));
  if (!built) return fail("the scene could not be built", emulator);
  if (zentile_diag_set_server_enabled(ctx, true, "/zentile") != ZENTILE_OK)
    return fail("the view did not start", emulator);
  const auto printed = zentile::testing::last_printed_url(emulator.log());
  if (printed.port == 0) return fail("no URL was printed", emulator);

  // Inside, on edges, outside, on the turned sprite's corners, and refused.
  const char *const targets[] = {
      "feel?x=140.5&y=140",
      "feel?x=395.99&y=149.5",
      "feel?x=440&y=100",
      "feel?x=420&y=80",
      "feel?x=459.999&y=119.999",
      "feel?x=320&y=190",
      "feel?x=305&y=175",
      "feel?x=0&y=0",
      "feel?x=-1e9&y=1e9",
      "feel?x=nan&y=1",
      "feel?x=1",
      "swipe?path=120,140,420,140&step=7.5",
      "swipe?path=300,160,340,200,440,100&step=2",
      "swipe?path=150,145,150,145&step=1",
      "swipe?path=120,140,420&step=1",
      "swipe?path=120,140,420,140&step=0",
  };
  for (const char *target : targets) {
    const auto reply = zentile::testing::http_get(printed.port, printed.path + target);
    if (!reply) return fail(std::string(target) + ": " + reply.error(), emulator);
    std::printf("GET %s\n%d %s\n%s\n", target, reply->status, reply->header("content-type").c_str(),
                reply->body.c_str());
  }
  zentile_close(ctx);
  return 0;
}
