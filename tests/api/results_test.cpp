// What every getter writes: its own result field on success, the default of an absent
// scalar, a refusal for an absent struct, vector or string, and nothing at all on a
// failing engine status or a failed exchange. Then the UV array's element count and
// the diagnostic path buffer.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api_support.h"

namespace zentile::api_test {
namespace {

// The value is repeated over every byte of an object, so it works for fields of any width; the
// path tests below fill their plain char buffers with it too.
constexpr std::uint8_t untouched = 0xa5;

// Every out-parameter a getter may write, pre-filled with a pattern that no result
// produces, so that a write shows and a stray write shows where it landed.
struct outs {
  // Getters with the same kind of result share a field: create_view, create_sprite and
  // get_material_texture all write handle. Only whole-object comparison tells which fields a call
  // touched, so a new result kind needs its own field here.
  std::uint64_t handle;
  bool flag;
  float real;
  std::int32_t integer;
  std::uint32_t count;
  float x, y;
  std::int32_t width, height;
  float uv[8];
  float past_uv[2];  // beyond the caller's 8 floats
  char path[16];
  std::size_t path_length;

  // Filling through this covers padding bytes as well as fields, so two fresh objects are equal
  // byte for byte. The flag then holds a byte that is no valid bool, which is why the tests
  // compare bytes and do not read an unwritten flag.
  outs() { std::memset(this, untouched, sizeof *this); }
};
// The memset in the constructor and the byte-wise read in hex are only defined for such a type; a
// std::string member, for example, would be overwritten by the fill.
static_assert(std::is_trivially_copyable_v<outs>);

// Dumps the object in memory order, two digits per byte and a space after each group of eight. An
// untouched handle reads "a5a5a5a5a5a5a5a5 ", and one set to 0 reads sixteen zeros, so the
// position of a difference points to the field.
std::string hex(const outs &o) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&o);
  for (std::size_t i = 0; i < sizeof o; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
    if (i % 8 == 7) text += ' ';
  }
  return text;
}

// Compares the dumps instead of the fields, so a failure prints both objects in full, and writes
// to past_uv or to a neighbouring field count as differences.
void expect_outs(const outs &actual, const outs &expected) {
  EXPECT_EQ(hex(actual), hex(expected));
}

using write_fn = std::function<void(outs &)>;

// One row drives four tests: full answer, answer without the field, engine error and failed
// exchange. The write functions are applied to a fresh outs to build the expected bytes, which are
// then compared with what the real call left behind.
struct getter_case {
  std::string name;
  // Points the getter's out-parameters at fields of the outs it is given and hands back the
  // getter's status unchanged.
  std::function<zentile_status(zentile_context *, outs &)> call;
  // Must set every byte the getter writes on success and no other; anything left out here shows up
  // as a stray write.
  write_fn from_full;  // what the full answer writes
  // What an answer without the field writes; none: it is refused as unverifiable.
  std::optional<write_fn> from_empty;
};

// Any handle would do here: the scripted answers are built from a status alone and do not look at
// the request.
constexpr zentile_sprite S = 42;

// The scalar rows pair a full value with a zero, because an absent FlatBuffers scalar reads as its
// default and cannot be told from one that was sent. An absent struct, vector or string reads as a
// null pointer instead, so those rows carry nullopt and expect a refusal.
std::vector<getter_case> getter_cases() {
  const write_fn handle = [](outs &o) { o.handle = full::handle; };
  const write_fn handle_0 = [](outs &o) { o.handle = 0; };
  const write_fn flag = [](outs &o) { o.flag = full::flag; };
  const write_fn flag_false = [](outs &o) { o.flag = false; };
  const write_fn real = [](outs &o) { o.real = full::real; };
  const write_fn real_0 = [](outs &o) { o.real = 0.0f; };
  const write_fn integer = [](outs &o) { o.integer = full::integer; };
  const write_fn integer_0 = [](outs &o) { o.integer = 0; };
  const write_fn vec2 = [](outs &o) { o.x = full::vec2_x, o.y = full::vec2_y; };
  // Width and height come from one wire struct, so they are written together or not at all; the
  // two-float results above work the same way.
  const write_fn size2 = [](outs &o) {
    o.width = full::size2_width, o.height = full::size2_height;
  };
  return {
      {"create_view", [](auto c, outs &o) { return zentile_create_view(c, &o.handle); }, handle,
       handle_0},
      {"is_view_enabled", [](auto c, outs &o) { return zentile_is_view_enabled(c, 1, &o.flag); },
       flag, flag_false},
      {"get_view_position",
       [](auto c, outs &o) { return zentile_get_view_position(c, 1, &o.x, &o.y); }, vec2,
       std::nullopt},
      {"get_view_size",
       [](auto c, outs &o) { return zentile_get_view_size(c, 1, &o.width, &o.height); }, size2,
       std::nullopt},
      {"create_sprite", [](auto c, outs &o) { return zentile_create_sprite(c, &o.handle); }, handle,
       handle_0},
      {"contains_sprite", [](auto c, outs &o) { return zentile_contains_sprite(c, 1, S, &o.flag); },
       flag, flag_false},
      {"get_sprite_count",
       [](auto c, outs &o) { return zentile_get_sprite_count(c, 1, &o.integer); }, integer,
       integer_0},
      {"is_sprite_enabled",
       [](auto c, outs &o) { return zentile_is_sprite_enabled(c, S, &o.flag); }, flag, flag_false},
      {"get_sprite_position",
       [](auto c, outs &o) { return zentile_get_sprite_position(c, S, &o.x, &o.y); }, vec2,
       std::nullopt},
      {"get_sprite_size",
       [](auto c, outs &o) { return zentile_get_sprite_size(c, S, &o.width, &o.height); }, size2,
       std::nullopt},
      {"get_sprite_theta", [](auto c, outs &o) { return zentile_get_sprite_theta(c, S, &o.real); },
       real, real_0},
      {"get_sprite_pivot",
       [](auto c, outs &o) { return zentile_get_sprite_pivot(c, S, &o.x, &o.y); }, vec2,
       std::nullopt},
      {"get_sprite_material",
       [](auto c, outs &o) { return zentile_get_sprite_material(c, S, &o.handle); }, handle,
       handle_0},
      {"get_sprite_depth", [](auto c, outs &o) { return zentile_get_sprite_depth(c, S, &o.real); },
       real, real_0},
      {"create_material", [](auto c, outs &o) { return zentile_create_material(c, &o.handle); },
       handle, handle_0},
      {"get_material_texture",
       [](auto c, outs &o) { return zentile_get_material_texture(c, 1, 2, &o.handle); }, handle,
       handle_0},
      {"get_material_uv", [](auto c, outs &o) { return zentile_get_material_uv(c, 1, 2, o.uv); },
       [](outs &o) { std::memcpy(o.uv, full::uv, sizeof o.uv); }, std::nullopt},
      {"get_material_wrapping_mode",
       [](auto c, outs &o) { return zentile_get_material_wrapping_mode(c, 1, 2, &o.integer); },
       integer, integer_0},
      {"create_texture", [](auto c, outs &o) { return zentile_create_texture(c, &o.handle); },
       handle, handle_0},
      {"get_texture_size",
       [](auto c, outs &o) { return zentile_get_texture_size(c, 1, &o.width, &o.height); }, size2,
       std::nullopt},
      {"get_texture_data_size",
       [](auto c, outs &o) { return zentile_get_texture_data_size(c, 1, &o.count); },
       [](outs &o) { o.count = full::count; }, [](outs &o) { o.count = 0; }},
      {"diag_get_server_path",
       [](auto c, outs &o) {
         // The size passed is that of the whole 16-byte field, so a write beyond it would land in
         // path_length or the padding and show in the dump.
         return zentile_diag_get_server_path(c, &o.flag, o.path, sizeof o.path, &o.path_length);
       },
       [](outs &o) {
         o.flag = full::flag;
         // The getter zeroes the rest of the buffer after the path, so the expected field has to
         // be cleared first; with strcpy alone the tail would still hold the fill pattern. The
         // strcpy also requires full::path to have at most 15 characters.
         std::memset(o.path, 0, sizeof o.path);
         std::strcpy(o.path, full::path);
         // The reported length includes the terminating zero: a path of 10 characters gives 11.
         o.path_length = std::strlen(full::path) + 1;
       },
       std::nullopt},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the name; without it the parameter
// would be shown as a dump of raw bytes.
void PrintTo(const getter_case &c, std::ostream *os) { *os << c.name; }

class getter_test : public api_test, public ::testing::WithParamInterface<getter_case> {
 protected:
  // Answers every call with `status` and, unless `empty`, every result field.
  void answer(std::int32_t status, bool empty = false) {
    // Captures by value, because the fake keeps the function and runs it during the later getter
    // call, when this function's parameters are gone.
    testing::fake().exchange = testing::answer_with([=](flatbuffers::FlatBufferBuilder &fbb) {
      // The short form stores nothing but the status, leaving every result field absent. The full
      // form stores the fields even beside an error status, which is what lets a test show that
      // they are ignored.
      return empty ? wire::CreateResponse(fbb, status) : full_response(fbb, status);
    });
  }
};

TEST_P(getter_test, WritesItsResultField) {
  answer(ZENTILE_OK);
  outs actual, expected;
  // Both objects start from the same pattern, so after this step they differ only in what the call
  // still has to write.
  GetParam().from_full(expected);
  EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_OK);
  expect_outs(actual, expected);
  EXPECT_TRUE(log_lines.empty());
}

TEST_P(getter_test, AnswerWithoutItsField) {
  // The status is a success, so the outcome depends only on how the getter treats the missing
  // field.
  answer(ZENTILE_OK, /*empty=*/true);
  outs actual, expected;
  // A row with a writer expects success and the default value. A row without one expects the
  // verification error, one log line and, since expected stays untouched, no write at all.
  if (GetParam().from_empty) {
    (*GetParam().from_empty)(expected);
    EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_OK);
    EXPECT_TRUE(log_lines.empty());
  } else {
    EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_ERR_RESPONSE_VERIFICATION);
    // Fatal, because the next check indexes the first line and would read past an empty list.
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0],
              "Zentile API error: client error: message verification failed (code 262147)");
  }
  expect_outs(actual, expected);
}

TEST_P(getter_test, EngineStatusWritesNothing) {
  // The answer still carries every result field, so a getter that copied its value before looking
  // at the status would be caught by the comparison below.
  answer(ZENTILE_ERR_UNKNOWN_RESOURCE);
  outs actual;
  EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_ERR_UNKNOWN_RESOURCE);
  expect_outs(actual, outs{});
  // A status reported by the engine is passed on to the caller without a log line, unlike the
  // client-side refusal and the failed exchange in the neighbouring tests.
  EXPECT_TRUE(log_lines.empty());
}

TEST_P(getter_test, FailedExchangeWritesNothing) {
  // No engine answers: the transport fails with the RPC server unavailable (1722).
  outs actual;
  EXPECT_EQ(GetParam().call(ctx, actual), ZENTILE_ERR_NO_ENDPOINT);
  expect_outs(actual, outs{});
  // One failed call logs exactly once, so a getter must not add a second line to the one for the
  // failed exchange.
  EXPECT_EQ(log_lines.size(), 1u);
}

// The row name becomes part of the test name, so names must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(every_getter, getter_test, ::testing::ValuesIn(getter_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- the UV array: at most the caller's 8 floats ----

struct uv_case {
  std::string name;
  std::vector<float> answer;
  // How many leading floats the call must store: the smaller of the answer's length and 8.
  std::size_t written;
};

void PrintTo(const uv_case &c, std::ostream *os) { *os << c.name; }

class uv_count_test : public api_test, public ::testing::WithParamInterface<uv_case> {};

TEST_P(uv_count_test, WritesAtMostEightFloats) {
  const std::vector<float> answer = GetParam().answer;
  // Capturing by reference works because the only call that runs this function is made inside this
  // test body, while answer is alive.
  testing::fake().exchange = testing::answer_with([&](flatbuffers::FlatBufferBuilder &fbb) {
    // The vector has to be finished before the response table is started; FlatBuffers does not
    // allow building one inside the other.
    const auto values = fbb.CreateVector(answer);
    // The arguments are positional, so the defaults in front serve only to reach the vector's
    // place; default scalars and null structs are not stored.
    return wire::CreateResponse(fbb, 0, false, 0.0f, nullptr, nullptr, 0, 0, 0, values);
  });
  outs actual, expected;
  // Only the written floats are set, the rest keep the fill. With "ten", values 9 and 10 would
  // land in past_uv if they were copied; with "three", uv[3] to uv[7] must stay untouched instead
  // of being zeroed.
  std::copy_n(answer.begin(), GetParam().written,
              expected.uv);  // an empty answer has a null data()
  // A count other than 8 is no error: short, long and empty arrays all return success.
  EXPECT_EQ(zentile_get_material_uv(ctx, 1, 0, actual.uv), ZENTILE_OK);
  expect_outs(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(float_array_value, uv_count_test,
                         ::testing::Values(uv_case{"eight", {1, 2, 3, 4, 5, 6, 7, 8}, 8},
                                           uv_case{"ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8},
                                           uv_case{"three", {-1, -2, -3}, 3},
                                           uv_case{"empty", {}, 0}),
                         [](const auto &info) { return info.param.name; });

// ---- the diagnostic path buffer ----

struct path_case {
  std::string name;
  std::string stored;  // the engine's path_value, zero bytes included
  std::size_t path_size;
  std::string buffer;  // the first path_size bytes afterwards
  // Always the stored size plus one for the terminator, however much was cut, so a caller can
  // learn the size to retry with.
  std::size_t path_length;
  bool enabled = true;  // the engine's bool_value
};

void PrintTo(const path_case &c, std::ostream *os) { *os << c.name; }

class path_buffer_test : public api_test, public ::testing::WithParamInterface<path_case> {};

TEST_P(path_buffer_test, CutsToTheBufferAndCountsTheWholePath) {
  const std::string stored = GetParam().stored;
  testing::fake().exchange = testing::answer_with([&](flatbuffers::FlatBufferBuilder &fbb) {
    // The explicit size keeps zero bytes inside the path, which a plain C string would end at. As
    // with any FlatBuffers string, it must be created before the table builder below is opened.
    const auto path = fbb.CreateString(stored.data(), stored.size());
    wire::ResponseBuilder response(fbb);
    response.add_bool_value(GetParam().enabled);
    response.add_path_value(path);
    return response.Finish();
  });
  // The largest path_size used is 64, so at least 16 pattern bytes remain behind the part the call
  // may write.
  std::string buffer(80, static_cast<char>(untouched));
  // Starts as the opposite of the expected value, so a call that leaves it alone fails the check.
  bool enabled = !GetParam().enabled;
  std::size_t path_length = 0;
  ASSERT_EQ(zentile_diag_get_server_path(ctx, &enabled, buffer.data(), GetParam().path_size,
                                         &path_length),
            ZENTILE_OK);
  EXPECT_EQ(enabled, GetParam().enabled);
  // Covers the whole permitted range, including the zeros that must follow a path shorter than the
  // buffer.
  EXPECT_EQ(buffer.substr(0, GetParam().path_size), GetParam().buffer);
  EXPECT_EQ(buffer.substr(GetParam().path_size),
            std::string(buffer.size() - GetParam().path_size, static_cast<char>(untouched)))
      << "written past path_size";
  EXPECT_EQ(path_length, GetParam().path_length);
}

const std::string ten = "C:\\diag\\ab";  // 10 bytes
// With path_size 10, the ten-byte path loses its last byte: 9 characters and a zero are stored,
// while the length is still 11. In "zero_inside" the copied text ends at the stored zero, giving
// "ab" and six zeros, yet the length counts all 5 stored bytes plus one, 6.
INSTANTIATE_TEST_SUITE_P(
    path_value, path_buffer_test,
    ::testing::Values(path_case{"fits_with_room", ten, 64, ten + std::string(54, '\0'), 11},
                      path_case{"fits_exactly", ten, 11, ten + '\0', 11},
                      path_case{"one_byte_short", ten, 10, ten.substr(0, 9) + '\0', 11},
                      path_case{"cut_to_three", ten, 4, ten.substr(0, 3) + '\0', 11},
                      path_case{"size_one", ten, 1, std::string(1, '\0'), 11},
                      path_case{"size_zero", ten, 0, "", 11},
                      path_case{"empty_path_disabled", "", 8, std::string(8, '\0'), 1, false},
                      path_case{"zero_inside", std::string("ab\0cd", 5), 8,
                                "ab" + std::string(6, '\0'), 6}),
    [](const auto &info) { return info.param.name; });

// Size 0 writes no byte of the buffer, which may then be null.
TEST_F(api_test, PathSizeZeroAcceptsNullBuffer) {
  testing::fake().exchange = testing::answer_with([](auto &fbb) { return full_response(fbb); });
  // Starts false so that the true expected below can only come from the answer.
  bool enabled = false;
  std::size_t path_length = 0;
  EXPECT_EQ(zentile_diag_get_server_path(ctx, &enabled, nullptr, 0, &path_length), ZENTILE_OK);
  EXPECT_TRUE(enabled);
  // Flag and length are still delivered when there is no buffer, so such a call can be used to ask
  // for the size first.
  EXPECT_EQ(path_length, std::strlen(full::path) + 1);
}

}  // namespace
}  // namespace zentile::api_test
