// Small snapshots built up in a few lines, for tests of what the emulator makes of a
// scene: handles are given by the test.
#pragma once

#include <cstdint>
#include <vector>

#include "scene.h"

namespace zentile::emulator {

// The references it hands out stay valid while a test adds up to 16 of each kind.
struct scene_builder {
  scene_snapshot snap;

  scene_builder() {
    snap.views.reserve(16);
    snap.sprites.reserve(16);
    snap.materials.reserve(16);
    snap.textures.reserve(16);
  }

  view_state &view(handle id, vec2 position, size2 size) {
    view_state &v = snap.views.emplace_back();
    v.id = id;
    v.position = position;
    v.size = size;
    return v;
  }
  sprite_state &sprite(view_state &in, handle id, vec2 position, size2 size) {
    in.sprites.push_back(id);
    sprite_state &s = snap.sprites.emplace_back();
    s.id = id;
    s.position = position;
    s.size = size;
    return s;
  }
  // A material whose slot 0 holds a new texture of the given samples.
  slot_state &texture(sprite_state &s, handle material, handle texture, size2 size,
                      std::vector<std::uint8_t> samples) {
    snap.textures.push_back(
        texture_state{.id = texture, .size = size, .samples = sample_bytes::copy_of(samples)});
    material_state &m = snap.materials.emplace_back();
    m.id = material;
    m.slots[0].texture = texture;
    s.material = material;
    return m.slots[0];
  }
  texture_state &texture(handle id, size2 size, std::vector<std::uint8_t> samples) {
    return snap.textures.emplace_back(
        texture_state{.id = id, .size = size, .samples = sample_bytes::copy_of(samples)});
  }
  material_state &material(sprite_state &s, handle id) {
    material_state &m = snap.materials.emplace_back();
    m.id = id;
    s.material = id;
    return m;
  }
};

}  // namespace zentile::emulator
