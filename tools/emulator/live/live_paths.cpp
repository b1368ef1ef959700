/*
 * Parses, decodes and compares URL paths with plain functions that share no state. The served
 * prefix goes through parse_prefix once; each request target passes after_secret, then
 * parse_target, and match compares the two segment lists and hands back what follows the prefix.
 * Paths are split at '/' before any escape is decoded, so an escape cannot create a segment
 * boundary. query_value and png_handle then read details out of a target that has been routed.
 */
#include "live_paths.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zentile::emulator::live {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(char(c)) != std::string_view::npos;
}

// The characters a path segment may carry unescaped.
bool segment_char(unsigned char c) { return unreserved(c) || sub_delim(c) || c == ':' || c == '@'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at '/', after the leading one.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

bool dot_segment(std::string_view s) { return s == "." || s == ".."; }

// Accepts one spelling per number, so "7" passes but "07" does not. Trailing characters ("7a"),
// zero and values beyond 64 bits are refused too.
std::optional<std::uint64_t> canonical_decimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<segments> parse_prefix(std::string_view path) {
  if (path.empty() || path == "/") return segments{};
  if (path.front() != '/') return std::nullopt;
  // Only one slash goes: "/a//" becomes "/a/", whose empty last part is then refused below.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  segments out;
  for (const std::string_view part : split(path)) {
    if (part.empty() || dot_segment(part)) return std::nullopt;
    for (const char ch : part) {
      // Plain char may be signed, and bytes from 0x80 up would then count as below 0x20. As
      // unsigned they pass, so UTF-8 text is kept and encode_prefix escapes it.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f || ch == '\\' || ch == '%' || ch == '?' || ch == '#')
        return std::nullopt;
    }
    out.emplace_back(part);
  }
  return out;
}

std::string encode_prefix(const segments &prefix) {
  std::string out;
  for (const std::string &segment : prefix) {
    out += '/';
    for (const char ch : segment) {
      const auto c = static_cast<unsigned char>(ch);
      if (segment_char(c))
        out += ch;
      else
        out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::expected<segments, target_fault> parse_target(std::string_view target) {
  const std::string_view path = target_path(target);
  if (path.empty() || path.front() != '/') return std::unexpected(target_fault::malformed);
  const std::vector<std::string_view> parts = split(path);
  segments out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view raw = parts[i];
    std::string decoded;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      const char ch = raw[k];
      if (ch == '%') {
        // Both digits must lie inside this segment: "%4" has size 2, and 0 + 2 >= 2 refuses it
        // before raw[k + 2] is read.
        if (k + 2 >= raw.size()) return std::unexpected(target_fault::malformed);
        const int high = hex_value(raw[k + 1]), low = hex_value(raw[k + 2]);
        if (high < 0 || low < 0) return std::unexpected(target_fault::malformed);
        decoded += static_cast<char>(high * 16 + low);
        k += 2;
      } else if (segment_char(static_cast<unsigned char>(ch))) {
        decoded += ch;
      } else {
        return std::unexpected(target_fault::malformed);
      }
    }
    // Only the last segment may be empty: a trailing slash.
    const bool last = i + 1 == parts.size();
    // Tested on the decoded text, so "%2e%2e" is caught as ".." and "%2F" as '/'. The explicit
    // length 3 keeps the NUL in the searched set.
    if ((decoded.empty() && !last) || dot_segment(decoded) ||
        decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::unexpected(target_fault::traversal);
    out.push_back(std::move(decoded));
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '+' && plus_is_blank) {
      out += ' ';
    } else if (text[k] == '%') {
      if (k + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[k + 1]), low = hex_value(text[k + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The name is compared as written, without decoding. The first match decides, even if its
    // value has a bad escape; "?v" without '=' gives an empty value.
    if (pair.substr(0, eq) == name) {
      return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

route match(const segments &prefix, const segments &target) {
  // The size test must come first, since std::equal reads as many target segments as the prefix
  // has.
  if (target.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), target.begin()))
    return {};
  // With prefix "a", "/a" parses to one segment and redirects, while "/a/" parses to "a", "" and
  // is inside with rest "".
  if (target.size() == prefix.size()) return {route::redirect, {}};
  return {route::inside,
          segments(target.begin() + static_cast<std::ptrdiff_t>(prefix.size()), target.end())};
}

std::optional<std::uint64_t> png_handle(std::string_view name) {
  if (!name.ends_with(".png")) return std::nullopt;
  return canonical_decimal(name.substr(0, name.size() - 4));
}

std::optional<std::string_view> after_secret(std::string_view target, std::string_view secret) {
  if (!target.starts_with('/')) return std::nullopt;
  // For "/s/a?q" the search stops at index 2, giving length 1. With no '/' or '?' the huge count
  // is clamped to the end of the target.
  const std::string_view first = target.substr(1, target.find_first_of("/?", 1) - 1);
  if (first.size() != secret.size()) return std::nullopt;  // its length is no secret
  // Collects the differences of all bytes without leaving the loop early, so the time taken does
  // not tell where the first mismatch lies.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(first[i] ^ secret[i]);
  if (differ != 0) return std::nullopt;
  return target.substr(1 + secret.size());
}

}  // namespace zentile::emulator::live
