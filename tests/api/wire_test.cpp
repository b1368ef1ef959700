// Every scene and diagnostic function against the request it must send: the member
// number, and each field of the call table, read both through the generated accessors
// and by hand through the table's vtable (which fields are present, and their bytes).
#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "api_support.h"

namespace zentile::api_test {
namespace {

using bytes = std::vector<std::uint8_t>;

// Floats are compared by their bits, since == calls 0.0 and -0.0 equal and a NaN unequal to
// itself. The cast to 32 bits accepts only 4-byte types, so a double field would not compile here.
template <class R>
bool same_value(const R &a, const R &b) {
  if constexpr (std::is_floating_point_v<R>)
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);  // -0.0, NaN
  else
    return a == b;
}

// One expected field of a call table of type T: its id, whether the vtable lists it, and
// the check of its value through the accessor and through the raw bytes.
template <class T>
struct field {
  // The field's number in the schema, which selects its slot in the table's vtable.
  int id;
  // Not tested by check itself: sends gathers the flags of all fields and compares them with the
  // vtable in one step.
  bool present;
  // Gets both views of the same table, so an error in the generated accessor cannot hide one in
  // the bytes, or the reverse.
  std::function<void(const T &, const raw_table &)> check;
};

// type_identity keeps value out of template deduction, so R comes from the accessor alone and a
// literal such as 3 or true converts to the field's type. The raw check then compares exactly
// sizeof(R) bytes.
template <class T, class R>
field<T> scalar(int id, R (T::*get)() const, std::type_identity_t<R> value) {
  // Everything is captured by value, because the check runs long after the list of cases was
  // built.
  return {id, true, [=](const T &table, const raw_table &raw) {
            EXPECT_TRUE(same_value((table.*get)(), value)) << "field " << id;
            EXPECT_EQ(raw.inline_bytes(id, sizeof(R)), le_bytes(value)) << "field " << id;
          }};
}

// Left out of the table because its value is the default; the reader gets the default.
template <class T, class R>
field<T> absent(int id, R (T::*get)() const) {
  // R{} is zero, false or the enumerator with value 0, so this fits only fields whose default is
  // zero. There are no raw bytes to look at; that the field really is missing follows from the
  // vtable comparison in sends.
  return {id, false, [=](const T &table, const raw_table &) {
            EXPECT_TRUE(same_value((table.*get)(), R{})) << "field " << id;
          }};
}

// Structs are stored inline in the table and are written even when all their members are zero, so
// (0, 0) is expected as present with 8 zero bytes, unlike a scalar 0.
template <class T>
field<T> vec2(int id, const wire::Vec2 *(T::*get)() const, float x, float y) {
  return {id, true, [=](const T &table, const raw_table &raw) {
            const wire::Vec2 *value = (table.*get)();
            // The fatal check protects the dereferences below. It returns from this lambda only,
            // so the checks of the other fields still run.
            ASSERT_NE(value, nullptr) << "field " << id;
            EXPECT_TRUE(same_value(value->x(), x));
            EXPECT_TRUE(same_value(value->y(), y));
            EXPECT_EQ(raw.inline_bytes(id, 8), le_bytes(x, y)) << "field " << id;
          }};
}

// The integer twin of vec2: width first, then height, 4 bytes each, with negative values passed
// through unchanged.
template <class T>
field<T> size2(int id, const wire::Size2 *(T::*get)() const, std::int32_t width,
               std::int32_t height) {
  return {id, true, [=](const T &table, const raw_table &raw) {
            const wire::Size2 *value = (table.*get)();
            ASSERT_NE(value, nullptr) << "field " << id;
            EXPECT_EQ(value->width(), width);
            EXPECT_EQ(value->height(), height);
            EXPECT_EQ(raw.inline_bytes(id, 8), le_bytes(width, height)) << "field " << id;
          }};
}

// Checks a float vector element by element through the accessor, while collecting the
// little-endian bytes that the raw vector must hold; eight floats give 32 bytes.
template <class T>
field<T> floats(int id, const flatbuffers::Vector<float> *(T::*get)() const,
                std::vector<float> values) {
  return {id, true, [=](const T &table, const raw_table &raw) {
            const auto *vector = (table.*get)();
            ASSERT_NE(vector, nullptr) << "field " << id;
            // Must be fatal, as the loop uses the sent vector's size to index values.
            ASSERT_EQ(vector->size(), values.size());
            bytes expected;
            for (flatbuffers::uoffset_t i = 0; i < vector->size(); ++i) {
              EXPECT_TRUE(same_value(vector->Get(i), values[i])) << "element " << i;
              const bytes element = le_bytes(values[i]);
              expected.insert(expected.end(), element.begin(), element.end());
            }
            EXPECT_EQ(raw.vector_bytes(id, 4), expected) << "field " << id;
          }};
}

// An empty values list still demands a vector that is present with length 0; a missing one reads
// as null and fails the check below.
template <class T>
field<T> byte_vector(int id, const flatbuffers::Vector<std::uint8_t> *(T::*get)() const,
                     bytes values) {
  return {id, true, [=](const T &table, const raw_table &raw) {
            const auto *vector = (table.*get)();
            ASSERT_NE(vector, nullptr) << "field " << id;
            EXPECT_EQ(bytes(vector->begin(), vector->end()), values);
            EXPECT_EQ(raw.vector_bytes(id, 1), values) << "field " << id;
          }};
}

// Works like byte_vector for a string, so an empty path has to be sent as an empty string and not
// be left out.
template <class T>
field<T> text(int id, const flatbuffers::String *(T::*get)() const, std::string value) {
  return {id, true, [=](const T &table, const raw_table &raw) {
            const flatbuffers::String *string = (table.*get)();
            ASSERT_NE(string, nullptr) << "field " << id;
            EXPECT_EQ(string->str(), value);
            EXPECT_EQ(raw.string_bytes(id), bytes(value.begin(), value.end())) << "field " << id;
          }};
}

using call_fn = std::function<zentile_status(zentile_context *)>;

// One API call with fixed arguments, the member number its request must carry, and the check of
// its body.
struct wire_case {
  std::string name;
  call_fn call;
  // The number of the body type in the message union. Several functions may share one: all the
  // create calls use 2 and all the destroy calls 3, told apart by their kind field.
  int member;
  std::function<void(const wire::Message &, const raw_table &)> check_body;
};

// The call must send member `member` whose body is a T holding exactly `fields`' present
// ones; every other field of T is absent from its vtable.
template <class T>
wire_case sends(std::string name, call_fn call, int member, std::vector<field<T>> fields) {
  // Keeps its own copy of the fields, since the stored case outlives the argument list it was
  // built from.
  auto check = [fields](const wire::Message &message, const raw_table &raw) {
    // body_as gives null when the union holds another type, so the fatal check turns a wrong body
    // into a message and not a null dereference below.
    const T *table = message.body_as<T>();
    ASSERT_NE(table, nullptr) << "the body is not a "
                              << wire::EnumNameMessageBody(wire::MessageBodyTraits<T>::enum_value);
    // Collects the ids that must be stored and sorts them, so a case may list its fields in any
    // order. Comparing the whole list also catches a field that was sent but is not mentioned in
    // the case.
    std::vector<int> present;
    for (const auto &f : fields)
      if (f.present) present.push_back(f.id);
    std::sort(present.begin(), present.end());
    EXPECT_EQ(raw.present_ids(), present) << "fields in the vtable";
    // The values come after the presence check, which is not fatal, so one run reports both kinds
    // of difference.
    for (const auto &f : fields) f.check(*table, raw);
  };
  return {std::move(name), std::move(call), member, check};
}

// Handles that differ in every byte, so a swapped or truncated handle shows.
constexpr zentile_view V = 0x1122334455667788u;
constexpr zentile_sprite S = 0x0123456789abcdefu;
// The top bit is set here and in T, so a handle passed through a signed 64-bit number or a double
// would not come back by luck.
constexpr zentile_material M = 0xfedcba9876543210u;
constexpr zentile_texture T = 0x8070605040302010u;

// A quiet NaN with extra bits set: code that replaces it by a standard NaN changes the bits and
// fails the comparison.
const float nan_payload = std::bit_cast<float>(0x7fc12345u);
// Exactly eight values. Inside a vector 0.0 and -0.0 are both stored as they are; the leaving out
// of defaults applies only to scalar fields of a table.
const std::vector<float> uv_values = {0.0f, -0.0f, -1.5f, 2.0f, nan_payload, 1e-30f, -3e38f, 0.25f};

// A count of 256 gives each byte value once, zero included, so data cut at a zero byte or altered
// in one bit does not match.
bytes iota_bytes(std::size_t count) {
  bytes out(count);
  std::iota(out.begin(), out.end(), std::uint8_t{0});  // wraps: every value 0 to 255
  return out;
}

// Out-parameters of the getters: the wire test only looks at the request.
struct sink {
  std::uint64_t handle;
  bool flag;
  float real, other;
  std::int32_t integer, other_integer;
  std::uint32_t count;
  float uv[8];
  char path[32];
  std::size_t path_length;
};
// A global object, because the cases hold references to it and run long after the function that
// builds them has returned. All cases share it, which does no harm as its content is not checked.
sink g_sink;

using namespace wire;
using K = ResourceKind;

std::vector<wire_case> wire_cases() {
  // The lambdas that capture o by reference refer to g_sink itself, so they stay valid after this
  // function returns.
  sink &o = g_sink;
  return {
      // ---- resources and views ----
      sends<CreateResource>("create_view",
                            [&](auto c) { return zentile_create_view(c, &o.handle); }, 2,
                            {absent(0, &CreateResource::kind)}),
      sends<DestroyResource>(
          "destroy_view", [](auto c) { return zentile_destroy_view(c, V); }, 3,
          {absent(0, &DestroyResource::kind), scalar(1, &DestroyResource::handle, V)}),
      sends<DestroyResource>(
          "destroy_view_0", [](auto c) { return zentile_destroy_view(c, 0); }, 3,
          {absent(0, &DestroyResource::kind), absent(1, &DestroyResource::handle)}),
      sends<SetViewEnabled>(
          "set_view_enabled_true", [](auto c) { return zentile_set_view_enabled(c, V, true); }, 4,
          {scalar(0, &SetViewEnabled::view, V), scalar(1, &SetViewEnabled::enabled, true)}),
      sends<SetViewEnabled>(
          "set_view_enabled_false", [](auto c) { return zentile_set_view_enabled(c, V, false); }, 4,
          {scalar(0, &SetViewEnabled::view, V), absent(1, &SetViewEnabled::enabled)}),
      sends<IsViewEnabled>("is_view_enabled",
                           [&](auto c) { return zentile_is_view_enabled(c, V, &o.flag); }, 5,
                           {scalar(0, &IsViewEnabled::view, V)}),
      sends<SetViewPositionOnDesktop>(
          "set_view_position_on_desktop",
          [](auto c) { return zentile_set_view_position_on_desktop(c, V, 1.5f, -2.25f); }, 6,
          {scalar(0, &SetViewPositionOnDesktop::view, V),
           vec2(1, &SetViewPositionOnDesktop::pos, 1.5f, -2.25f)}),
      sends<SetViewPositionOnDesktop>(
          "set_view_position_on_desktop_origin",
          [](auto c) { return zentile_set_view_position_on_desktop(c, 0, 0.0f, 0.0f); }, 6,
          {absent(0, &SetViewPositionOnDesktop::view),
           vec2(1, &SetViewPositionOnDesktop::pos, 0.0f, 0.0f)}),
      sends<GetViewPosition>(
          "get_view_position",
          [&](auto c) { return zentile_get_view_position(c, V, &o.real, &o.other); }, 7,
          {scalar(0, &GetViewPosition::view, V)}),
      sends<SetViewSize>(
          "set_view_size_negative", [](auto c) { return zentile_set_view_size(c, V, -3, 70000); },
          8, {scalar(0, &SetViewSize::view, V), size2(1, &SetViewSize::size, -3, 70000)}),
      sends<SetViewSize>("set_view_size_zero",
                         [](auto c) { return zentile_set_view_size(c, V, 0, 0); }, 8,
                         {scalar(0, &SetViewSize::view, V), size2(1, &SetViewSize::size, 0, 0)}),
      sends<GetViewSize>(
          "get_view_size",
          [&](auto c) { return zentile_get_view_size(c, V, &o.integer, &o.other_integer); }, 9,
          {scalar(0, &GetViewSize::view, V)}),

      // ---- sprites ----
      sends<CreateResource>("create_sprite",
                            [&](auto c) { return zentile_create_sprite(c, &o.handle); }, 2,
                            {scalar(0, &CreateResource::kind, K::Sprite)}),
      sends<DestroyResource>(
          "destroy_sprite", [](auto c) { return zentile_destroy_sprite(c, S); }, 3,
          {scalar(0, &DestroyResource::kind, K::Sprite), scalar(1, &DestroyResource::handle, S)}),
      sends<AddSprite>("add_sprite", [](auto c) { return zentile_add_sprite(c, V, S); }, 10,
                       {scalar(0, &AddSprite::view, V), scalar(1, &AddSprite::sprite, S)}),
      sends<AddSprite>("add_sprite_view_0", [](auto c) { return zentile_add_sprite(c, 0, S); }, 10,
                       {absent(0, &AddSprite::view), scalar(1, &AddSprite::sprite, S)}),
      sends<AddSprite>("add_sprite_both_0", [](auto c) { return zentile_add_sprite(c, 0, 0); }, 10,
                       {absent(0, &AddSprite::view), absent(1, &AddSprite::sprite)}),
      sends<RemoveSprite>("remove_sprite", [](auto c) { return zentile_remove_sprite(c, V, S); },
                          11,
                          {scalar(0, &RemoveSprite::view, V), scalar(1, &RemoveSprite::sprite, S)}),
      sends<ContainsSprite>(
          "contains_sprite", [&](auto c) { return zentile_contains_sprite(c, V, S, &o.flag); }, 12,
          {scalar(0, &ContainsSprite::view, V), scalar(1, &ContainsSprite::sprite, S)}),
      sends<GetSpriteCount>("get_sprite_count",
                            [&](auto c) { return zentile_get_sprite_count(c, V, &o.integer); }, 40,
                            {scalar(0, &GetSpriteCount::view, V)}),
      sends<SetSpriteEnabled>(
          "set_sprite_enabled_true", [](auto c) { return zentile_set_sprite_enabled(c, S, true); },
          13,
          {scalar(0, &SetSpriteEnabled::sprite, S), scalar(1, &SetSpriteEnabled::enabled, true)}),
      sends<SetSpriteEnabled>(
          "set_sprite_enabled_false",
          [](auto c) { return zentile_set_sprite_enabled(c, S, false); }, 13,
          {scalar(0, &SetSpriteEnabled::sprite, S), absent(1, &SetSpriteEnabled::enabled)}),
      sends<IsSpriteEnabled>("is_sprite_enabled",
                             [&](auto c) { return zentile_is_sprite_enabled(c, S, &o.flag); }, 14,
                             {scalar(0, &IsSpriteEnabled::sprite, S)}),
      sends<SetSpritePosition>(
          "set_sprite_position",
          [](auto c) { return zentile_set_sprite_position(c, S, -0.5f, 1e6f); }, 15,
          {scalar(0, &SetSpritePosition::sprite, S),
           vec2(1, &SetSpritePosition::pos, -0.5f, 1e6f)}),
      sends<GetSpritePosition>(
          "get_sprite_position",
          [&](auto c) { return zentile_get_sprite_position(c, S, &o.real, &o.other); }, 16,
          {scalar(0, &GetSpritePosition::sprite, S)}),
      sends<SetSpriteSize>(
          "set_sprite_size", [](auto c) { return zentile_set_sprite_size(c, S, 12, -34); }, 17,
          {scalar(0, &SetSpriteSize::sprite, S), size2(1, &SetSpriteSize::size, 12, -34)}),
      sends<GetSpriteSize>(
          "get_sprite_size",
          [&](auto c) { return zentile_get_sprite_size(c, S, &o.integer, &o.other_integer); }, 18,
          {scalar(0, &GetSpriteSize::sprite, S)}),
      sends<SetSpriteRotation>(
          "set_sprite_rotation",
          [](auto c) { return zentile_set_sprite_rotation(c, S, 0.75f, 2.0f, -3.0f); }, 19,
          {scalar(0, &SetSpriteRotation::sprite, S), scalar(1, &SetSpriteRotation::theta, 0.75f),
           vec2(2, &SetSpriteRotation::pivot, 2.0f, -3.0f)}),
      sends<SetSpriteRotation>(
          "set_sprite_rotation_theta_0",
          [](auto c) { return zentile_set_sprite_rotation(c, S, 0.0f, 0.0f, 0.0f); }, 19,
          {scalar(0, &SetSpriteRotation::sprite, S), absent(1, &SetSpriteRotation::theta),
           vec2(2, &SetSpriteRotation::pivot, 0.0f, 0.0f)}),
      sends<SetSpriteRotation>(
          "set_sprite_rotation_theta_minus_0",
          [](auto c) { return zentile_set_sprite_rotation(c, S, -0.0f, 1.0f, 1.0f); }, 19,
          {scalar(0, &SetSpriteRotation::sprite, S), absent(1, &SetSpriteRotation::theta),
           vec2(2, &SetSpriteRotation::pivot, 1.0f, 1.0f)}),
      sends<SetSpriteRotation>(
          "set_sprite_rotation_theta_nan",
          [](auto c) { return zentile_set_sprite_rotation(c, S, nan_payload, 1.0f, 1.0f); }, 19,
          {scalar(0, &SetSpriteRotation::sprite, S),
           scalar(1, &SetSpriteRotation::theta, nan_payload),
           vec2(2, &SetSpriteRotation::pivot, 1.0f, 1.0f)}),
      sends<GetSpriteTheta>("get_sprite_theta",
                            [&](auto c) { return zentile_get_sprite_theta(c, S, &o.real); }, 20,
                            {scalar(0, &GetSpriteTheta::sprite, S)}),
      sends<GetSpritePivot>(
          "get_sprite_pivot",
          [&](auto c) { return zentile_get_sprite_pivot(c, S, &o.real, &o.other); }, 21,
          {scalar(0, &GetSpritePivot::sprite, S)}),
      sends<SetSpriteMaterial>(
          "set_sprite_material", [](auto c) { return zentile_set_sprite_material(c, S, M); }, 22,
          {scalar(0, &SetSpriteMaterial::sprite, S), scalar(1, &SetSpriteMaterial::material, M)}),
      sends<GetSpriteMaterial>("get_sprite_material",
                               [&](auto c) { return zentile_get_sprite_material(c, S, &o.handle); },
                               41, {scalar(0, &GetSpriteMaterial::sprite, S)}),
      sends<RemoveSpriteMaterial>("remove_sprite_material",
                                  [](auto c) { return zentile_remove_sprite_material(c, S); }, 23,
                                  {scalar(0, &RemoveSpriteMaterial::sprite, S)}),
      sends<SetSpriteDepth>(
          "set_sprite_depth", [](auto c) { return zentile_set_sprite_depth(c, S, -2.5f); }, 24,
          {scalar(0, &SetSpriteDepth::sprite, S), scalar(1, &SetSpriteDepth::depth, -2.5f)}),
      sends<SetSpriteDepth>(
          "set_sprite_depth_0", [](auto c) { return zentile_set_sprite_depth(c, S, 0.0f); }, 24,
          {scalar(0, &SetSpriteDepth::sprite, S), absent(1, &SetSpriteDepth::depth)}),
      sends<SetSpriteDepth>(
          "set_sprite_depth_minus_0", [](auto c) { return zentile_set_sprite_depth(c, S, -0.0f); },
          24, {scalar(0, &SetSpriteDepth::sprite, S), absent(1, &SetSpriteDepth::depth)}),
      sends<SetSpriteDepth>(
          "set_sprite_depth_nan",
          [](auto c) { return zentile_set_sprite_depth(c, S, nan_payload); }, 24,
          {scalar(0, &SetSpriteDepth::sprite, S), scalar(1, &SetSpriteDepth::depth, nan_payload)}),
      sends<GetSpriteDepth>("get_sprite_depth",
                            [&](auto c) { return zentile_get_sprite_depth(c, S, &o.real); }, 25,
                            {scalar(0, &GetSpriteDepth::sprite, S)}),

      // ---- materials ----
      sends<CreateResource>("create_material",
                            [&](auto c) { return zentile_create_material(c, &o.handle); }, 2,
                            {scalar(0, &CreateResource::kind, K::Material)}),
      sends<DestroyResource>(
          "destroy_material", [](auto c) { return zentile_destroy_material(c, M); }, 3,
          {scalar(0, &DestroyResource::kind, K::Material), scalar(1, &DestroyResource::handle, M)}),
      sends<DestroyResource>(
          "destroy_material_0", [](auto c) { return zentile_destroy_material(c, 0); }, 3,
          {scalar(0, &DestroyResource::kind, K::Material), absent(1, &DestroyResource::handle)}),
      // The function takes the index before the texture; the table holds texture (id 1)
      // before index (id 2).
      sends<AddMaterialTexture>(
          "add_material_texture", [](auto c) { return zentile_add_material_texture(c, M, 3, T); },
          26,
          {scalar(0, &AddMaterialTexture::material, M), scalar(1, &AddMaterialTexture::texture, T),
           scalar(2, &AddMaterialTexture::index, 3)}),
      sends<AddMaterialTexture>(
          "add_material_texture_index_0",
          [](auto c) { return zentile_add_material_texture(c, M, 0, T); }, 26,
          {scalar(0, &AddMaterialTexture::material, M), scalar(1, &AddMaterialTexture::texture, T),
           absent(2, &AddMaterialTexture::index)}),
      sends<RemoveMaterialTexture>("remove_material_texture",
                                   [](auto c) { return zentile_remove_material_texture(c, M, -1); },
                                   27,
                                   {scalar(0, &RemoveMaterialTexture::material, M),
                                    scalar(1, &RemoveMaterialTexture::index, -1)}),
      sends<GetMaterialTexture>(
          "get_material_texture",
          [&](auto c) { return zentile_get_material_texture(c, M, 5, &o.handle); }, 42,
          {scalar(0, &GetMaterialTexture::material, M), scalar(1, &GetMaterialTexture::index, 5)}),
      sends<SetMaterialUv>(
          "set_material_uv",
          [](auto c) { return zentile_set_material_uv(c, M, 2, uv_values.data()); }, 29,
          {scalar(0, &SetMaterialUv::material, M), scalar(1, &SetMaterialUv::index, 2),
           floats(2, &SetMaterialUv::uv, uv_values)}),
      // Exactly 8 floats are read: the array ends where the accessible memory ends.
      sends<SetMaterialUv>(
          "set_material_uv_reads_32_bytes",
          [](auto c) {
            // Eight floats of 4 bytes make the 32-byte span; the guard helper takes bytes, hence
            // the cast here and the one back to float below.
            const auto *uv = guarded().at_end(
                std::span(reinterpret_cast<const std::uint8_t *>(uv_values.data()), 32));
            // Index 0 is the default, so this request has the same array as the case above but no
            // index field.
            return zentile_set_material_uv(c, M, 0, reinterpret_cast<const float *>(uv));
          },
          29,
          {scalar(0, &SetMaterialUv::material, M), absent(1, &SetMaterialUv::index),
           floats(2, &SetMaterialUv::uv, uv_values)}),
      sends<GetMaterialUv>(
          "get_material_uv", [&](auto c) { return zentile_get_material_uv(c, M, 7, o.uv); }, 30,
          {scalar(0, &GetMaterialUv::material, M), scalar(1, &GetMaterialUv::index, 7)}),
      sends<SetMaterialWrappingMode>(
          "set_material_wrapping_mode",
          [](auto c) { return zentile_set_material_wrapping_mode(c, M, 1, -7); }, 31,
          {scalar(0, &SetMaterialWrappingMode::material, M),
           scalar(1, &SetMaterialWrappingMode::index, 1),
           scalar(2, &SetMaterialWrappingMode::wrapping_mode, -7)}),
      sends<SetMaterialWrappingMode>(
          "set_material_wrapping_mode_0",
          [](auto c) { return zentile_set_material_wrapping_mode(c, M, 1, 0); }, 31,
          {scalar(0, &SetMaterialWrappingMode::material, M),
           scalar(1, &SetMaterialWrappingMode::index, 1),
           absent(2, &SetMaterialWrappingMode::wrapping_mode)}),
      sends<GetMaterialWrappingMode>(
          "get_material_wrapping_mode",
          [&](auto c) { return zentile_get_material_wrapping_mode(c, M, 4, &o.integer); }, 32,
          {scalar(0, &GetMaterialWrappingMode::material, M),
           scalar(1, &GetMaterialWrappingMode::index, 4)}),

      // ---- textures ----
      sends<CreateResource>("create_texture",
                            [&](auto c) { return zentile_create_texture(c, &o.handle); }, 2,
                            {scalar(0, &CreateResource::kind, K::Texture)}),
      sends<DestroyResource>(
          "destroy_texture", [](auto c) { return zentile_destroy_texture(c, T); }, 3,
          {scalar(0, &DestroyResource::kind, K::Texture), scalar(1, &DestroyResource::handle, T)}),
      // 3 x 2 samples end where the accessible memory ends: a seventh byte would fault.
      sends<SetTextureData>("set_texture_data_3x2",
                            [](auto c) {
                              // 3 x 2 = 6 samples of one byte each, all different, with a zero
                              // among them so that a copy ending at zero would show.
                              const bytes samples = {9, 0, 255, 128, 1, 7};
                              return zentile_set_texture_data(c, T, guarded().at_end(samples), 3,
                                                              2);
                            },
                            33,
                            {scalar(0, &SetTextureData::texture, T),
                             byte_vector(1, &SetTextureData::data, {9, 0, 255, 128, 1, 7}),
                             size2(2, &SetTextureData::size, 3, 2)}),
      sends<SetTextureData>("set_texture_data_every_byte_value",
                            [](auto c) {
                              // 16 x 16 = 256 samples, one for each byte value; the source again
                              // ends with the last sample.
                              return zentile_set_texture_data(
                                  c, T, guarded().at_end(iota_bytes(256)), 16, 16);
                            },
                            33,
                            {scalar(0, &SetTextureData::texture, T),
                             byte_vector(1, &SetTextureData::data, iota_bytes(256)),
                             size2(2, &SetTextureData::size, 16, 16)}),
      sends<SetTextureData>(
          "set_texture_data_null",
          [](auto c) { return zentile_set_texture_data(c, T, nullptr, 4, 2); }, 33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, 4, 2)}),
      sends<SetTextureData>(
          "set_texture_data_negative_count",
          [](auto c) { return zentile_set_texture_data(c, T, guarded().no_access(), -3, 2); }, 33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, -3, 2)}),
      // A negative side reads no byte, even when the product is positive: 16 samples that
      // end where the accessible memory ends, then pointers that fault at once.
      sends<SetTextureData>(
          "set_texture_data_both_sides_negative",
          [](auto c) {
            // The product is positive, 4096 x 4096 = 16777216, but only 16 bytes can be read. A
            // count taken from the product alone would run into the inaccessible memory; the sign
            // of each side has to be looked at first.
            return zentile_set_texture_data(c, T, guarded().at_end(iota_bytes(16)), -4096, -4096);
          },
          33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, -4096, -4096)}),
      sends<SetTextureData>(
          "set_texture_data_minus_one_squared",
          [](auto c) { return zentile_set_texture_data(c, T, guarded().no_access(), -1, -1); }, 33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, -1, -1)}),
      sends<SetTextureData>(
          "set_texture_data_2_gib_from_negatives",
          [](auto c) {
            // 65536 x 32768 = 2147483648, one more than the largest int32. The sides are still
            // sent as given, beside an empty data vector.
            return zentile_set_texture_data(c, T, guarded().no_access(), -65536, -32768);
          },
          33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, -65536, -32768)}),
      sends<SetTextureData>(
          "set_texture_data_int32_min_squared",
          [](auto c) {
            // The square is 2 to the power of 62, which is positive and fits into 64 bits, so even
            // a wide product does not reveal the negative sides.
            return zentile_set_texture_data(c, T, guarded().no_access(), INT32_MIN, INT32_MIN);
          },
          33,
          {scalar(0, &SetTextureData::texture, T), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, INT32_MIN, INT32_MIN)}),
      sends<SetTextureData>(
          "set_texture_data_zero_width",
          [](auto c) { return zentile_set_texture_data(c, 0, guarded().no_access(), 0, 5); }, 33,
          {absent(0, &SetTextureData::texture), byte_vector(1, &SetTextureData::data, {}),
           size2(2, &SetTextureData::size, 0, 5)}),
      sends<GetTextureSize>(
          "get_texture_size",
          [&](auto c) { return zentile_get_texture_size(c, T, &o.integer, &o.other_integer); }, 34,
          {scalar(0, &GetTextureSize::texture, T)}),
      sends<SetTextureDataPartial>("set_texture_data_partial",
                                   [](auto c) {
                                     // Three bytes, matching the length of 3 passed below; a
                                     // fourth would lie beyond the accessible memory.
                                     const bytes part = {0, 255, 42};
                                     // Length comes before offset in the call, as in the table; 3
                                     // and 10 differ, so swapping them would show.
                                     return zentile_set_texture_data_partial(
                                         c, T, guarded().at_end(part), 3, 10);
                                   },
                                   35,
                                   {scalar(0, &SetTextureDataPartial::texture, T),
                                    byte_vector(1, &SetTextureDataPartial::data, {0, 255, 42}),
                                    scalar(2, &SetTextureDataPartial::length, 3u),
                                    scalar(3, &SetTextureDataPartial::offset, 10u)}),
      sends<SetTextureDataPartial>("set_texture_data_partial_every_byte_value",
                                   [](auto c) {
                                     // The offset is the largest uint32. Offset plus length, 256,
                                     // would wrap to 255 in 32 bits, yet the request must carry
                                     // both numbers unchanged: the range is not checked on this
                                     // side.
                                     return zentile_set_texture_data_partial(
                                         c, T, guarded().at_end(iota_bytes(256)), 256, 0xffffffffu);
                                   },
                                   35,
                                   {scalar(0, &SetTextureDataPartial::texture, T),
                                    byte_vector(1, &SetTextureDataPartial::data, iota_bytes(256)),
                                    scalar(2, &SetTextureDataPartial::length, 256u),
                                    scalar(3, &SetTextureDataPartial::offset, 0xffffffffu)}),
      // Length 0 reads nothing: the pointer faults if dereferenced.
      sends<SetTextureDataPartial>("set_texture_data_partial_empty",
                                   [](auto c) {
                                     // Length and offset are both 0 here, so neither is stored,
                                     // while the data vector must still be present and empty.
                                     return zentile_set_texture_data_partial(
                                         c, T, guarded().no_access(), 0, 0);
                                   },
                                   35,
                                   {scalar(0, &SetTextureDataPartial::texture, T),
                                    byte_vector(1, &SetTextureDataPartial::data, {}),
                                    absent(2, &SetTextureDataPartial::length),
                                    absent(3, &SetTextureDataPartial::offset)}),
      sends<SetTextureDataPartial>(
          "set_texture_data_partial_null_empty",
          [](auto c) { return zentile_set_texture_data_partial(c, T, nullptr, 0, 5); }, 35,
          {scalar(0, &SetTextureDataPartial::texture, T),
           byte_vector(1, &SetTextureDataPartial::data, {}),
           absent(2, &SetTextureDataPartial::length),
           scalar(3, &SetTextureDataPartial::offset, 5u)}),
      sends<GetTextureDataSize>(
          "get_texture_data_size",
          [&](auto c) { return zentile_get_texture_data_size(c, T, &o.count); }, 36,
          {scalar(0, &GetTextureDataSize::texture, T)}),

      // ---- diagnostics ----
      sends<DiagSetServerEnabled>(
          "diag_set_server_enabled_false",
          [](auto c) { return zentile_diag_set_server_enabled(c, false, "p"); }, 37,
          {absent(0, &DiagSetServerEnabled::enabled), text(1, &DiagSetServerEnabled::path, "p")}),
      sends<DiagSetServerEnabled>(
          "diag_set_server_enabled_true",
          [](auto c) { return zentile_diag_set_server_enabled(c, true, "C:\\diag\\a b"); }, 37,
          {scalar(0, &DiagSetServerEnabled::enabled, true),
           text(1, &DiagSetServerEnabled::path, "C:\\diag\\a b")}),
      sends<DiagSetServerEnabled>(
          "diag_set_server_enabled_empty_path",
          [](auto c) { return zentile_diag_set_server_enabled(c, true, ""); }, 37,
          {scalar(0, &DiagSetServerEnabled::enabled, true),
           text(1, &DiagSetServerEnabled::path, "")}),
      // The path is required: a null one goes out empty.
      sends<DiagSetServerEnabled>(
          "diag_set_server_enabled_null_path",
          [](auto c) { return zentile_diag_set_server_enabled(c, false, nullptr); }, 37,
          {absent(0, &DiagSetServerEnabled::enabled), text(1, &DiagSetServerEnabled::path, "")}),
      sends<DiagGetServerPath>("diag_get_server_path",
                               [&](auto c) {
                                 // The request has no arguments, so the expected field list is
                                 // empty and the vtable may list nothing. The buffer of 32 bytes
                                 // only receives the answer's path.
                                 return zentile_diag_get_server_path(c, &o.flag, o.path,
                                                                     sizeof o.path, &o.path_length);
                               },
                               38, {}),
  };
}

// Lets GoogleTest print the case name in place of the raw bytes of its std::function members.
void PrintTo(const wire_case &c, std::ostream *os) { *os << c.name; }

// Gives each case the context, the fake transport and the captured log of api_test.
class wire_test : public api_test, public ::testing::WithParamInterface<wire_case> {};

// Runs one call against the fake, then checks the recorded request from the outside in: the frame,
// the message fields and at last the body. The first two checks are fatal because the rest needs a
// recorded request to read.
TEST_P(wire_test, SendsItsCallTable) {
  // The answer carries every result field, so one answer suits setters and getters alike; a getter
  // of a struct, vector or string would refuse one without its field.
  testing::fake().exchange = testing::answer_with([](auto &fbb) { return full_response(fbb); });
  ASSERT_EQ(GetParam().call(ctx), ZENTILE_OK);
  // One API call means one exchange, with no extra request before or after it.
  ASSERT_EQ(testing::fake().requests.size(), 1u);
  const auto &request = testing::fake().requests[0];

  // The verifier walks the offsets and lengths within the buffer's bounds and also fails on a
  // missing required field, so it has to pass before the accessors below are meaningful.
  flatbuffers::Verifier verifier(request.data(), request.size());
  EXPECT_TRUE(wire::VerifySizePrefixedMessageBuffer(verifier)) << "the engine would refuse it";

  // Decodes the same bytes by hand, without the generated accessors, so the expectations do not
  // rest on the code that wrote them.
  const raw_request raw = read_request(request);
  EXPECT_EQ(raw.body_type, GetParam().member);
  // The first request of a context carries 1; the counter still stands at 0 when nothing was sent,
  // as the next test shows.
  EXPECT_EQ(raw.sequence, 1u);
  // Compares the whole list of field ids, so an optional field added to the message envelope for
  // every call would fail here for every case.
  EXPECT_EQ(raw.message.present_ids(), (std::vector<int>{0, 1, 2})) << "no extra_data";
  // Passes the generated view of the message and the raw body table side by side, as the field
  // checks need both.
  GetParam().check_body(*testing::request_message(request), raw.body);
  EXPECT_TRUE(log_lines.empty());
}

// Repeats every case with a null context. The error must come before any work: no request is
// recorded and no sequence number is used up.
TEST_P(wire_test, NullContextSendsNothing) {
  // A good answer is prepared all the same, so a call that went through by mistake would succeed
  // and fail the status check below instead of ending in a transport error.
  testing::fake().exchange = testing::answer_with([](auto &fbb) { return full_response(fbb); });
  EXPECT_EQ(GetParam().call(nullptr), ZENTILE_ERR_NOT_INITIALIZED);
  EXPECT_TRUE(testing::fake().requests.empty());
  EXPECT_EQ(sequence_counter(), 0u);
}

// The list is built once more for the coverage test below, so building it must not send anything;
// the calls stay inside their lambdas.
INSTANTIATE_TEST_SUITE_P(every_function, wire_test, ::testing::ValuesIn(wire_cases()),
                         [](const auto &info) { return info.param.name; });

// Every member that the library sends appears in the table above.
TEST(wire_cases, CoverEverySentMember) {
  // A set, because many cases share a member number, such as the true and false variants of one
  // setter.
  std::set<int> covered;
  for (const auto &c : wire_cases()) covered.insert(c.member);
  std::set<int> sent;
  // Members 2 to 42 without 28 and 39, which makes 39 numbers. The upper bound is fixed, so a new
  // member above 42 needs both a case in the table and a change here.
  for (int member = 2; member <= 42; ++member)
    if (member != 28 && member != 39) sent.insert(member);
  // Equality works both ways: a listed member without a case fails, and so does a case whose
  // number is not in the list.
  EXPECT_EQ(covered, sent);
}

}  // namespace
}  // namespace zentile::api_test
