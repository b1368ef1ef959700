/*
 * Opens the library at ZENTILE_LIBRARY_PATH once and fills a table of typed function pointers by
 * looking its symbols up by name. A failed open, a failed lookup and a call status other than
 * ZENTILE_OK all end as std::runtime_error.
 */
#include "shipped_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zentile::bench {

namespace {

template <class F>
void resolve(void *handle, F &target, const char *name) {
  void *symbol = dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("no ") + name + " in the library");
  target = reinterpret_cast<F>(symbol);
}

shipped_library load() {
  void *handle = dlopen(ZENTILE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("cannot load ") + dlerror());
  shipped_library lib{};
// One spelling serves as member and symbol: ZENTILE_RESOLVE_(open) fills lib.open from
// "zentile_open".
#define ZENTILE_RESOLVE_(member) resolve(handle, lib.member, "zentile_" #member)
  ZENTILE_RESOLVE_(open);
  ZENTILE_RESOLVE_(close);
  ZENTILE_RESOLVE_(create_sprite);
  ZENTILE_RESOLVE_(destroy_sprite);
  ZENTILE_RESOLVE_(set_sprite_position);
  ZENTILE_RESOLVE_(get_sprite_position);
  ZENTILE_RESOLVE_(create_texture);
  ZENTILE_RESOLVE_(destroy_texture);
  ZENTILE_RESOLVE_(set_texture_data);
  ZENTILE_RESOLVE_(set_texture_data_partial);
#undef ZENTILE_RESOLVE_
  return lib;  // the library stays loaded until the program ends
}

}  // namespace

const shipped_library &shipped() {
  // The first call runs load(), and concurrent first callers wait for it; if it throws, the next
  // call tries again.
  static const shipped_library lib = load();
  return lib;
}

void check(zentile_status status, const char *call) {
  if (status == ZENTILE_OK) return;
  throw std::runtime_error(std::string(call) + ": " + zentile_strerror(status) + " (" +
                           std::to_string(status) + ")");
}

}  // namespace zentile::bench
