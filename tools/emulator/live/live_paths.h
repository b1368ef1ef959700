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

// `text` with its percent-escapes decoded, and each '+' a blank where `plus_is_blank`;
// nothing for a bad escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank);

// The value of the first `name=value` of the target's query, percent-decoded ('+' is a
// blank); nothing when the query has no such parameter or its value a bad escape.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// Where a target lies against the prefix.
struct route {
  enum kind { outside, redirect, inside } what = outside;
  segments rest;  // inside: the segments after the prefix, at least one
};

// `target` (parsed) against `prefix`: the prefix itself without its slash redirects to
// the prefix with it; under it is inside, with what follows the prefix ("" for the
// prefix with its slash); anything else is outside.
route match(const segments &prefix, const segments &target);

// The handle that "<handle>.png" names: in decimal, no leading zeros, not 0.
std::optional<std::uint64_t> png_handle(std::string_view name);

// The rest of `target` after its first segment when that segment is `secret` ("/s/a?q"
// gives "/a?q", "/s" gives ""), compared in constant time; nothing otherwise.
std::optional<std::string_view> after_secret(std::string_view target, std::string_view secret);

}  // namespace zentile::emulator::live
