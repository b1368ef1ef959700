// The scene of demo.c written with the C++ API: a view, a texture of squares in a
// material, three sprites, read back and one sprite moved along a circle. The owners
// destroy what they made when they go out of scope, also when a call throws; with
// --keep they release their handles instead, leaving the scene in the engine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zentile.hpp"

namespace {

constexpr int sprite_count = 3;
constexpr int texture_side = 64;
constexpr int moves_unpaced = 5000;

struct options {
  bool keep_scene = false;
  double live_seconds = 0;
};

int run(const options &opts) {
  zentile::context ctx;

  // The engine's diagnostic server, under a path of our choosing: the emulator then
  // shows the scene live in a browser (it prints the URL).
  ctx.set_diagnostic_server(true, "/zentile-demo");

  zentile::view view(ctx);
  view.set_position({100.0f, 50.0f});
  view.set_size(800, 480);
  view.set_enabled(true);

  // A texture of 8 x 8 squares, alternately smooth (0) and rough (255).
  std::vector<std::uint8_t> samples(texture_side * texture_side);
  for (int i = 0; i < texture_side * texture_side; ++i) {
    const int x = i % texture_side, y = i / texture_side;
    samples[static_cast<std::size_t>(i)] = ((x / 8 + y / 8) % 2) ? 255 : 0;
  }
  zentile::texture texture(ctx);
  texture.set_data(texture_side, texture_side, samples);

  // A material holding it in slot 0, mapped once over the sprite.
  zentile::material material(ctx);
  material.set_texture(0, texture);
  material.set_uv(0, {0, 0, 1, 0, 1, 1, 0, 1});
  material.set_wrapping_mode(0, 0);

  // Sprites of different sizes, turned about their centres, stacked by depth.
  std::vector<zentile::sprite> sprites;
  for (int i = 0; i < sprite_count; ++i) {
    const int side = 60 + 40 * i;
    zentile::sprite &s = sprites.emplace_back(ctx);
    s.set_position({150.0f * static_cast<float>(i + 1), 200.0f});
    s.set_size(side, side);
    s.set_rotation(0.3f * static_cast<float>(i),
                   {static_cast<float>(side) / 2, static_cast<float>(side) / 2});
    s.set_depth(static_cast<float>(i));
    s.set_material(material);
    view.add(s);
  }

  // Read the scene back from the engine.
  const auto at = view.position();
  const auto size = view.size();
  std::printf("view %llu at (%g, %g), %d x %d, %d sprites\n",
              static_cast<unsigned long long>(view.get()), at.x, at.y, size.width, size.height,
              view.sprite_count());
  const auto texture_size = texture.size();
  std::printf("texture %llu: %d x %d, %u bytes\n", static_cast<unsigned long long>(texture.get()),
              texture_size.width, texture_size.height, texture.data_size());
  for (const auto &s : sprites) {
    const auto p = s.position();
    const auto e = s.size();
    const auto pivot = s.pivot();
    std::printf(
        "sprite %llu at (%g, %g), %d x %d, theta %g about (%g, %g), depth %g, material %llu\n",
        static_cast<unsigned long long>(s.get()), p.x, p.y, e.width, e.height, s.theta(), pivot.x,
        pivot.y, s.depth(), static_cast<unsigned long long>(s.material()));
  }
  const auto diag = ctx.diagnostic_server();
  std::printf("diagnostic server %s under %s\n", diag.enabled ? "on" : "off", diag.path.c_str());

  // Move the first sprite around a circle, one call per step: as fast as the engine
  // answers, or with --live one circle every 4 seconds. Only the time inside the calls
  // counts, so that a paced run still tells what a call costs.
  const bool live = opts.live_seconds > 0;
  const int moves = live ? static_cast<int>(opts.live_seconds * 60) : moves_unpaced;
  using clock = std::chrono::steady_clock;
  clock::duration in_calls{}, slowest{};
  for (int i = 0; i < moves; ++i) {
    const float angle =
        6.2831853f * static_cast<float>(i) / (live ? 240.0f : static_cast<float>(moves_unpaced));
    const auto started = clock::now();
    sprites[0].set_position({400.0f + 150.0f * std::cos(angle), 240.0f + 150.0f * std::sin(angle)});
    const auto took = clock::now() - started;
    in_calls += took;
    if (took > slowest) slowest = took;
    if (live) std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const auto now_at = sprites[0].position();
  std::printf("moved sprite %llu %d times, now at (%g, %g)\n",
              static_cast<unsigned long long>(sprites[0].get()), moves, now_at.x, now_at.y);
  const double total_us = std::chrono::duration<double, std::micro>(in_calls).count();
  const double slowest_us = std::chrono::duration<double, std::micro>(slowest).count();
  if (moves > 0 && total_us > 0) {
    if (live)
      std::printf("a move took %.1f us on average and %.1f us at most (paced at 60 a second)\n",
                  total_us / moves, slowest_us);
    else
      std::printf("%.0f calls per second, %.1f us a call on average and %.1f us at most\n",
                  moves / total_us * 1e6, total_us / moves, slowest_us);
  }

  if (opts.keep_scene) {
    // Resources belong to the engine: released, they outlive the program.
    for (auto &s : sprites) s.release();
    material.release();
    texture.release();
    view.release();
    std::printf("left the scene in the engine\n");
  } else {
    // Destroyed here rather than by the owners, so that a failure is reported.
    for (auto &s : sprites) s.destroy();
    material.destroy();
    texture.destroy();
    view.destroy();
    ctx.set_diagnostic_server(false, "");
  }
  ctx.close();
  if (!opts.keep_scene) std::printf("cleaned up\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      opts.keep_scene = true;
    } else if (std::strcmp(argv[i], "--live") == 0 && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      opts.live_seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--keep] [--live SECONDS]\n", argv[0]);
      return 2;
    }
  }
  try {
    return run(opts);
  } catch (const zentile::error &e) {
    // Thrown by the call named in the text; the owners have destroyed what was made.
    std::fprintf(stderr, "%s (0x%x)\n", e.what(), static_cast<unsigned>(e.code().value()));
    return 1;
  }
}
