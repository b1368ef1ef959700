/*
 * Builds a small scene through the scene's own calls and returns the handles they gave. All
 * resources are created before they are sized, filled and related, because those calls name the
 * handles. Each result passes through one helper, which ends the process at the first error, so a
 * caller gets the whole fixture or nothing.
 */
#include "fixture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "scene.h"

namespace zentile::fuzz {

namespace {

template <class T>
T must(emulator::result<T> r, const char *what) {
  if (!r) {
    std::fprintf(stderr, "fixture: %s failed with 0x%x\n", what, static_cast<unsigned>(r.error()));
    std::abort();
  }
  // A result without a value has nothing to dereference, so this branch is discarded for void and
  // the helper also serves calls that only succeed or fail.
  if constexpr (!std::is_void_v<T>) return *r;
}

}  // namespace

fixture_handles fill_fixture(emulator::scene &s) {
  using kind = emulator::resource_kind;
  fixture_handles f{};
  for (auto &h : f.view) h = must(s.create(kind::view), "create view");
  for (auto &h : f.sprite) h = must(s.create(kind::sprite), "create sprite");
  for (auto &h : f.material) h = must(s.create(kind::material), "create material");
  for (auto &h : f.texture) h = must(s.create(kind::texture), "create texture");

  must(s.set_view_size(f.view[0], {320, 240}), "view size");
  must(s.add_sprite(f.view[0], f.sprite[0]), "add sprite");
  must(s.set_sprite_size(f.sprite[0], {64, 32}), "sprite size");
  must(s.set_sprite_material(f.sprite[0], f.material[0]), "sprite material");
  const std::array<std::uint8_t, 16> big{0,   16,  32,  48,  64,  80,  96,  112,
                                         128, 144, 160, 176, 192, 208, 224, 240};
  const std::array<std::uint8_t, 4> small{255, 0, 0, 255};
  must(s.set_texture_data(f.texture[0], {4, 4}, big), "texture data");
  must(s.set_texture_data(f.texture[1], {2, 2}, small), "texture data");
  must(s.add_material_texture(f.material[0], 0, f.texture[0]), "material texture");
  must(s.diag_set_server_enabled(true, "diag://fixture"), "diagnostic server");
  return f;
}

}  // namespace zentile::fuzz
