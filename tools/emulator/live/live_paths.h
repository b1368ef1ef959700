// URL paths of the live view: the prefix an application names with
// DiagSetServerEnabled, and the request targets matched against it. Both are compared
// as lists of decoded segments, so no spelling of a target (percent-escapes, dot
// segments, doubled slashes) can reach outside the prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentile::emulator::live {

using segments = std::vector<std::string>;

// The path an application set, as the prefix the view serves under: its segments, none
// empty. "" and "/" are the root; one trailing slash is dropped. Nothing when the path
// cannot be a URL path prefix: it does not start with "/", has an empty segment ("//"),
// a "." or ".." segment, or a control character, DEL, '\', '%', '?' or '#'.
std::optional<segments> parse_prefix(std::string_view path);

// The prefix as it appears in a URL: each segment percent-encoded, a "/" before each.
// Empty for the root.
std::string encode_prefix(const segments &prefix);

enum class target_fault {
  malformed,  // not an origin-form path of URL characters, or a bad percent-escape
  traversal,  // an empty, ".", ".." segment, or one that decodes to '/', '\' or NUL
};

// The path of a request target ("/a/b%20c/?x" gives "a", "b c", ""), query dropped. A
// trailing slash gives a last empty segment; "/" alone gives one empty segment.
std::expected<segments, target_fault> parse_target(std::string_view target);

// The raw path of a target: everything before its query.
std::string_view target_path(std::string_view target);

// What a target names under the prefix.
struct route {
  enum kind {
    outside,
    redirect,
    page,
    script,
    scene_json,
    feel,
    swipe,
    texture_png,
    unknown
  } what = outside;
  std::uint64_t texture = 0;  // for texture_png
};

// `target` (parsed) against `prefix`: the prefix itself without its slash redirects to
// the prefix with it; under it, "" and "index.html" are the page, "live.js" its script,
// "scene.json" the scene, "feel" and "swipe" the fingertip, "texture/<handle>.png" a
// texture (the handle in decimal, no leading zeros); anything else under it is unknown,
// anything not under it outside.
route match(const segments &prefix, const segments &target);

}  // namespace zentile::emulator::live
