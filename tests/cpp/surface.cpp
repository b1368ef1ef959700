// Every call of the C++ API in each of its forms, as an application would write them:
// compiled, not linked or run, by each compiler in each standard with warnings as
// errors, so that every template of the header is instantiated there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zentile.hpp"

#if __cplusplus >= 202002L
#  include <span>
#endif

namespace {

// A callable with state of its own, so set_log is also tried with a class type and not just a
// captureless lambda. It copies each line into a string because a string_view owns no characters.
struct collected {
  std::vector<std::string> lines;
  void operator()(std::string_view line) { lines.emplace_back(line); }
};

// One ec goes through every call with no check in between: what matters here is that each overload
// resolves and each result converts to the type it is stored in.
void with_error_codes(zentile::context &ctx, std::error_code &ec) {
  ctx.open(ec);
  ctx.set_log(collected{});
  ctx.set_log([](std::string_view) {});
  ctx.clear_log();
  zentile_context *raw = ctx.get();
  (void)raw;
  // The path is a string literal here and a std::string in throwing(), so the parameter has to
  // accept both.
  ctx.set_diagnostic_server(true, "/path", ec);
  const zentile::diagnostic_server_state diag = ctx.diagnostic_server(ec);
  (void)diag;

  zentile::view v(ctx, ec);
  zentile::sprite s(ctx, ec);
  zentile::material m(ctx, ec);
  zentile::texture t(ctx, ec);
  // The adopting constructor takes an existing handle and no ec, unlike the creating ones above.
  // The number 7 is arbitrary.
  zentile::sprite adopted(ctx, zentile::adopt, std::uint64_t{7});

  v.set_enabled(true, ec);
  bool b = v.enabled(ec);
  // The braces only compile if the parameter has a fixed type they can initialise; a deduced
  // template parameter would reject them.
  v.set_position({1.0f, 2.0f}, ec);
  zentile::point p = v.position(ec);
  v.set_size(800, 480, ec);
  zentile::extent e = v.size(ec);
  v.add(s, ec);
  v.remove(s, ec);
  b = v.contains(s, ec);
  std::int32_t n = v.sprite_count(ec);

  s.set_enabled(false, ec);
  b = s.enabled(ec);
  s.set_position({3.0f, 4.0f}, ec);
  p = s.position(ec);
  s.set_size(10, 20, ec);
  e = s.size(ec);
  s.set_rotation(0.5f, {5.0f, 10.0f}, ec);
  float f = s.theta(ec);
  p = s.pivot(ec);
  s.set_material(m, ec);
  s.remove_material(ec);
  zentile_material mh = s.material(ec);
  s.set_depth(1.5f, ec);
  f = s.depth(ec);

  m.set_texture(0, t, ec);
  m.remove_texture(0, ec);
  zentile_texture th = m.texture(0, ec);
  // Read in pairs, the eight values are the corners (0,0), (1,0), (1,1) and (0,1).
  m.set_uv(0, {0, 0, 1, 0, 1, 1, 0, 1}, ec);
  zentile::uv_array uv = m.uv(0, ec);
  m.set_wrapping_mode(0, 1, ec);
  n = m.wrapping_mode(0, ec);

  // Four one-byte samples match the 2 by 2 size below. The three containers differ in element type
  // and kind: uint8_t, std::byte and a plain array.
  const std::vector<std::uint8_t> vec(4);
  const std::array<std::byte, 4> arr{};
  const unsigned char c_array[4] = {};
  t.set_data(2, 2, vec, ec);
  t.set_data(2, 2, arr, ec);
  t.set_data(2, 2, c_array, ec);
  t.set_data(2, 2, vec.data(), vec.size(), ec);
#if __cplusplus >= 202002L
  t.set_data(2, 2, std::span<const std::uint8_t>(vec), ec);
  // subspan(2) leaves two of the four samples, which at offset 1 would cover samples 1 and 2.
  t.set_data_partial(1, std::span<const std::uint8_t>(vec).subspan(2), ec);
#endif
  e = t.size(ec);
  t.set_data_partial(0, vec, ec);
  std::uint32_t size = t.data_size(ec);

  const bool owns = static_cast<bool>(s);
  const std::uint64_t handle = s.get() + adopted.release();
  // Move construction, then move assignment back, so that s is the owner again when destroy is
  // called on it.
  zentile::sprite moved(std::move(s));
  s = std::move(moved);
  s.destroy(ec);
  ctx.close(ec);
  // Covers comparison with the library's own enum, with a portable std::errc condition, and with
  // codes built from either an errc or a C status.
  const bool any = ec == zentile::errc::unknown_resource || ec == std::errc::invalid_argument ||
                   ec == zentile::make_error_code(zentile::errc::client) ||
                   zentile::to_error_code(ZENTILE_ERR_CLIENT) == zentile::errc::client;
  (void)b, (void)p, (void)e, (void)n, (void)f, (void)mh, (void)th, (void)uv, (void)size, (void)owns,
      (void)handle, (void)any;
}

#if ZENTILE_HPP_EXCEPTIONS
// The default constructor opens the context itself, hence close() before open().
void throwing() {
  zentile::context ctx;
  ctx.close();
  ctx.open();
  ctx.set_diagnostic_server(false, std::string("/path"));
  const auto diag = ctx.diagnostic_server();

  zentile::view v(ctx);
  zentile::sprite s(ctx);
  zentile::material m(ctx);
  zentile::texture t(ctx);

  v.set_enabled(true);
  bool b = v.enabled();
  v.set_position({1.0f, 2.0f});
  zentile::point p = v.position();
  v.set_size(800, 480);
  zentile::extent e = v.size();
  v.add(s);
  v.remove(s);
  b = v.contains(s);
  std::int32_t n = v.sprite_count();

  s.set_enabled(false);
  b = s.enabled();
  s.set_position({3.0f, 4.0f});
  p = s.position();
  s.set_size(10, 20);
  e = s.size();
  s.set_rotation(0.5f, {5.0f, 10.0f});
  float f = s.theta();
  p = s.pivot();
  s.set_material(m);
  s.remove_material();
  zentile_material mh = s.material();
  s.set_depth(1.5f);
  f = s.depth();

  m.set_texture(0, t);
  m.remove_texture(0);
  zentile_texture th = m.texture(0);
  m.set_uv(0, {0, 0, 1, 0, 1, 1, 0, 1});
  zentile::uv_array uv = m.uv(0);
  m.set_wrapping_mode(0, 1);
  n = m.wrapping_mode(0);

  const std::vector<std::uint8_t> vec(4);
  t.set_data(2, 2, vec);
  t.set_data(2, 2, vec.data(), vec.size());
  e = t.size();
  t.set_data_partial(0, vec);
  std::uint32_t size = t.data_size();
  s.destroy();
  // Shows the failure path of this form: the exception carries the same error code that the other
  // form stores in ec.
  try {
    t.destroy();
  } catch (const zentile::error &error) {
    (void)(error.code() == zentile::errc::unknown_resource);
  }
  (void)diag, (void)b, (void)p, (void)e, (void)n, (void)f, (void)mh, (void)th, (void)uv, (void)size;
}
#endif

}  // namespace

int main() {
  std::error_code ec;
  // Deferred construction leaves the opening to with_error_codes, which also closes the context at
  // its end. That order matters because throwing() opens a context of its own, and a second one
  // open in the process is refused as busy.
  zentile::context ctx(zentile::deferred);
  with_error_codes(ctx, ec);
#if ZENTILE_HPP_EXCEPTIONS
  throwing();
#endif
  return ec ? 1 : 0;
}
