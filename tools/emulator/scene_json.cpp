/*
 * Renders a scene snapshot as one JSON document and can write it to a file. Small builders turn
 * views, sprites, materials and textures into JSON values, the library prints each on a single
 * line, and a text template arranges those lines in sections. The text is complete before the
 * target file is replaced.
 */
#include "scene_json.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "replace_file.h"

namespace zentile::emulator {

namespace {

// Keys in the order written, and floats as floats: 0.3f is written 0.3, not as the
// double it widens to.
using json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                  std::int64_t, std::uint64_t, float>;

// Compact, and bytes that are not UTF-8 replaced by U+FFFD rather than refused.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// JSON has no NaN or infinities: those are written as the strings "NaN", "Infinity"
// and "-Infinity".
json number(float v) {
  // Unchecked, NaN and both infinities would be printed by the library as the same null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// Braces holding only pairs that begin with a string become an object, so (0.5, -2) gives
// {"x":0.5,"y":-2.0}; one entry of another shape would make the whole an array.
json vec2_json(vec2 v) { return {{"x", number(v.x)}, {"y", number(v.y)}}; }

json size2_json(size2 s) { return {{"width", s.width}, {"height", s.height}}; }

json view_json(const view_state &v) {
  return {{"handle", v.id},
          {"enabled", v.enabled},
          {"position", vec2_json(v.position)},
          {"size", size2_json(v.size)},
          {"sprites", v.sprites}};
}

json sprite_json(const sprite_state &s) {
  return {{"handle", s.id},
          {"enabled", s.enabled},
          {"position", vec2_json(s.position)},
          {"size", size2_json(s.size)},
          {"theta", number(s.theta)},
          {"pivot", vec2_json(s.pivot)},
          {"depth", number(s.depth)},
          {"material", s.material}};
}

json material_json(const material_state &m) {
  // Explicitly an array: a default value is null, and would stay null for a material without
  // slots.
  json slots = json::array();
  for (std::size_t index = 0; index < m.slots.size(); ++index) {
    const slot_state &slot = m.slots[index];
    json uv = json::array();
    for (const float f : slot.uv) uv.push_back(number(f));
    slots.push_back({{"index", index},
                     {"texture", slot.texture},
                     {"uv", std::move(uv)},
                     {"wrapping_mode", slot.wrapping_mode}});
  }
  return {{"handle", m.id}, {"slots", std::move(slots)}};
}

// Dereferences the samples, so they must be set. The checksum is padded to eight digits: 0x1a2b
// becomes "00001a2b".
json texture_json(const texture_state &t) {
  return {{"handle", t.id},
          {"size", size2_json(t.size)},
          {"data_size", t.samples->size()},
          {"data_crc32", fmt::format("{:08x}", crc32(*t.samples))}};
}

}  // namespace

std::string json_string(std::string_view bytes) { return dump(json(std::string(bytes))); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Unlike zlib's crc32, crc32_z takes a size_t length, so large sizes are not cut to unsigned
  // int. No bytes give 0.
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

std::string to_json(const scene_snapshot &snapshot) {
  // One resource per line.
  const auto section = [](const auto &items, auto &&item) {
    if (items.empty()) return std::string("[]");
    std::string out = "[";
    // A length of 1 means only the bracket is there, so the first item gets no comma before it.
    for (const auto &i : items) out += (out.size() == 1 ? "\n    " : ",\n    ") + dump(item(i));
    return out + "\n  ]";
  };
  const json diagnostics = {{"server_enabled", snapshot.diagnostics.enabled},
                            {"path", snapshot.diagnostics.path}};
  // Values fill the {} by position: keep the arguments in the order of the keys.
  return fmt::format(
      "{{\n"
      "  \"views\": {},\n"
      "  \"sprites\": {},\n"
      "  \"materials\": {},\n"
      "  \"textures\": {},\n"
      "  \"texture_bytes\": {},\n"
      "  \"diagnostics\": {}\n"
      "}}\n",
      section(snapshot.views, view_json), section(snapshot.sprites, sprite_json),
      section(snapshot.materials, material_json), section(snapshot.textures, texture_json),
      snapshot.texture_bytes, dump(diagnostics));
}

std::expected<void, std::string> write_json_file(const scene_snapshot &snapshot,
                                                 const std::filesystem::path &path) {
  // Kept in a local because the span below only views its bytes.
  const std::string text = to_json(snapshot);
  return replace_file(path, std::as_bytes(std::span(text)));
}

}  // namespace zentile::emulator
