/*
 * Holds a table of ready-made zentile API calls and hands it out through api_calls(). An entry
 * pairs a name with a lambda that makes the call with fixed arguments, a function that gives the
 * number of bytes its out-parameters take, and the layout of those bytes. The lambda takes its
 * handles from fixture_handles and points its out-parameters into out_arena, so the offsets it
 * passes to at() and the entry's byte count have to agree. Only the diagnostic path call depends
 * on the last argument, which sets its buffer size.
 */
#include "api_calls.h"

#include <array>

namespace zentile::fuzz {

namespace {

// The byte count of a call whose outputs have a constant size. The argument is ignored but has to
// be there, so that these functions share a signature with the path call's, which computes its
// count from it.
template <std::size_t N>
std::size_t fixed(std::uint8_t) {
  return N;
}

constexpr std::size_t handle_bytes = sizeof(std::uint64_t);
// Four corners that reach from 0 to 2 on both axes, unlike the plain 0 to 1 square.
constexpr float uv[8] = {0.0f, 0.0f, 2.0f, 0.0f, 2.0f, 2.0f, 0.0f, 2.0f};
// Sixteen samples fill the 4 x 4 texture of set_texture_data; all differ and none is 0, so a
// shifted or missing byte can be told apart.
constexpr std::uint8_t samples[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using F = const fixture_handles &;
using O = out_arena &;
using A = std::uint8_t;
using C = zentile_context *;
constexpr auto plain = api_call::layout::plain;
// For the calls whose single output is a bool; they count one byte.
constexpr auto bool_first = api_call::layout::bool_first;

// Fits views, sprites and textures alike because their handles are all 64-bit integers of this
// type; a getter with another signature does not compile as a template argument.
template <class T>
using get_pair = zentile_status (*)(zentile_context *, std::uint64_t, T *, T *);

// The getter of a pair (a position, a size, a pivot) of the first resource in `resources`.
template <class T, get_pair<T> get, auto resources>
constexpr api_call pair_getter(const char *name) {
  // The getter and the handle array are template arguments, so the lambda can use them without
  // capturing anything. The second value follows directly after the first: for float or
  // std::int32_t at offset 4, 8 bytes in all.
  return {
      name,
      [](C c, F f, O o, A) { return get(c, (f.*resources)[0], o.at<T>(0), o.at<T>(sizeof(T))); },
      fixed<2 * sizeof(T)>, plain};
}

// Out-parameters sit at the front of the room: a handle, bool, float, int or uint at 0,
// pairs at 0 and 4, the UV array at 0 to 32; the path call's bool at 0, its length at 8
// and its buffer at path_offset.
const std::array calls = {
    // Views.
    api_call{"create_view", [](C c, F, O o, A) { return zentile_create_view(c, o.at<zentile_view>(0)); },
             fixed<handle_bytes>, plain},
    api_call{"destroy_view", [](C c, F f, O, A) { return zentile_destroy_view(c, f.view[1]); },
             fixed<0>, plain},
    api_call{"set_view_enabled",
             [](C c, F f, O, A) { return zentile_set_view_enabled(c, f.view[0], false); }, fixed<0>,
             plain},
    api_call{"is_view_enabled",
             [](C c, F f, O o, A) { return zentile_is_view_enabled(c, f.view[0], o.at<bool>(0)); },
             fixed<1>, bool_first},
    api_call{"set_view_position_on_desktop",
             [](C c, F f, O, A) {
               // Both values are exact in binary floating point, and one is negative.
               return zentile_set_view_position_on_desktop(c, f.view[0], 10.5f, -20.0f);
             },
             fixed<0>, plain},
    pair_getter<float, zentile_get_view_position, &fixture_handles::view>("get_view_position"),
    api_call{"set_view_size",
             [](C c, F f, O, A) { return zentile_set_view_size(c, f.view[0], 640, 480); }, fixed<0>,
             plain},
    pair_getter<std::int32_t, zentile_get_view_size, &fixture_handles::view>("get_view_size"),
    // Sprites.
    api_call{"create_sprite",
             [](C c, F, O o, A) { return zentile_create_sprite(c, o.at<zentile_sprite>(0)); },
             fixed<handle_bytes>, plain},
    api_call{"destroy_sprite", [](C c, F f, O, A) { return zentile_destroy_sprite(c, f.sprite[2]); },
             fixed<0>, plain},
    api_call{"add_sprite",
             [](C c, F f, O, A) { return zentile_add_sprite(c, f.view[0], f.sprite[1]); }, fixed<0>,
             plain},
    api_call{"remove_sprite",
             [](C c, F f, O, A) { return zentile_remove_sprite(c, f.view[0], f.sprite[0]); },
             fixed<0>, plain},
    api_call{"contains_sprite",
             [](C c, F f, O o, A) {
               return zentile_contains_sprite(c, f.view[0], f.sprite[0], o.at<bool>(0));
             },
             fixed<1>, bool_first},
    api_call{"get_sprite_count",
             [](C c, F f, O o, A) {
               return zentile_get_sprite_count(c, f.view[0], o.at<std::int32_t>(0));
             },
             fixed<4>, plain},
    api_call{"set_sprite_enabled",
             [](C c, F f, O, A) { return zentile_set_sprite_enabled(c, f.sprite[0], false); },
             fixed<0>, plain},
    api_call{"is_sprite_enabled",
             [](C c, F f, O o, A) { return zentile_is_sprite_enabled(c, f.sprite[0], o.at<bool>(0)); },
             fixed<1>, bool_first},
    api_call{"set_sprite_position",
             [](C c, F f, O, A) { return zentile_set_sprite_position(c, f.sprite[0], 1.5f, 2.5f); },
             fixed<0>, plain},
    pair_getter<float, zentile_get_sprite_position, &fixture_handles::sprite>(
        "get_sprite_position"),
    api_call{"set_sprite_size",
             [](C c, F f, O, A) { return zentile_set_sprite_size(c, f.sprite[0], 32, 16); }, fixed<0>,
             plain},
    pair_getter<std::int32_t, zentile_get_sprite_size, &fixture_handles::sprite>(
        "get_sprite_size"),
    api_call{"set_sprite_rotation",
             [](C c, F f, O, A) {
               // The pivot 16, 8 is the centre of the 32 x 16 size that set_sprite_size gives this
               // sprite.
               return zentile_set_sprite_rotation(c, f.sprite[0], 0.5f, 16.0f, 8.0f);
             },
             fixed<0>, plain},
    api_call{"get_sprite_theta",
             [](C c, F f, O o, A) { return zentile_get_sprite_theta(c, f.sprite[0], o.at<float>(0)); },
             fixed<4>, plain},
    pair_getter<float, zentile_get_sprite_pivot, &fixture_handles::sprite>("get_sprite_pivot"),
    api_call{"set_sprite_material",
             [](C c, F f, O, A) {
               // Changes sprite[1], so it does not affect get_sprite_material and
               // remove_sprite_material, which work on sprite[0].
               return zentile_set_sprite_material(c, f.sprite[1], f.material[0]);
             },
             fixed<0>, plain},
    api_call{"get_sprite_material",
             [](C c, F f, O o, A) {
               return zentile_get_sprite_material(c, f.sprite[0], o.at<zentile_material>(0));
             },
             fixed<handle_bytes>, plain},
    api_call{"remove_sprite_material",
             [](C c, F f, O, A) { return zentile_remove_sprite_material(c, f.sprite[0]); }, fixed<0>,
             plain},
    api_call{"set_sprite_depth",
             [](C c, F f, O, A) { return zentile_set_sprite_depth(c, f.sprite[0], 3.0f); }, fixed<0>,
             plain},
    api_call{"get_sprite_depth",
             [](C c, F f, O o, A) { return zentile_get_sprite_depth(c, f.sprite[0], o.at<float>(0)); },
             fixed<4>, plain},
    // Materials.
    api_call{"create_material",
             [](C c, F, O o, A) { return zentile_create_material(c, o.at<zentile_material>(0)); },
             fixed<handle_bytes>, plain},
    api_call{"destroy_material",
             [](C c, F f, O, A) { return zentile_destroy_material(c, f.material[1]); }, fixed<0>,
             plain},
    api_call{"add_material_texture",
             [](C c, F f, O, A) {
               // Fills slot 1, so slot 0, which the other material entries use, stays as it is.
               // texture[1] is also the handle destroy_texture takes: once that entry has run on
               // the same fixture, this one passes a destroyed handle. The view, sprite and
               // material that get destroyed appear in no other entry.
               return zentile_add_material_texture(c, f.material[0], 1, f.texture[1]);
             },
             fixed<0>, plain},
    api_call{"remove_material_texture",
             [](C c, F f, O, A) { return zentile_remove_material_texture(c, f.material[0], 0); },
             fixed<0>, plain},
    api_call{"get_material_texture",
             [](C c, F f, O o, A) {
               return zentile_get_material_texture(c, f.material[0], 0, o.at<zentile_texture>(0));
             },
             fixed<handle_bytes>, plain},
    api_call{"set_material_uv",
             [](C c, F f, O, A) { return zentile_set_material_uv(c, f.material[0], 0, uv); },
             fixed<0>, plain},
    api_call{"get_material_uv",
             [](C c, F f, O o, A) {
               // One pointer stands for eight consecutive floats, hence the 32 bytes of room.
               return zentile_get_material_uv(c, f.material[0], 0, o.at<float>(0));
             },
             fixed<8 * sizeof(float)>, plain},
    api_call{"set_material_wrapping_mode",
             [](C c, F f, O, A) {
               return zentile_set_material_wrapping_mode(c, f.material[0], 0, 1);
             },
             fixed<0>, plain},
    api_call{"get_material_wrapping_mode",
             [](C c, F f, O o, A) {
               return zentile_get_material_wrapping_mode(c, f.material[0], 0, o.at<std::int32_t>(0));
             },
             fixed<4>, plain},
    // Textures.
    api_call{"create_texture",
             [](C c, F, O o, A) { return zentile_create_texture(c, o.at<zentile_texture>(0)); },
             fixed<handle_bytes>, plain},
    api_call{"destroy_texture",
             [](C c, F f, O, A) { return zentile_destroy_texture(c, f.texture[1]); }, fixed<0>,
             plain},
    api_call{"set_texture_data",
             [](C c, F f, O, A) { return zentile_set_texture_data(c, f.texture[0], samples, 4, 4); },
             fixed<0>, plain},
    pair_getter<std::int32_t, zentile_get_texture_size, &fixture_handles::texture>(
        "get_texture_size"),
    api_call{"set_texture_data_partial",
             [](C c, F f, O, A) {
               return zentile_set_texture_data_partial(c, f.texture[0], samples, 4, 2);
             },
             fixed<0>, plain},
    api_call{"get_texture_data_size",
             [](C c, F f, O o, A) {
               return zentile_get_texture_data_size(c, f.texture[0], o.at<std::uint32_t>(0));
             },
             fixed<4>, plain},
    // Diagnostics.
    api_call{"diag_set_server_enabled",
             [](C c, F, O, A) { return zentile_diag_set_server_enabled(c, true, "diag://seed"); },
             fixed<0>, plain},
    api_call{"diag_get_server_path",
             [](C c, F, O o, A arg) {
               // path_size_for(arg) is both the capacity told to the library and part of the byte
               // count below, and the two must stay equal: with a size of 20 the library may write
               // up to path_offset + 20. The length starts at 8 to be aligned, so path_offset has
               // to be at least 8 + sizeof(std::size_t), 16 on a 64-bit build.
               return zentile_diag_get_server_path(c, o.at<bool>(0), o.at<char>(path_offset),
                                                   path_size_for(arg), o.at<std::size_t>(8));
             },
             [](A arg) { return path_offset + path_size_for(arg); }, api_call::layout::path},
};

}  // namespace

// The span points into `calls`, which lives until the program ends, so callers can keep it. An
// entry's index is its place in the table, so inserting one shifts those behind it.
std::span<const api_call> api_calls() { return calls; }

}  // namespace zentile::fuzz
