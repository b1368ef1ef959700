// Calls the library refuses before sending anything: a null out-pointer, a null input
// that would have to be read, and sample data too large for one message. Nothing is
// sent, no sequence number is used up, nothing is logged and no out-parameter moves.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_support.h"

namespace zentile::api_test {
namespace {

// Out-parameters for the pointers that are not null, filled with a pattern.
struct outs {
  // The numbers here differ from those in full_response, so a result copied from that answer shows
  // up: handle, for one, would become 0xa1b2c3d4e5f60718.
  std::uint64_t handle = 0x5a5a5a5a5a5a5a5au;
  bool flag = true;
  float x = -9.0f, y = -9.0f;
  std::int32_t width = -9, height = -9;
  std::uint32_t count = 9;
  float uv[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
  // Seven letters and the terminating zero fill the array. If the scripted path were written, it
  // would hold the first 7 characters of that path, and path_length would turn from 99 to 12.
  char path[8] = "ZZZZZZZ";
  std::size_t path_length = 99;

  // Memberwise, with the arrays compared element by element, so a change to a single float or
  // character is enough to make two values differ.
  bool operator==(const outs &) const = default;
};

struct refused_case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  // Takes outs by reference so that a case can pass valid pointers for every argument except the
  // one under test.
  std::function<zentile_status(zentile_context *, outs &)> call;
};

// No object with this handle has to exist, since a refused call never reaches the engine.
constexpr std::uint64_t H = 7;

// Getters with two results appear twice, with one pointer null and the other valid each time, so a
// check that covered only one of them would fail a case.
std::vector<refused_case> refused_cases() {
  return {
      // ---- null out-pointers ----
      {"create_view", [](auto c, outs &) { return zentile_create_view(c, nullptr); }},
      {"is_view_enabled", [](auto c, outs &) { return zentile_is_view_enabled(c, H, nullptr); }},
      {"get_view_position_x",
       [](auto c, outs &o) { return zentile_get_view_position(c, H, nullptr, &o.y); }},
      {"get_view_position_y",
       [](auto c, outs &o) { return zentile_get_view_position(c, H, &o.x, nullptr); }},
      {"get_view_size_width",
       [](auto c, outs &o) { return zentile_get_view_size(c, H, nullptr, &o.height); }},
      {"get_view_size_height",
       [](auto c, outs &o) { return zentile_get_view_size(c, H, &o.width, nullptr); }},
      {"create_sprite", [](auto c, outs &) { return zentile_create_sprite(c, nullptr); }},
      {"contains_sprite", [](auto c, outs &) { return zentile_contains_sprite(c, H, H, nullptr); }},
      {"get_sprite_count", [](auto c, outs &) { return zentile_get_sprite_count(c, H, nullptr); }},
      {"is_sprite_enabled",
       [](auto c, outs &) { return zentile_is_sprite_enabled(c, H, nullptr); }},
      {"get_sprite_position_x",
       [](auto c, outs &o) { return zentile_get_sprite_position(c, H, nullptr, &o.y); }},
      {"get_sprite_position_y",
       [](auto c, outs &o) { return zentile_get_sprite_position(c, H, &o.x, nullptr); }},
      {"get_sprite_size_width",
       [](auto c, outs &o) { return zentile_get_sprite_size(c, H, nullptr, &o.height); }},
      {"get_sprite_size_height",
       [](auto c, outs &o) { return zentile_get_sprite_size(c, H, &o.width, nullptr); }},
      {"get_sprite_theta", [](auto c, outs &) { return zentile_get_sprite_theta(c, H, nullptr); }},
      {"get_sprite_pivot_x",
       [](auto c, outs &o) { return zentile_get_sprite_pivot(c, H, nullptr, &o.y); }},
      {"get_sprite_pivot_y",
       [](auto c, outs &o) { return zentile_get_sprite_pivot(c, H, &o.x, nullptr); }},
      {"get_sprite_material",
       [](auto c, outs &) { return zentile_get_sprite_material(c, H, nullptr); }},
      {"get_sprite_depth", [](auto c, outs &) { return zentile_get_sprite_depth(c, H, nullptr); }},
      {"create_material", [](auto c, outs &) { return zentile_create_material(c, nullptr); }},
      {"get_material_texture",
       [](auto c, outs &) { return zentile_get_material_texture(c, H, 0, nullptr); }},
      {"get_material_uv", [](auto c, outs &) { return zentile_get_material_uv(c, H, 0, nullptr); }},
      {"get_material_wrapping_mode",
       [](auto c, outs &) { return zentile_get_material_wrapping_mode(c, H, 0, nullptr); }},
      {"create_texture", [](auto c, outs &) { return zentile_create_texture(c, nullptr); }},
      {"get_texture_size_width",
       [](auto c, outs &o) { return zentile_get_texture_size(c, H, nullptr, &o.height); }},
      {"get_texture_size_height",
       [](auto c, outs &o) { return zentile_get_texture_size(c, H, &o.width, nullptr); }},
      {"get_texture_data_size",
       [](auto c, outs &) { return zentile_get_texture_data_size(c, H, nullptr); }},
      {"diag_get_server_path_enabled",
       [](auto c, outs &o) {
         return zentile_diag_get_server_path(c, nullptr, o.path, sizeof o.path, &o.path_length);
       }},
      {"diag_get_server_path_buffer",
       [](auto c, outs &o) {
         // The size of 8 is what makes the null buffer wrong: path_result::valid accepts a null
         // path when path_size is 0.
         return zentile_diag_get_server_path(c, &o.flag, nullptr, 8, &o.path_length);
       }},
      {"diag_get_server_path_length",
       [](auto c, outs &o) {
         return zentile_diag_get_server_path(c, &o.flag, o.path, sizeof o.path, nullptr);
       }},

      // ---- null inputs that would have to be read ----
      {"set_material_uv", [](auto c, outs &) { return zentile_set_material_uv(c, H, 0, nullptr); }},
      {"set_texture_data_partial",
       [](auto c, outs &) { return zentile_set_texture_data_partial(c, H, nullptr, 3, 0); }},

      // ---- more samples than one message holds (2 GiB): refused before any byte is read ----
      {"set_texture_data_2_gib",
       [](auto c, outs &) {
         // 65536 times 32768 is 2147483648, one more than a signed 32-bit integer holds, so the
         // product has to be formed in a wider type. The pointer faults when read, so a size check
         // that came after the first read would crash the test.
         return zentile_set_texture_data(c, H, guarded().no_access(), 65536, 32768);
       }},
      {"set_texture_data_int32_max_squared",
       [](auto c, outs &) {
         // The true product is about 4.6e18, but its low 32 bits are 1: cut to 32 bits, this size
         // would pass for a single sample.
         return zentile_set_texture_data(c, H, guarded().no_access(), INT32_MAX, INT32_MAX);
       }},
      {"set_texture_data_partial_2_gib",
       [](auto c, outs &) {
         // The same 2 GiB, given directly as a count; read as a signed 32-bit number it would be
         // negative.
         return zentile_set_texture_data_partial(c, H, guarded().no_access(), 0x80000000u, 0);
       }},
      {"set_texture_data_partial_uint32_max",
       [](auto c, outs &) {
         // The largest count the parameter can hold. Adding even 1 to it in 32 bits gives 0, so
         // room for the rest of the message cannot be added in that width before the comparison.
         return zentile_set_texture_data_partial(c, H, guarded().no_access(), UINT32_MAX, 0);
       }},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// refused_case; without it a failure would print the object's raw bytes.
void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class refused_call_test : public api_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_call_test, SendsNothing) {
  // The engine is ready to answer with success and every result filled in, so a call that slipped
  // through would return ZENTILE_OK and write its outputs instead of failing for some other
  // reason.
  testing::fake().exchange = testing::answer_with([](auto &fbb) { return full_response(fbb); });
  outs actual;
  // The status alone proves little, because a failed exchange can also end as a client error. That
  // path would have advanced the counter in engine_call and logged a line, which the checks below
  // rule out.
  EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_ERR_CLIENT);
  EXPECT_TRUE(testing::fake().requests.empty());
  // The fixture opens a new context for each case, so the counter starts at 0 and the first call
  // to reach engine_call would make it 1.
  EXPECT_EQ(sequence_counter(), 0u);
  EXPECT_TRUE(log_lines.empty());
  EXPECT_TRUE(actual == outs{}) << "an out-parameter was written";
}

// The table is built when the tests are registered, while its lambdas run later, inside the test
// body, once ctx exists. A case then appears under a name such as
// null_or_oversized/refused_call_test.SendsNothing/create_view.
INSTANTIATE_TEST_SUITE_P(null_or_oversized, refused_call_test, ::testing::ValuesIn(refused_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace zentile::api_test
