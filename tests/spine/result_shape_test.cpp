// What each result shape writes into the caller's out-parameters: the field it reads when
// present, its default when a scalar is absent, nothing on a non-zero engine status, and
// nothing (with a logged verification failure) when a struct, vector or string is missing.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "call_fixture.h"

namespace zentile::testing {
namespace {

namespace wire = zentile::wire;

// Every out-parameter a getter may write, each with a value no engine answer below holds.
struct outputs {
  std::uint64_t handle = 0xdeadbeefcafef00d;
  // A bool has no spare value to serve as a marker, so the cases in which false must be seen to be
  // written start from true through shape_case::before.
  bool flag = false;
  float number = -7.25f;
  std::int32_t integer = -99;
  std::uint32_t unsigned_integer = 0xabcdef;
  float x = -11.5f, y = -12.5f;
  std::int32_t width = -13, height = -14;
  // The caller's 8 floats are positions 1 to 8; 0 and 9 are guards.
  std::array<float, 10> uv = {-100, -101, -102, -103, -104, -105, -106, -107, -108, -109};
  // Filled with '#' and without a terminator, so that the copied text, its zero byte and any
  // further filling all show up.
  std::array<char, 8> path = {'#', '#', '#', '#', '#', '#', '#', '#'};
  std::size_t path_length = 12345;

  // The defaulted comparison takes in each member, so a newly added output is checked without
  // further work. Exact float equality is fine because the values used are exactly representable
  // in binary.
  bool operator==(const outputs &) const = default;
};

// Found by gtest when a comparison of two outputs fails; without it the report would show raw
// bytes.
void PrintTo(const outputs &o, std::ostream *os) {
  *os << "{handle " << o.handle << ", flag " << o.flag << ", number " << o.number << ", integer "
      << o.integer << ", unsigned " << o.unsigned_integer << ", xy " << o.x << "," << o.y
      << ", size " << o.width << "x" << o.height << ", uv";
  // Prints the guards too, so a write outside positions 1 to 8 can be read from the failure
  // message.
  for (float f : o.uv) *os << ' ' << f;
  *os << ", path '" << std::string(o.path.data(), o.path.size()) << "', path_length "
      << o.path_length << '}';
}

using getter = zentile_status (*)(zentile_context *, outputs &);

// Has nothing to write and ignores its outputs. It stands in the table so that a call without a
// result goes through the engine failure case as well.
zentile_status no_result(zentile_context *c, outputs &) {
  return zentile_set_sprite_depth(c, 1, 0.5f);
}
zentile_status handle(zentile_context *c, outputs &o) {
  return zentile_get_sprite_material(c, 1, &o.handle);
}
zentile_status boolean(zentile_context *c, outputs &o) {
  return zentile_is_sprite_enabled(c, 1, &o.flag);
}
zentile_status floating(zentile_context *c, outputs &o) {
  return zentile_get_sprite_theta(c, 1, &o.number);
}
zentile_status integer(zentile_context *c, outputs &o) {
  return zentile_get_sprite_count(c, 1, &o.integer);
}
zentile_status unsigned_integer(zentile_context *c, outputs &o) {
  return zentile_get_texture_data_size(c, 1, &o.unsigned_integer);
}
zentile_status vec2(zentile_context *c, outputs &o) {
  return zentile_get_sprite_position(c, 1, &o.x, &o.y);
}
zentile_status size2(zentile_context *c, outputs &o) {
  return zentile_get_sprite_size(c, 1, &o.width, &o.height);
}
zentile_status float_array(zentile_context *c, outputs &o) {
  // Passing the address of position 1 leaves a guard on each side, so a write one float too early
  // or too late changes uv[0] or uv[9] and fails the comparison.
  return zentile_get_material_uv(c, 1, 0, &o.uv[1]);
}
zentile_status path(zentile_context *c, outputs &o) {
  // The one getter here with several kinds of output: a flag, text cut to the 8-byte buffer, and
  // the length of the whole text with its terminator.
  return zentile_diag_get_server_path(c, &o.flag, o.path.data(), o.path.size(), &o.path_length);
}

const std::vector<std::pair<const char *, getter>> every_shape = {
    {"NoResult", no_result}, {"Handle", handle}, {"Bool", boolean},
    {"Float", floating},     {"Int", integer},   {"Uint", unsigned_integer},
    {"Vec2", vec2},          {"Size2", size2},   {"FloatArray", float_array},
    {"Path", path},
};

// Fills the fields that the getters read with values unlike the defaults in outputs. With a
// failing status, a getter that writes before it looks at the status is caught.
response_fn every_field(std::int32_t status) {
  return [status](flatbuffers::FlatBufferBuilder &fbb) {
    // Flatbuffers does not allow nesting, so vectors and strings must be finished before the table
    // is started. The structs below are stored inline in the table and need only a pointer.
    const auto uv = fbb.CreateVector(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
    const auto text = fbb.CreateString("srv");
    const wire::Vec2 v(3.0f, 4.0f);
    const wire::Size2 s(5, 6);
    // The two zeros before text are null offsets, which leave those fields out of the table.
    return wire::CreateResponse(fbb, status, true, 2.5f, &v, &s, -3, 7, 0x55, uv, 0, 0, text);
  };
}

response_fn float_array_of(std::vector<float> values) {
  // The reply is built later, during the exchange, so the lambda has to own the values.
  return [values = std::move(values)](flatbuffers::FlatBufferBuilder &fbb) {
    const auto uv = fbb.CreateVector(values);
    // Starts the table, so it must come after CreateVector. Fields that are not added stay absent
    // from the reply.
    wire::ResponseBuilder r(fbb);
    r.add_float_array_value(uv);
    return r.Finish();
  };
}

response_fn path_of(const char *text, std::optional<bool> enabled) {
  // Only the pointer is captured; the text must live until the reply is built, as the string
  // literals passed below do.
  return [text, enabled](flatbuffers::FlatBufferBuilder &fbb) {
    const auto value = fbb.CreateString(text);
    wire::ResponseBuilder r(fbb);
    r.add_path_value(value);
    // With nullopt the field is never added, and the getter has to supply the default false.
    if (enabled) r.add_bool_value(*enabled);
    return r.Finish();
  };
}

// One row of the test: call runs against an engine that answers with response. Before and expect
// edit copies of outputs, so a row names only what differs from the untouched defaults.
struct shape_case {
  std::string name;
  getter call;
  response_fn response;
  zentile_status status;
  std::function<void(outputs &)> expect = {};  // what the call writes; unset: nothing
  std::function<void(outputs &)> before = {};  // the caller's values, if not the defaults
};

// gtest and ctest name a case by it, not by its bytes.
void PrintTo(const shape_case &c, std::ostream *os) { *os << c.name; }

std::vector<shape_case> shape_cases() {
  using fbb_t = flatbuffers::FlatBufferBuilder;
  // Used as before in cases that expect false, which could not be told from an untouched flag
  // otherwise.
  const auto flag_set = [](outputs &o) { o.flag = true; };
  std::vector<shape_case> cases = {
      {"HandlePresent", handle,
       [](fbb_t &fbb) {
         return wire::CreateResponse(fbb, 0, false, 0, nullptr, nullptr, 0, 0, 0x0102030405060708);
       },
       ZENTILE_OK, [](outputs &o) { o.handle = 0x0102030405060708; }},
      {"HandleAbsent", handle, {}, ZENTILE_OK, [](outputs &o) { o.handle = 0; }},
      {"BoolTrue", boolean, [](fbb_t &fbb) { return wire::CreateResponse(fbb, 0, true); },
       ZENTILE_OK, [](outputs &o) { o.flag = true; }},
      // Any non-zero byte is true; the generated builder can only write 1.
      {"BoolByteTwo", boolean,
       [](fbb_t &fbb) {
         const auto start = fbb.StartTable();
         // Writes the byte 2 straight into the bool's slot. The last argument is the default, and
         // since 2 differs from it the builder does not drop the element.
         fbb.AddElement<std::uint8_t>(wire::Response::VT_BOOL_VALUE, 2, 0);
         return flatbuffers::Offset<wire::Response>(fbb.EndTable(start));
       },
       ZENTILE_OK, [](outputs &o) { o.flag = true; }},
      {"BoolAbsent", boolean, {}, ZENTILE_OK, [](outputs &o) { o.flag = false; }, flag_set},
      {"FloatPresent", floating,
       [](fbb_t &fbb) { return wire::CreateResponse(fbb, 0, false, 3.25f); }, ZENTILE_OK,
       [](outputs &o) { o.number = 3.25f; }},
      {"FloatAbsent", floating, {}, ZENTILE_OK, [](outputs &o) { o.number = 0.0f; }},
      {"IntPresent", integer,
       [](fbb_t &fbb) { return wire::CreateResponse(fbb, 0, false, 0, nullptr, nullptr, -5); },
       ZENTILE_OK, [](outputs &o) { o.integer = -5; }},
      {"IntAbsent", integer, {}, ZENTILE_OK, [](outputs &o) { o.integer = 0; }},
      {"UintPresent", unsigned_integer,
       [](fbb_t &fbb) {
         return wire::CreateResponse(fbb, 0, false, 0, nullptr, nullptr, 0, 0xffffffffu);
       },
       ZENTILE_OK, [](outputs &o) { o.unsigned_integer = 0xffffffffu; }},
      {"UintAbsent", unsigned_integer, {}, ZENTILE_OK, [](outputs &o) { o.unsigned_integer = 0; }},
      {"Vec2Present", vec2,
       [](fbb_t &fbb) {
         const wire::Vec2 v(1.5f, -2.0f);
         return wire::CreateResponse(fbb, 0, false, 0, &v);
       },
       ZENTILE_OK, [](outputs &o) { o.x = 1.5f, o.y = -2.0f; }},
      {"Size2Present", size2,
       [](fbb_t &fbb) {
         const wire::Size2 s(640, -480);
         return wire::CreateResponse(fbb, 0, false, 0, nullptr, &s);
       },
       ZENTILE_OK, [](outputs &o) { o.width = 640, o.height = -480; }},
      {"FloatArrayOfEight", float_array, float_array_of({1, 2, 3, 4, 5, 6, 7, 8}), ZENTILE_OK,
       [](outputs &o) {
         // Position i receives i, so the order is checked too, while uv[0] and uv[9] keep -100 and
         // -109.
         for (int i = 1; i <= 8; ++i) o.uv[i] = static_cast<float>(i);
       }},
      {"FloatArrayOfThree", float_array, float_array_of({0.5f, -0.5f, 9}), ZENTILE_OK,
       [](outputs &o) { o.uv[1] = 0.5f, o.uv[2] = -0.5f, o.uv[3] = 9; }},
      {"FloatArrayEmpty", float_array, float_array_of({}), ZENTILE_OK, {}},
      {"FloatArrayOfTwelveStopsAtEight", float_array,
       float_array_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), ZENTILE_OK,
       [](outputs &o) {
         // The expectation is the same as for eight values: a ninth would land on the guard uv[9].
         for (int i = 1; i <= 8; ++i) o.uv[i] = static_cast<float>(i);
       }},
      {"PathPresent", path, path_of("srv", true), ZENTILE_OK,
       [](outputs &o) {
         o.flag = true;
         // The bytes after the terminator are expected to be zero and not '#', so the call clears
         // the rest of the buffer. The length is 4: three characters and the zero.
         o.path = {'s', 'r', 'v', 0, 0, 0, 0, 0};
         o.path_length = 4;
       }},
      {"PathCutToBuffer", path, path_of("0123456789", false), ZENTILE_OK,
       [](outputs &o) {
         // Ten characters do not fit into 8 bytes, so seven are kept and the last byte is the
         // terminator. The length still reports 10 + 1 = 11, from which a caller can tell that the
         // text was cut.
         o.path = {'0', '1', '2', '3', '4', '5', '6', 0};
         o.path_length = 11;
       }},
      {"PathWithoutBool", path, path_of("", std::nullopt), ZENTILE_OK,
       [](outputs &o) {
         o.flag = false;
         o.path = {};
         // Even an empty text counts its terminator, so the length is 1 and not 0.
         o.path_length = 1;
       },
       flag_set},
  };
  // A struct, vector or string the shape reads has no default to fall back on.
  const std::pair<const char *, getter> without_default[] = {
      {"Vec2", vec2}, {"Size2", size2}, {"FloatArray", float_array}, {"Path", path}};
  // The reply is a valid Response without the needed field. The status must be a verification
  // failure, and with expect unset the outputs must stay untouched.
  for (const auto &[name, call] : without_default)
    cases.push_back({std::string(name) + "Missing", call, {}, ZENTILE_ERR_RESPONSE_VERIFICATION});
  // A failing engine status leaves every out-parameter alone, whatever the reply holds.
  for (const auto &[name, call] : every_shape)
    cases.push_back({std::string(name) + "EngineFailure", call,
                     every_field(ZENTILE_ERR_UNKNOWN_RESOURCE), ZENTILE_ERR_UNKNOWN_RESOURCE});
  return cases;
}

class result_shape_test : public call_test, public ::testing::WithParamInterface<shape_case> {};

TEST_P(result_shape_test, WritesOnlyOnSuccess) {
  const shape_case &c = GetParam();
  fake().exchange = answer_with(c.response);
  outputs got;
  if (c.before) c.before(got);
  // Copied after before has run, so that got and want start equal and differ only by what expect
  // adds.
  outputs want = got;
  if (c.expect) c.expect(want);

  EXPECT_EQ(c.call(ctx, got), c.status);
  // Comparing the whole struct also catches a write to an output that belongs to another getter.
  EXPECT_EQ(got, want);
  // Only the library's own failure is logged, never the engine's verdict.
  if (c.status == ZENTILE_ERR_RESPONSE_VERIFICATION)
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "Zentile API error: client error: message verification failed "
                           "(code 262147)"});
  else
    EXPECT_TRUE(log.records.empty());
}

// The case name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits or underscores. The suffixes Missing and EngineFailure keep the generated rows apart from
// the listed ones.
INSTANTIATE_TEST_SUITE_P(Shapes, result_shape_test, ::testing::ValuesIn(shape_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace zentile::testing
