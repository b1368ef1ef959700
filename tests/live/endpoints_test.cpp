// The live view over HTTP, with the scene and the view in this process: what the
// diagnostic switch turns on and off, what is served under the prefix, and what is
// refused.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_client.h"
#include "live_view.h"
#include "png_pixels.h"
#include "scene.h"
#include "scene_json.h"
#include "zentile.h"

namespace zentile::emulator {
namespace {

using testing::http_get;
using testing::http_reply;
using testing::http_request;

// Drives the live view through real HTTP requests while the test holds the scene it shows.
// Flipping the scene's diagnostic switch makes the view listen, move to another prefix or stop, so
// a test calls enable before it fetches anything; until then the port is 0. Requests go under the
// view's secret first path segment, which at() puts in front of a path. Lines the view prints are
// gathered under a mutex and read back as a copy. A second fixture builds the same view on a port
// that is already taken.
class live_endpoints : public ::testing::Test {
 protected:
  explicit live_endpoints(live_settings settings = {})
      : live_(scene_, settings, [this](std::string_view line) {
          std::lock_guard lock(log_mutex_);
          // The newline closes each line, so a test can look for text together with its line end
          // and so prove that nothing follows it.
          log_ += std::string(line) + "\n";
        }) {}

  // Turns the result into a plain status, 0 or the error code, so that refusals can be compared by
  // code.
  status enable(std::string_view path) {
    const auto r = scene_.diag_set_server_enabled(true, path);
    return r ? 0 : r.error();
  }

  // An ASSERT needs a function that returns void; when it fails it leaves only this helper, and
  // the calling test goes on.
  void disable() { ASSERT_TRUE(scene_.diag_set_server_enabled(false, "")); }

  // `path` under the secret first segment of the view's URL.
  std::string at(std::string_view path) const { return live_.url_path() + std::string(path); }

  // GET of `path` under the secret.
  http_reply get(std::string_view path) {
    const std::string target = at(path);
    auto reply = http_get(live_.port(), target);
    // EXPECT rather than ASSERT, as this function returns a value: a failed exchange is recorded
    // here and the caller goes on with a default reply.
    EXPECT_TRUE(reply) << target << ": " << reply.error();
    return reply ? *reply : http_reply{};
  }

  // Copies under the lock, so the caller reads a string that no later line can change.
  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Expects width × height samples, one byte each; the texture belongs to no material.
  handle texture_with(size2 size, const std::vector<std::uint8_t> &samples) {
    const handle t = *scene_.create(resource_kind::texture);
    EXPECT_TRUE(scene_.set_texture_data(t, size, samples));
    return t;
  }

  // Members are built in this order and destroyed in reverse: the scene, the mutex and the log
  // exist before the view can use them and outlive it.
  scene scene_;
  std::mutex log_mutex_;
  std::string log_;
  live_view live_;
};

TEST_F(live_endpoints, OffUntilEnabledAndOffAgainWhenDisabled) {
  EXPECT_EQ(live_.port(), 0);
  ASSERT_EQ(enable("/zentile"), 0);
  // Kept, because port() goes back to 0 when the switch is off and the old number is still needed
  // below.
  const std::uint16_t port = live_.port();
  ASSERT_NE(port, 0);
  // The newline inside at() makes the match cover the end of the line: the printed URL ends with
  // the prefix and its slash.
  EXPECT_NE(log().find("live view at http://127.0.0.1:" + std::to_string(port) + at("/zentile/\n")),
            std::string::npos)
      << log();
  EXPECT_EQ(get("/zentile/scene.json").status, 200);

  disable();
  EXPECT_EQ(live_.port(), 0);
  // Expects no reply at all, not an error status: the connection itself must fail.
  EXPECT_FALSE(http_get(port, at("/zentile/scene.json")))
      << "still listening after the switch went off";
  EXPECT_EQ(scene_.diag_server()->enabled, false);

  // On again: the same port, so that an open page finds the view again.
  ASSERT_EQ(enable("/zentile"), 0);
  EXPECT_EQ(live_.port(), port);
  EXPECT_EQ(get("/zentile/scene.json").status, 200);
}

TEST_F(live_endpoints, SceneJsonIsTheDump) {
  const handle view = *scene_.create(resource_kind::view);
  ASSERT_TRUE(scene_.set_view_size(view, {320, 200}));
  const handle sprite = *scene_.create(resource_kind::sprite);
  ASSERT_TRUE(scene_.add_sprite(view, sprite));
  texture_with({2, 2}, {1, 2, 3, 4});
  ASSERT_EQ(enable("/zentile"), 0);

  const http_reply reply = get("/zentile/scene.json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // Nothing changes the scene between the request and this snapshot, so the two texts must agree
  // byte for byte.
  EXPECT_EQ(reply.body, to_json(scene_.snapshot()));
  EXPECT_NE(reply.body.find("\"path\":\"/zentile\""), std::string::npos) << reply.body;

  // It follows the scene.
  ASSERT_TRUE(scene_.set_sprite_position(sprite, {12.5f, 7.0f}));
  // The dump writes whole coordinates with a decimal, so 7 is looked for as 7.0.
  EXPECT_NE(get("/zentile/scene.json").body.find("\"position\":{\"x\":12.5,\"y\":7.0}"),
            std::string::npos);
}

TEST_F(live_endpoints, TexturesAreGreyPngsOfTheirSamples) {
  // Row 0 is 0, 10, 20 and row 1 is 250, 255, 128. All differ, so swapped rows or columns would
  // show.
  const std::vector<std::uint8_t> samples{0, 10, 20, 250, 255, 128};
  const handle texture = texture_with({3, 2}, samples);
  const handle empty = *scene_.create(resource_kind::texture);
  const handle view = *scene_.create(resource_kind::view);
  ASSERT_EQ(enable("/zentile"), 0);

  const http_reply reply = get("/zentile/texture/" + std::to_string(texture) + ".png");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "image/png");
  const std::vector<std::uint8_t> bytes(reply.body.begin(), reply.body.end());
  const auto png = testing::decode_png(bytes, PNG_FORMAT_GRAY);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->stored_format, PNG_FORMAT_GRAY) << "stored as 8-bit grey";
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->bytes, samples);

  // A new content gets a new PNG.
  ASSERT_TRUE(scene_.set_texture_data_partial(texture, std::vector<std::uint8_t>{77}, 1, 4));
  const http_reply again = get("/zentile/texture/" + std::to_string(texture) + ".png");
  const auto changed = testing::decode_png(
      std::vector<std::uint8_t>(again.body.begin(), again.body.end()), PNG_FORMAT_GRAY);
  ASSERT_TRUE(changed) << changed.error();
  // The partial write put one sample at offset 4, the middle of row 1: 255 became 77 and the other
  // five stayed.
  EXPECT_EQ(changed->bytes, (std::vector<std::uint8_t>{0, 10, 20, 250, 77, 128}));

  // Nothing to draw: no samples, no such texture, another kind's handle.
  for (const handle h : {empty, handle{999}, view})
    EXPECT_EQ(get("/zentile/texture/" + std::to_string(h) + ".png").status, 404) << h;
}

// A texture is sent as a PNG only up to 4096 samples a side, as the picture draws it.
TEST_F(live_endpoints, TexturesWiderOrHigherThan4096AreNotSent) {
  struct size_case {
    size2 size;
    int status;
  };
  // Each side is tried at the limit and one past it while the other is 1, so the limit is seen to
  // hold for a side and not for the area.
  const size_case cases[] = {
      {{4096, 1}, 200},
      {{1, 4096}, 200},
      {{4097, 1}, 404},
      {{1, 4097}, 404},
  };
  ASSERT_EQ(enable("/zentile"), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", c.size.width, c.size.height));
    const std::vector<std::uint8_t> samples(
        static_cast<std::size_t>(c.size.width) * static_cast<std::size_t>(c.size.height), 9);
    const handle texture = texture_with(c.size, samples);
    const http_reply reply = get("/zentile/texture/" + std::to_string(texture) + ".png");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A refused texture has no PNG to decode.
    if (c.status != 200) continue;
    const auto png = testing::decode_png(
        std::vector<std::uint8_t>(reply.body.begin(), reply.body.end()), PNG_FORMAT_GRAY);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(c.size.width));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(c.size.height));
  }
}

TEST_F(live_endpoints, ATextureIsKeptOnlyUnderItsCurrentTag) {
  const handle texture = texture_with({2, 1}, {5, 6});
  ASSERT_EQ(enable("/zentile"), 0);
  const std::string path = "/zentile/texture/" + std::to_string(texture) + ".png";
  // The tag is the CRC-32 of the samples as eight lower-case hex digits, a dot, then width x
  // height.
  const std::string tag = fmt::format("{:08x}.2x1", crc32(std::vector<std::uint8_t>{5, 6}));

  // Only the tag of the present content earns a day of caching (86400 s), since a URL with that
  // tag stands for these very samples.
  EXPECT_EQ(get(path + "?v=" + tag).header("cache-control"), "private, max-age=86400, immutable");
  EXPECT_EQ(get(path).header("cache-control"), "no-store");
  // The right shape with a wrong checksum is not enough.
  EXPECT_EQ(get(path + "?v=00000000.2x1").header("cache-control"), "no-store");
  // The same bytes in another shape are another tag.
  ASSERT_TRUE(scene_.set_texture_data(texture, {1, 2}, std::vector<std::uint8_t>{5, 6}));
  // Bytes 5, 6 keep their checksum, so only the size part, now 1x2, tells the old tag from the new
  // one.
  EXPECT_EQ(get(path + "?v=" + tag).header("cache-control"), "no-store");
}

TEST_F(live_endpoints, ThePageIsAtThePrefixAndItsIndex) {
  ASSERT_EQ(enable("/run/zentile"), 0);
  const http_reply page = get("/run/zentile/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>")) << page.body;
  EXPECT_NE(page.header("content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(get("/run/zentile/index.html").body, page.body);

  const http_reply script = get("/run/zentile/live.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");

  // Without its slash, the prefix sends the browser to it, so that the page's relative
  // links resolve under the prefix.
  // (Over a socket of its own: httplib's client would decode the Location it reads.)
  const auto bare = testing::http_exchange(
      live_.port(), "GET " + at("/run/%7Aentile") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(live_.port()) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->status, 301);
  // The redirect adds the slash and keeps the escape %7A as the client wrote it, although the
  // prefix was matched in its decoded form.
  EXPECT_EQ(bare->header("location"), at("/run/%7Aentile/"));
}

TEST_F(live_endpoints, AnswersOnlyUnderThePrefixAndOnlyToGet) {
  ASSERT_EQ(enable("/zentile"), 0);
  // Targets are put after the secret, so the empty one asks for the secret segment alone. A
  // well-formed path that names nothing gives 404, a path with dot-dot, an empty segment, a
  // backslash, a NUL or a broken escape gives 400. The method is judged before the path: POST to
  // /elsewhere is 405, not 404.
  const struct {
    const char *method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/zentile/scene.json", 200},
      {"GET", "/%7Aentile/scene.json?since=3", 200},  // decoded, then matched
      {"HEAD", "/zentile/scene.json", 200},
      {"GET", "", 404},
      {"GET", "/", 404},
      {"GET", "/scene.json", 404},
      {"GET", "/zentilex/scene.json", 404},
      {"GET", "/zentile/nothing", 404},
      {"GET", "/zentile/scene.json/", 404},
      {"GET", "/zentile/texture/", 404},
      {"GET", "/zentile/../zentile/scene.json", 400},
      {"GET", "/zentile/%2e%2e/zentile/scene.json", 400},
      {"GET", "/zentile/%2E%2E%2Fetc%2Fpasswd", 400},
      {"GET", "/zentile/..%5c..%5cscene.json", 400},
      {"GET", "/zentile//scene.json", 400},
      {"GET", "/zentile/scene.json%00", 400},
      {"GET", "/zentile/%zz", 400},
      {"GET", "/zentile/%", 400},
      {"POST", "/zentile/scene.json", 405},
      {"PUT", "/zentile/scene.json", 405},
      {"DELETE", "/zentile/", 405},
      {"OPTIONS", "/zentile/", 405},
      {"POST", "/elsewhere", 405},
  };
  for (const auto &c : cases) {
    const auto reply = http_request(live_.port(), c.method, at(c.target));
    ASSERT_TRUE(reply) << c.method << " " << c.target << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target << ": " << reply->body;
    if (c.status == 405) {
      EXPECT_EQ(reply->header("allow"), "GET, HEAD");
    }
    // HEAD gets the status of the GET without its body.
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(reply->body, "");
    }
  }
}

TEST_F(live_endpoints, RefusesAnotherHostName) {
  ASSERT_EQ(enable("/zentile"), 0);
  const std::uint16_t port = live_.port();
  // Written by hand over a socket, so that the test chooses the Host header.
  const auto request = [&](const std::string &host) {
    return testing::http_exchange(port, "GET " + at("/zentile/scene.json") + " HTTP/1.1\r\nHost: " +
                                            host + "\r\nConnection: close\r\n\r\n");
  };
  for (const std::string &host :
       {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)}) {
    const auto reply = request(host);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << host;
  }
  // A page of another site whose name was pointed at 127.0.0.1.
  const auto rebound = request("attacker.example:" + std::to_string(port));
  ASSERT_TRUE(rebound) << rebound.error();
  // Port and secret path are both right here, so the Host header alone causes the refusal.
  EXPECT_EQ(rebound->status, 421);
}

TEST_F(live_endpoints, ServesUnderTheDecodedPrefix) {
  // The switch takes the path as raw bytes, here a space and a two-byte UTF-8 letter, and a
  // trailing slash is allowed.
  ASSERT_EQ(enable("/diag view/\xC3\xBC/"), 0);
  // In the URL the space becomes %20 and the bytes C3 BC become %C3%BC, in upper-case hex.
  const std::string url_path = "/diag%20view/%C3%BC/";
  EXPECT_NE(log().find(":" + std::to_string(live_.port()) + at(url_path) + "\n"), std::string::npos)
      << log();
  EXPECT_EQ(get(url_path + "scene.json").status, 200);
  // Escapes are compared by the bytes they stand for, so lower-case hex finds the same prefix.
  EXPECT_EQ(get("/diag%20view/%c3%bc/scene.json").status, 200);

  // The empty path and "/" are the root.
  ASSERT_EQ(enable(""), 0);
  EXPECT_EQ(get("/scene.json").status, 200);
  // The root replaces the earlier prefix; the two are not served side by side.
  EXPECT_EQ(get(url_path + "scene.json").status, 404);
}

TEST_F(live_endpoints, MovesToANewPrefixOnTheSamePort) {
  ASSERT_EQ(enable("/one"), 0);
  const std::uint16_t port = live_.port();
  // Enabling while already on changes the prefix and keeps the listening port.
  ASSERT_EQ(enable("/two"), 0);
  EXPECT_EQ(live_.port(), port);
  EXPECT_EQ(get("/one/scene.json").status, 404);
  EXPECT_EQ(get("/two/scene.json").status, 200);
}

TEST_F(live_endpoints, AnUnsafePathIsRefusedAndChangesNothing) {
  ASSERT_EQ(enable("/zentile"), 0);
  const std::uint16_t port = live_.port();
  // The last path is given its length of 4, since a plain literal would end at the NUL and arrive
  // as the acceptable "/a".
  for (const std::string &path : std::vector<std::string>{
           "zentile", "/a//b", "/a/../b", "/a%2fb", "/a?b", "/a\\b", std::string("/a\0b", 4)}) {
    EXPECT_EQ(enable(path), ZENTILE_ERR_INVALID_REQUEST) << path;
    // The scene still reports the last accepted path, so a refused call leaves no half-made
    // change.
    EXPECT_EQ(scene_.diag_server()->path, "/zentile") << path;
  }
  EXPECT_EQ(live_.port(), port);
  EXPECT_EQ(get("/zentile/scene.json").status, 200);
  EXPECT_NE(log().find("refused the path \"/a/../b\""), std::string::npos) << log();

  // Switched off, any path is only recorded.
  ASSERT_TRUE(scene_.diag_set_server_enabled(false, "/a/../b"));
  // With the switch off nothing is served, so the path that was refused above is taken as it is.
  EXPECT_EQ(scene_.diag_server()->path, "/a/../b");
}

TEST_F(live_endpoints, IdleClientsDoNotHoldUpTheScene) {
  ASSERT_EQ(enable("/zentile"), 0);
  const std::uint16_t port = live_.port();
  // More connections than the view has threads, none sending a byte.
  std::vector<int> idle;
  // Some opens may fail; only those that worked are kept, and one is enough for the test to mean
  // something.
  for (int i = 0; i < 40; ++i)
    if (const int fd = testing::open_idle_connection(live_.port()); fd >= 0) idle.push_back(fd);
  EXPECT_FALSE(idle.empty());

  // The scene goes on, and switching the view off does not wait for the clients, whose
  // connections time out only after seconds.
  auto calls = std::async(std::launch::async, [&] {
    // These calls run on a thread of their own, so the test can time them from outside.
    const handle view = *scene_.create(resource_kind::view);
    const bool set = scene_.set_view_size(view, {10, 10}).has_value();
    const bool off = scene_.diag_set_server_enabled(false, "").has_value();
    return set && off;
  });
  // Three seconds cover all the calls together. If they run over, the future's destructor still
  // waits for them before the test ends.
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(calls.get());
  EXPECT_EQ(live_.port(), 0);
  EXPECT_FALSE(http_get(port, at("/zentile/scene.json")))
      << "still listening after the switch went off";
  // Closed only now, so that the clients stay connected while the view is switched off.
  for (const int fd : idle) testing::close_connection(fd);
}

// A port that another socket listens on.
struct taken_port {
  taken_port() : fd(testing::listening_socket(&port)) {}
  ~taken_port() {
    // A negative fd means that no socket was opened, so there is nothing to close.
    if (fd >= 0) testing::close_connection(fd);
  }
  // Must stay declared before fd: this initialiser runs first, and the call that sets fd then
  // writes the real port over the 0.
  std::uint16_t port = 0;
  int fd;
};

// taken_port comes first among the bases, so the port is held before the view is built with its
// number and let go only after the view is destroyed.
class live_fixed_port : private taken_port, public live_endpoints {
 protected:
  live_fixed_port() : live_endpoints(live_settings{taken_port::port}) {}
  bool holding() const { return fd >= 0; }
  std::uint16_t held_port() const { return taken_port::port; }
};

TEST_F(live_fixed_port, APortInUseFailsTheCallAndLeavesItOff) {
  // Without the other socket the port would be free and the test would show nothing.
  ASSERT_TRUE(holding());
  EXPECT_EQ(enable("/zentile"), ZENTILE_ERR_GENERAL);
  EXPECT_FALSE(scene_.diag_server()->enabled);
  // The failed call must leave both sides off: the scene's switch and the view's port.
  EXPECT_EQ(live_.port(), 0);
  EXPECT_NE(log().find("cannot listen on 127.0.0.1:" + std::to_string(held_port())),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace zentile::emulator
