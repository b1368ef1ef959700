// Mistakes the C++ API exists to refuse at compile time, one per ZENTILE_FAULT_ macro.
// Without any, the file compiles: each #else is the mistake put right, so a build that
// fails with a macro fails for that mistake.
#include <cstdint>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "zentile.hpp"

void scene(zentile::context &ctx, std::error_code &ec) {
  zentile::view v(ctx, ec);
  zentile::sprite s(ctx, ec);
  zentile::material m(ctx, ec);
  zentile::texture t(ctx, ec);

#if defined(ZENTILE_FAULT_texture_as_material)
  s.set_material(t, ec);
#else
  s.set_material(m, ec);
#endif

#if defined(ZENTILE_FAULT_texture_as_sprite)
  v.add(t, ec);
#else
  v.add(s, ec);
#endif

  // The C function takes the slot before the texture; both are numbers there.
#if defined(ZENTILE_FAULT_slot_and_texture_swapped)
  m.set_texture(t, 0, ec);
#else
  m.set_texture(0, t, ec);
#endif

#if defined(ZENTILE_FAULT_handle_as_sprite)
  v.add(s.get(), ec);
#else
  v.add(s, ec);
#endif

#if defined(ZENTILE_FAULT_owner_copied)
  zentile::sprite other = s;
#else
  zentile::sprite other = std::move(s);
#endif
  other.set_depth(1.0f, ec);

  zentile::texture spare(ctx, ec);
#if defined(ZENTILE_FAULT_owner_copy_assigned)
  spare = t;
#else
  spare = std::move(t);
#endif

  const std::vector<int> wide(16);
  const std::vector<std::uint8_t> narrow(16);
#if defined(ZENTILE_FAULT_samples_not_bytes)
  spare.set_data(4, 4, wide, ec);
#else
  spare.set_data(4, 4, narrow, ec);
#endif
  (void)wide;

  const std::deque<std::uint8_t> scattered(16);
#if defined(ZENTILE_FAULT_samples_not_contiguous)
  spare.set_data(4, 4, scattered, ec);
#else
  spare.set_data(4, 4, std::vector<std::uint8_t>(scattered.begin(), scattered.end()), ec);
#endif

#if defined(ZENTILE_FAULT_throwing_form_without_exceptions)
  v.set_size(800, 480);  // without exceptions only the error-code form exists
#else
  v.set_size(800, 480, ec);
#endif
}

void contexts(std::error_code &ec) {
  zentile::context first(ec);
#if defined(ZENTILE_FAULT_context_copied)
  zentile::context second(first);
#else
  zentile::context second(std::move(first));
#endif
  (void)second;
}
