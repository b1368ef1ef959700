#include "scene_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "replace_file.h"

namespace zentile::emulator {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if there is none
// (overlong forms, surrogates and code points past U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// JSON has no NaN or infinities: those are written as the strings "NaN", "Infinity"
// and "-Infinity".
std::string json_number(float v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  std::array<char, 32> buffer;
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v).ptr;
  return {buffer.data(), end};
}

std::string json_vec2(vec2 v) {
  return fmt::format("{{\"x\": {}, \"y\": {}}}", json_number(v.x), json_number(v.y));
}

std::string json_size2(size2 s) {
  return fmt::format("{{\"width\": {}, \"height\": {}}}", s.width, s.height);
}

template <class Range, class Fn>
std::string json_list(const Range &items, Fn &&item) {
  std::string out = "[";
  for (const auto &i : items) {
    if (out.size() > 1) out += ", ";
    out += item(i);
  }
  return out + "]";
}

std::string view_json(const view_state &v) {
  return fmt::format(
      "{{\"handle\": {}, \"enabled\": {}, \"position\": {}, \"size\": {}, \"sprites\": {}}}", v.id,
      v.enabled, json_vec2(v.position), json_size2(v.size),
      json_list(v.sprites, [](handle h) { return std::to_string(h); }));
}

std::string sprite_json(const sprite_state &s) {
  return fmt::format(
      "{{\"handle\": {}, \"enabled\": {}, \"position\": {}, \"size\": {}, \"theta\": {}, "
      "\"pivot\": {}, \"depth\": {}, \"material\": {}}}",
      s.id, s.enabled, json_vec2(s.position), json_size2(s.size), json_number(s.theta),
      json_vec2(s.pivot), json_number(s.depth), s.material);
}

std::string material_json(const material_state &m) {
  std::size_t index = 0;
  const auto slot_json = [&](const slot_state &slot) {
    return fmt::format("{{\"index\": {}, \"texture\": {}, \"uv\": {}, \"wrapping_mode\": {}}}",
                       index++, slot.texture, json_list(slot.uv, json_number), slot.wrapping_mode);
  };
  return fmt::format("{{\"handle\": {}, \"slots\": {}}}", m.id, json_list(m.slots, slot_json));
}

std::string texture_json(const texture_state &t) {
  return fmt::format(
      "{{\"handle\": {}, \"size\": {}, \"data_size\": {}, \"data_crc32\": \"{:08x}\"}}", t.id,
      json_size2(t.size), t.samples->size(), crc32(*t.samples));
}

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  while (!bytes.empty()) {
    const char c = bytes.front();
    const std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\uFFFD";
      bytes.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out + "\"";
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string to_json(const scene_snapshot &snapshot) {
  // One resource per line.
  const auto section = [](const auto &items, auto &&item) {
    if (items.empty()) return std::string("[]");
    std::string out = "[";
    for (const auto &i : items) out += (out.size() == 1 ? "\n    " : ",\n    ") + item(i);
    return out + "\n  ]";
  };
  return fmt::format(
      "{{\n"
      "  \"views\": {},\n"
      "  \"sprites\": {},\n"
      "  \"materials\": {},\n"
      "  \"textures\": {},\n"
      "  \"texture_bytes\": {},\n"
      "  \"diagnostics\": {{\"server_enabled\": {}, \"path\": {}}}\n"
      "}}\n",
      section(snapshot.views, view_json), section(snapshot.sprites, sprite_json),
      section(snapshot.materials, material_json), section(snapshot.textures, texture_json),
      snapshot.texture_bytes, snapshot.diagnostics.enabled, json_string(snapshot.diagnostics.path));
}

std::expected<void, std::string> write_json_file(const scene_snapshot &snapshot,
                                                 const std::filesystem::path &path) {
  const std::string text = to_json(snapshot);
  return replace_file(path, std::as_bytes(std::span(text)));
}

}  // namespace zentile::emulator
