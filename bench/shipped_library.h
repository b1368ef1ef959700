// The shared library as applications load it, for the benchmarks through the emulator.
// This program also links the library's core with an in-memory transport, under the
// same names; the shipped one is therefore opened with dlopen and called through
// pointers, as a binding from another language would.
#pragma once

#include "zentile.h"

namespace zentile::bench {

struct shipped_library {
  decltype(&zentile_open) open;
  decltype(&zentile_close) close;
  decltype(&zentile_create_sprite) create_sprite;
  decltype(&zentile_destroy_sprite) destroy_sprite;
  decltype(&zentile_set_sprite_position) set_sprite_position;
  decltype(&zentile_get_sprite_position) get_sprite_position;
  decltype(&zentile_create_texture) create_texture;
  decltype(&zentile_destroy_texture) destroy_texture;
  decltype(&zentile_set_texture_data) set_texture_data;
  decltype(&zentile_set_texture_data_partial) set_texture_data_partial;
};

// Loaded on first use; throws when the library or one of its functions is missing.
const shipped_library &shipped();

// Throws with the call's text and the status's message unless `status` is 0.
void check(zentile_status status, const char *call);

}  // namespace zentile::bench
