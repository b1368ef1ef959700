// The live view's URL paths: which prefixes an application may set, how request targets
// are decoded, and what they name under a prefix.
#include <gtest/gtest.h>

#include <string>

#include "live_paths.h"

namespace zentile::emulator::live {
namespace {

using namespace std::string_literals;

// A prefix is split at its slashes, with one trailing slash ignored, so "/zentile" and "/zentile/"
// are equal and both "" and "/" give no segments. The text is taken literally: nothing is
// percent-decoded or escaped at this stage.
TEST(live_prefix, UsablePathsBecomeTheirSegments) {
  const struct {
    std::string path;
    segments expected;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"/zentile", {"zentile"}},
      {"/zentile/", {"zentile"}},
      {"/run/zentile/diag", {"run", "zentile", "diag"}},
      {"/diag view/\xC3\xBC", {"diag view", "\xC3\xBC"}},  // spaces and UTF-8 as they are
      {"/a.b/...", {"a.b", "..."}},                        // dots that are no dot segment
      {"/<b>&'\"", {"<b>&'\""}},
  };
  for (const auto &c : cases) {
    const auto prefix = parse_prefix(c.path);
    // Stops before the next line dereferences a result that holds no value.
    ASSERT_TRUE(prefix) << c.path;
    EXPECT_EQ(*prefix, c.expected) << c.path;
  }
}

// Refused are paths without a leading slash, empty or dot segments, backslashes, control
// characters, and the characters "%", "?" and "#", which have a meaning of their own in a URL. A
// single trailing slash is fine, but "/a//" has an empty segment.
TEST(live_prefix, PathsThatCannotBeAPrefixAreRefused) {
  // The s suffix keeps the full length of a literal: "/a\0b"s has four characters. As a plain C
  // string it would end at the NUL and become "/a", a usable prefix.
  for (const std::string &path : {"zentile"s, "C:\\diag"s, "//"s, "/a//b"s, "/a/"s + "/"s, "/."s,
                                  "/a/./b"s, "/.."s, "/a/../b"s, "/a\\b"s, "/a%2fb"s, "/a%20b"s,
                                  "/a?b"s, "/a#b"s, "/a\tb"s, "/a\nb"s, "/a\x7f"s, "/a\0b"s})
    EXPECT_FALSE(parse_prefix(path)) << path;
}

// Each segment gets a leading slash and no slash follows the last, so the empty prefix encodes to
// "" and not "/". Bytes outside the set a URL path allows become upper-case escapes: the two bytes
// C3 BC turn into "%C3%BC", while ":", "@" and "&" stay.
TEST(live_prefix, EncodesEachSegmentForTheUrl) {
  EXPECT_EQ(encode_prefix({}), "");
  EXPECT_EQ(encode_prefix({"run", "zentile"}), "/run/zentile");
  EXPECT_EQ(encode_prefix({"diag view", "\xC3\xBC", "a:b@c!$&'()*+,;=-._~"}),
            "/diag%20view/%C3%BC/a:b@c!$&'()*+,;=-._~");
  EXPECT_EQ(encode_prefix({"<\">"}), "/%3C%22%3E");
}

// A trailing slash is kept as an empty last segment, because routing treats "/zentile" and
// "/zentile/" differently. The query is cut off before segments are judged, so the "/../" in
// "y=/../" is harmless. Escapes are read with hex digits of either case.
TEST(live_target, DecodesSegmentsAndDropsTheQuery) {
  const struct {
    std::string target;
    segments expected;
  } cases[] = {
      {"/", {""}},
      {"/zentile", {"zentile"}},
      {"/zentile/", {"zentile", ""}},
      {"/zentile/scene.json?x=1&y=/../", {"zentile", "scene.json"}},
      {"/diag%20view/%c3%BC/", {"diag view", "\xC3\xBC", ""}},
      {"/%7Aentile", {"zentile"}},
      {"/a:b@c!$&'()*+,;=-._~", {"a:b@c!$&'()*+,;=-._~"}},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_target(c.target);
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(*parsed, c.expected) << c.target;
  }
}

// Malformed means the text is no valid path: no leading slash, a raw character that must be
// escaped, or a broken escape. Traversal means it decodes, but to a segment that is empty before
// the end, a dot segment, or one holding a slash, backslash or NUL. Hence a raw backslash is
// malformed and "%5c" is traversal.
TEST(live_target, RefusesTraversalAndMalformedTargets) {
  const struct {
    std::string target;
    target_fault fault;
  } cases[] = {
      {"", target_fault::malformed},
      {"*", target_fault::malformed},
      {"zentile/scene.json", target_fault::malformed},
      {"http://127.0.0.1/zentile/scene.json", target_fault::malformed},
      {"/zentile/scene json", target_fault::malformed},
      {"/zentile/\"x\"", target_fault::malformed},
      {"/zentile/a\\b", target_fault::malformed},
      {"/zentile/%", target_fault::malformed},
      {"/zentile/%4", target_fault::malformed},
      {"/zentile/%zz", target_fault::malformed},
      {"/zentile/\xC3\xBC", target_fault::malformed},  // unescaped bytes are no URL
      {"/..", target_fault::traversal},
      {"/zentile/../zentile/scene.json", target_fault::traversal},
      {"/zentile/./scene.json", target_fault::traversal},
      {"/zentile/%2e%2e/zentile/scene.json", target_fault::traversal},
      {"/zentile/%2E%2e", target_fault::traversal},
      {"/zentile/.%2E/", target_fault::traversal},
      {"/zentile/%2e", target_fault::traversal},
      {"/zentile//scene.json", target_fault::traversal},
      {"//zentile/scene.json", target_fault::traversal},
      {"/zentile%2fscene.json", target_fault::traversal},
      {"/zentile/%5c..%5cscene.json", target_fault::traversal},
      {"/zentile/scene.json%00", target_fault::traversal},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_target(c.target);
    ASSERT_FALSE(parsed) << c.target;
    EXPECT_EQ(parsed.error(), c.fault) << c.target;
  }
}

// Whole segments are compared, and the prefix is removed once: with prefix run, zentile, the
// target run, zentile, zentile, scene.json leaves zentile, scene.json. The prefix alone, without
// the empty segment of a trailing slash, is a redirect.
TEST(live_route, NamesWhatLiesUnderThePrefix) {
  const segments prefix{"run", "zentile"};
  const struct {
    segments target;
    route::kind what;
    // Rows that omit this also check that a redirect or an outside target leaves nothing over.
    segments rest = {};
  } cases[] = {
      {{"run", "zentile"}, route::redirect},
      {{"run", "zentile", ""}, route::inside, {""}},
      {{"run", "zentile", "scene.json"}, route::inside, {"scene.json"}},
      {{"run", "zentile", "texture", "7.png"}, route::inside, {"texture", "7.png"}},
      {{"run", "zentile", "zentile", "scene.json"}, route::inside, {"zentile", "scene.json"}},
      {{"run"}, route::outside},
      {{"run", ""}, route::outside},
      {{"run", "zentilex", "scene.json"}, route::outside},  // segments, not characters
      {{"run", "zentil"}, route::outside},
      {{"scene.json"}, route::outside},
      {{""}, route::outside},
  };
  for (const auto &c : cases) {
    const route r = match(prefix, c.target);
    EXPECT_EQ(r.what, c.what) << ::testing::PrintToString(c.target);
    EXPECT_EQ(r.rest, c.rest) << ::testing::PrintToString(c.target);
  }
}

TEST(live_route, TheRootPrefixServesAtTheTop) {
  EXPECT_EQ(match({}, {""}).rest, segments{""});
  EXPECT_EQ(match({}, {"scene.json"}).rest, segments{"scene.json"});
  // With no prefix, an empty target equals the prefix and so redirects. The target "/" is not this
  // case, since it decodes to one empty segment.
  EXPECT_EQ(match({}, {}).what, route::redirect);
}

// Each handle has one accepted spelling: no sign, no leading zero, a lower-case suffix. Zero is
// refused, and 18446744073709551616, one above the 64-bit maximum, must fail rather than wrap
// around to 0.
TEST(live_route, ATexturesFileIsItsHandleInDecimal) {
  const struct {
    const char *name;
    std::optional<std::uint64_t> handle;
  } cases[] = {
      {"7.png", 7},
      {"18446744073709551615.png", 18446744073709551615ull},
      {"0.png", std::nullopt},
      {"07.png", std::nullopt},
      {"-7.png", std::nullopt},
      {"+7.png", std::nullopt},
      {"18446744073709551616.png", std::nullopt},
      {"7", std::nullopt},
      {"7.PNG", std::nullopt},
      {".png", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(png_handle(c.name), c.handle) << c.name;
}

// What follows the secret comes back undecoded, query included. An empty rest is still a match and
// differs from nullopt, so the bare secret opens. The segment must end right there, at a slash, a
// question mark or the end of the target.
TEST(live_secret, OnlyTheExactFirstSegmentOpens) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string target;
    std::optional<std::string_view> rest;
  } cases[] = {
      {"/" + secret + "/zentile/scene.json", "/zentile/scene.json"},
      {"/" + secret + "/", "/"},
      {"/" + secret, ""},
      {"/" + secret + "?v=1", "?v=1"},
      {"/zentile/scene.json", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {secret + "/zentile/", std::nullopt},                          // not a path
      {"/" + secret + "0/zentile/", std::nullopt},                   // longer
      {"/" + secret.substr(1) + "/zentile/", std::nullopt},          // shorter
      {"/1" + secret.substr(1) + "/zentile/", std::nullopt},         // one digit off
      {"/0123456789ABCDEF0123456789ABCDEF/zentile/", std::nullopt},  // another spelling
      {"/zentile/" + secret + "/", std::nullopt},                    // not first
  };
  for (const auto &c : cases) EXPECT_EQ(after_secret(c.target, secret), c.rest) << c.target;
}

// Names match whole, so "vv" is not "v", and the first of two equal names wins. A name without "="
// has the value "", whereas a broken escape gives nullopt, just as an absent name does. Decoding
// turns "x%2Ey+z" into "x.y z", with the plus as a space.
TEST(live_query, ReadsOneParameterDecoded) {
  const struct {
    const char *target;
    const char *name;
    std::optional<std::string> value;
  } cases[] = {
      {"/t/7.png?v=0a1b.2x1", "v", "0a1b.2x1"}, {"/t/7.png?a=1&v=x%2Ey+z", "v", "x.y z"},
      {"/t/7.png?v=1&v=2", "v", "1"},           {"/t/7.png?v", "v", ""},
      {"/t/7.png?vv=1", "v", std::nullopt},     {"/t/7.png", "v", std::nullopt},
      {"/t/7.png?v=%zz", "v", std::nullopt},    {"/t/7.png?v=%4", "v", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(query_value(c.target, c.name), c.value) << c.target;
}

}  // namespace
}  // namespace zentile::emulator::live
