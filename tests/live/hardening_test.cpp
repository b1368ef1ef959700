// What the live view refuses and what it bounds, with the scene and the view in this
// process: the secret URL, other sites' pages, oversized and malformed request heads,
// clients that trickle their bytes, and more connections than it serves at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "http_server.h"
#include "live_view.h"
#include "scene.h"

namespace zentile::emulator {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using testing::http_exchange;
using testing::http_reply;

long long ms(clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class live_hardening : public ::testing::Test {
 protected:
  live_hardening()
      : live_(scene_, {}, [this](std::string_view line) { log_ += std::string(line) + "\n"; }) {
    EXPECT_TRUE(scene_.diag_set_server_enabled(true, "/zentile"));
  }

  std::string at(std::string_view path) const { return live_.url_path() + std::string(path); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(live_.port()) + "\r\n"; }

  // GET `target` as written, with `headers` (each ending in CRLF) after the Host.
  std::expected<http_reply, std::string> get(const std::string &target,
                                             const std::string &headers = "") const {
    return http_exchange(live_.port(), "GET " + target + " HTTP/1.1\r\n" + host() + headers +
                                           "Connection: close\r\n\r\n");
  }

  scene scene_;
  std::string log_;  // written only while enabling, on this thread
  live_view live_;
};

TEST_F(live_hardening, ThePrintedUrlCarriesASecretOf128RandomBits) {
  static const std::regex printed(
      "live view at http://127\\.0\\.0\\.1:[0-9]+/([0-9a-f]{32})/zentile/\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log_, m, printed)) << log_;
  EXPECT_EQ("/" + m[1].str(), live_.url_path());

  // Another view has another secret; the same view keeps its own when switched again.
  scene other_scene;
  live_view other(other_scene, {});
  ASSERT_TRUE(other_scene.diag_set_server_enabled(true, "/zentile"));
  EXPECT_NE(other.url_path(), live_.url_path());
  const std::string secret = live_.url_path();
  ASSERT_TRUE(scene_.diag_set_server_enabled(false, ""));
  ASSERT_TRUE(scene_.diag_set_server_enabled(true, "/elsewhere"));
  EXPECT_EQ(live_.url_path(), secret);
}

TEST_F(live_hardening, OnlyTheSecretUrlAnswersAndOnlyToThisSitesPages) {
  const std::string secret = live_.url_path();
  std::string wrong = secret;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const struct {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {at("/zentile/scene.json"), "", 200},
      {at("/zentile/"), "", 200},
      {"/zentile/scene.json", "", 404},  // no secret
      {"/zentile/", "", 404},
      {"/", "", 404},
      {wrong + "/zentile/scene.json", "", 404},
      {secret + "0/zentile/scene.json", "", 404},
      {"/zentile" + secret + "/scene.json", "", 404},
      {"http://127.0.0.1" + at("/zentile/scene.json"), "", 404},
      {"/zentile/..%2F..", "", 404},  // no secret: not even looked at
      // Browsers say where a request comes from; another site's page gets nothing,
      // with or without the URL.
      {at("/zentile/scene.json"), "Sec-Fetch-Site: cross-site\r\n", 403},
      {at("/zentile/texture/1.png"), "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/zentile/scene.json", "Sec-Fetch-Site: cross-site\r\n", 403},
      {at("/zentile/scene.json"), "Sec-Fetch-Site: same-origin\r\n", 200},
      {at("/zentile/scene.json"), "Sec-Fetch-Site: same-site\r\n", 200},
      {at("/zentile/"), "Sec-Fetch-Site: none\r\n", 200},  // typed into the address bar
  };
  for (const auto &c : cases) {
    const auto reply = get(c.target, c.headers);
    ASSERT_TRUE(reply) << c.target << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.target << " " << c.headers << reply->body;
  }
}

TEST_F(live_hardening, EveryAnswerIsForThisOriginOnly) {
  const handle texture = *scene_.create(resource_kind::texture);
  ASSERT_TRUE(scene_.set_texture_data(texture, {1, 1}, std::vector<std::uint8_t>{9}));
  const std::string png = at("/zentile/texture/" + std::to_string(texture) + ".png");
  const std::string h = host() + "Connection: close\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET " + at("/zentile/") + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET " + at("/zentile/live.js") + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET " + at("/zentile/scene.json") + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET " + png + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"HEAD " + png + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET " + at("/zentile") + " HTTP/1.1\r\n" + h + "\r\n", 301},
      {"GET " + at("/zentile//x") + " HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /zentile/ HTTP/1.1\r\n" + h + "\r\n", 404},
      {"POST " + at("/zentile/") + " HTTP/1.1\r\n" + h + "\r\n", 405},
      {"GET " + at("/zentile/") + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       421},
      {"GET " + at("/zentile/") + " HTTP/1.1\r\n" + h + "Sec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // the server's own refusals too
      {"GET / HTTP/1.1\r\n" + h + "X-Long: " + std::string(9000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto &c : cases) {
    const auto reply = http_exchange(live_.port(), c.request);
    ASSERT_TRUE(reply) << c.request.substr(0, 80) << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 80);
    EXPECT_EQ(reply->header("cross-origin-resource-policy"), "same-origin")
        << c.request.substr(0, 80);
    EXPECT_EQ(reply->header("x-content-type-options"), "nosniff") << c.request.substr(0, 80);
  }
}

TEST_F(live_hardening, RequestHeadsAreBoundedAndWellFormed) {
  const std::string target = at("/zentile/scene.json");
  const std::string close = "Connection: close\r\n";
  const std::string start = "GET " + target + " HTTP/1.1\r\n" + close + host();
  std::string many_headers, big_head;
  for (int i = 0; i < 100; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 5; ++i) big_head += "Cookie: " + std::string(7000, 'c') + "\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      // A browser's head with cookies of other local servers: large, but served.
      {start + "Cookie: " + std::string(8000, 'c') + "\r\n" + "Cookie: " + std::string(8000, 'c') +
           "\r\n\r\n",
       200},
      {start.substr(0, start.size() - host().size()) +
           many_headers.substr(0, many_headers.find("X-98")) + host() + "\r\n",
       200},                                 // 100 lines with the Host and Connection
      {start + many_headers + "\r\n", 431},  // 101 lines
      {start + "X-Long: " + std::string(8 * 1024, 'x') + "\r\n\r\n", 431},  // one line too long
      {"GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n" + host() + "\r\n", 431},
      {start + big_head + "\r\n", 431},  // 35 KB together
      {start + "X-Folded: a\r\n b\r\n\r\n", 400},
      {start + "X Name: a\r\n\r\n", 400},
      {start + "X-Ctl: a\x01z\r\n\r\n", 400},
      {"GET " + target + " HTTP/1.1\r\n\r\n", 400},  // no Host
      {start + "Host: localhost:1\r\n\r\n", 400},    // two: which server was meant?
      {"GET " + target + "\r\n" + host() + "\r\n", 400},
      {"GET  " + target + " HTTP/1.1\r\n" + host() + "\r\n", 400},
      {"GET " + target + " HTTP/2.0\r\n" + host() + "\r\n", 505},
      {start + "Content-Length: 5\r\n\r\nabcde", 413},
      {start + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
      {start + "Content-Length: 0\r\n\r\n", 200},
      {"GET " + target + " HTTP/1.0\r\n\r\n", 200},  // HTTP/1.0 needs no Host
  };
  for (const auto &c : cases) {
    const auto reply = http_exchange(live_.port(), c.request);
    ASSERT_TRUE(reply) << c.request.substr(0, 60) << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 60) << ": " << reply->body;
  }
}

TEST_F(live_hardening, ServesRequestsOneAfterAnotherOnOneConnection) {
  const std::string req = "GET " + at("/zentile/live.js") + " HTTP/1.1\r\n" + host() + "\r\n";
  // Three requests sent at once; the last asks to close.
  const auto reply =
      http_exchange(live_.port(), req + req + "HEAD " + at("/zentile/") + " HTTP/1.1\r\n" + host() +
                                      "Connection: close\r\n\r\n");
  ASSERT_TRUE(reply) << reply.error();
  const std::string all = "HTTP/1.1 200 OK\r\n" + reply->body;  // the first head was parsed
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = all.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at)
    ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_NE(all.rfind("Connection: close\r\n"), std::string::npos);
}

// A client sending a request's head one byte at a time, `gap` apart, until the server
// closes the connection: when that happened, after the connection was opened, and with
// which status.
struct trickled {
  clock::duration closed_after{};
  int status = 0;
};

trickled trickle(std::uint16_t port, const std::string &head, clock::duration gap,
                 clock::duration give_up) {
  trickled out;
  const int fd = testing::open_idle_connection(port);
  if (fd < 0) return out;
  const auto start = clock::now();
  std::string got;
  for (std::size_t i = 0; clock::now() - start < give_up; i = (i + 1) % head.size()) {
    if (!testing::send_all(fd, std::string_view(&head[i], 1))) break;
    if (!testing::wait_readable(fd, std::chrono::milliseconds(ms(gap)))) continue;
    // The server answered or closed: read what it sent until it closes.
    char buffer[512];
    for (int n; (n = testing::receive_some(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    break;
  }
  out.closed_after = clock::now() - start;
  if (got.starts_with("HTTP/1.1 ")) out.status = std::stoi(got.substr(9, 3));
  testing::close_connection(fd);
  return out;
}

TEST_F(live_hardening, TricklingClientsAreCutAtTheirDeadlineAndOthersServedMeanwhile) {
  const std::string head = "GET " + at("/zentile/scene.json") + " HTTP/1.1\r\n" + host() +
                           "X-Slow: " + std::string(4000, 's');
  std::vector<std::future<trickled>> tricklers;
  for (int i = 0; i < 8; ++i)
    tricklers.push_back(std::async(std::launch::async, trickle, live_.port(), head, 300ms, 10s));
  std::this_thread::sleep_for(300ms);

  // Normal requests meanwhile are answered at once, well within the 2 s a request has.
  for (int i = 0; i < 5; ++i) {
    const auto start = clock::now();
    const auto reply = testing::http_get(live_.port(), at("/zentile/scene.json"));
    const auto took = clock::now() - start;
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_LT(took, 2s) << ms(took) << " ms";
    RecordProperty("normal_request_ms_" + std::to_string(i), static_cast<int>(ms(took)));
  }
  // Each trickler is cut 2 s after it connected, however often its bytes came.
  for (auto &t : tricklers) {
    const trickled r = t.get();
    EXPECT_EQ(r.status, 408);
    EXPECT_GE(r.closed_after, 1900ms) << ms(r.closed_after) << " ms";
    EXPECT_LT(r.closed_after, 3500ms) << ms(r.closed_after) << " ms";
  }
}

// An answer has 5 s from its first byte to its last. A reader that takes none of a large
// scene for less than that still gets all of it; one that waits longer finds the answer
// cut: what the kernel had queued, then the end. The view serves on.
TEST_F(live_hardening, AnAnswerNotReadWithinItsTimeIsCut) {
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(scene_.create(resource_kind::material));
  struct wait_case {
    std::chrono::milliseconds unread;  // from the answer's first byte
    bool whole;
  };
  for (const auto &c : {wait_case{3500ms, true}, wait_case{6500ms, false}}) {
    SCOPED_TRACE(ms(c.unread));
    const int fd = testing::open_idle_connection(live_.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET " + at("/zentile/scene.json") + " HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
    ASSERT_TRUE(testing::send_all(fd, request));
    // Writing the first answer of 20,000 materials takes seconds in a debug build and
    // over 20 s under ThreadSanitizer; its 5 s start only with its first byte.
    ASSERT_TRUE(testing::wait_readable(fd, 60s)) << "no answer began";
    std::this_thread::sleep_for(c.unread);

    std::string got;
    char block[64 * 1024];
    for (int n; (n = testing::receive_some(fd, block, sizeof block)) > 0;)
      got.append(block, static_cast<std::size_t>(n));
    testing::close_connection(fd);
    std::smatch length;
    ASSERT_TRUE(std::regex_search(got, length, std::regex("\r\nContent-Length: ([0-9]+)\r\n")))
        << got.substr(0, 300);
    const std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
    RecordProperty("body_bytes_after_" + std::to_string(ms(c.unread)) + "_ms",
                   static_cast<int>(body));
    if (c.whole)
      EXPECT_EQ(body, std::stoull(length[1].str()));
    else
      EXPECT_LT(body, std::stoull(length[1].str()));
  }
  const auto reply = testing::http_get(live_.port(), at("/zentile/scene.json"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

// What arrives on `fd` within `timeout`, and whether the server closed it meanwhile.
struct arrived {
  std::string bytes;
  bool closed = false;
};

arrived read_for(int fd, clock::duration timeout) {
  arrived out;
  const auto until = clock::now() + timeout;
  for (;;) {
    const auto left = ms(until - clock::now());
    if (left <= 0 || !testing::wait_readable(fd, std::chrono::milliseconds(left))) return out;
    char buffer[4096];
    const int n = testing::receive_some(fd, buffer, sizeof buffer);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(live_hardening, OnlyAnAnswerToTheSecretsHolderKeepsTheConnection) {
  const std::string h = host();
  const struct {
    std::string request;
    int status;
    bool kept;
  } cases[] = {
      {"GET " + at("/zentile/scene.json") + " HTTP/1.1\r\n" + h + "\r\n", 200, true},
      {"GET " + at("/zentile/nothing") + " HTTP/1.1\r\n" + h + "\r\n", 404, true},
      {"POST " + at("/zentile/") + " HTTP/1.1\r\n" + h + "\r\n", 405, true},
      {"GET /zentile/scene.json HTTP/1.1\r\n" + h + "\r\n", 404, false},  // no secret
      {"GET /wrong/zentile/ HTTP/1.1\r\n" + h + "\r\n", 404, false},
      {"GET " + at("/zentile/") + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, false},
      {"GET " + at("/zentile/") + " HTTP/1.1\r\n" + h + "Sec-Fetch-Site: cross-site\r\n\r\n", 403,
       false},
      {"GET " + at("/zentile/") + " HTTP/1.1\r\n\r\n", 400, false},  // no Host
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const int fd = testing::open_idle_connection(live_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, c.request));
    const arrived first = read_for(fd, 500ms);
    ASSERT_TRUE(first.bytes.starts_with("HTTP/1.1 ")) << first.bytes;
    EXPECT_EQ(std::stoi(first.bytes.substr(9, 3)), c.status);
    EXPECT_EQ(first.closed, !c.kept);
    EXPECT_EQ(first.bytes.find("Connection: close\r\n") != std::string::npos, !c.kept);
    if (c.kept) {
      // The same connection serves the next request.
      const std::string next = "GET " + at("/zentile/live.js") + " HTTP/1.1\r\n" + h + "\r\n";
      ASSERT_TRUE(testing::send_all(fd, next));
      EXPECT_TRUE(read_for(fd, 1s).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    }
    testing::close_connection(fd);
  }
}

TEST_F(live_hardening, TheOwnerDisplacesIdleConnectionsWhenEverySlotIsTaken) {
  // 32 clients holding a connection without sending: the owner's request takes the
  // place of the oldest at once.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(testing::open_idle_connection(live_.port()));
  std::this_thread::sleep_for(200ms);  // all of them accepted
  const auto start = clock::now();
  const auto reply = testing::http_get(live_.port(), at("/zentile/scene.json"));
  const auto took = clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 1s) << ms(took) << " ms beside 32 idle connections";
  RecordProperty("owner_ms_beside_32_idle", static_cast<int>(ms(took)));
  // The first was closed for it; all of them are closed without an answer, the others
  // 2 s after they opened.
  const arrived first = read_for(idle.front(), 200ms);
  EXPECT_TRUE(first.closed);
  for (const int fd : idle) {
    const arrived got = read_for(fd, 3s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    testing::close_connection(fd);
  }
}

// Clients that hold slots without the secret, each in a loop until `stop`: reconnecting
// whenever the server closes them.
enum class holding { idle, wrong_path_every_1500_ms, wrong_host_every_100_ms };

void hold_slot(std::uint16_t port, holding how, const std::string &wrong_request,
               const std::atomic<bool> &stop) {
  while (!stop) {
    const int fd = testing::open_idle_connection(port);
    if (fd < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const auto gap = how == holding::wrong_path_every_1500_ms ? 1500ms : 100ms;
    for (bool open = true; open && !stop;) {
      if (how != holding::idle && !testing::send_all(fd, wrong_request)) break;
      for (const auto until = clock::now() + gap; open && !stop && clock::now() < until;)
        open = !read_for(fd, 50ms).closed;
    }
    testing::close_connection(fd);
  }
}

TEST_F(live_hardening, TheOwnerIsServedWithinASecondWhileOthersHoldEverySlot) {
  const struct {
    holding how;
    std::string request;
    const char *name;
  } cases[] = {
      {holding::idle, "", "idle"},
      {holding::wrong_path_every_1500_ms, "GET /zentile/ HTTP/1.1\r\n" + host() + "\r\n",
       "wrong_path"},
      {holding::wrong_host_every_100_ms, "GET " + at("/zentile/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "wrong_host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 40; ++i)
      holders.emplace_back(hold_slot, live_.port(), c.how, c.request, std::cref(stop));
    std::this_thread::sleep_for(500ms);  // every slot taken
    clock::duration slowest{};
    int served = 0;
    for (int i = 0; i < 8; ++i) {
      const auto start = clock::now();
      const auto reply = testing::http_get(live_.port(), at("/zentile/scene.json"));
      slowest = std::max(slowest, clock::now() - start);
      if (reply && reply->status == 200)
        ++served;
      else
        ADD_FAILURE() << "request " << i << ": "
                      << (reply ? std::to_string(reply->status) : reply.error());
      std::this_thread::sleep_for(300ms);
    }
    stop = true;
    for (std::thread &t : holders) t.join();
    EXPECT_EQ(served, 8);
    EXPECT_LT(slowest, 1s) << ms(slowest) << " ms";
    RecordProperty(std::string("owner_slowest_ms_") + c.name, static_cast<int>(ms(slowest)));
  }
}

// The server's own life for a connection that has not proved itself, apart from the
// time a request has.
TEST(live_http_server, AConnectionThatProvesNothingLivesItsOwnShortWhile) {
  live::http_server::settings config;
  config.limits.request_time = 3000ms;
  config.limits.unauthenticated_time = 600ms;
  auto server =
      live::http_server::start(config, [](const live::http_request &req, live::http_response &res) {
        res.authenticated = req.target == "/mine";
        res.set_text(200, "ok");
      });
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  const std::string mine = "GET /mine HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    std::string first;  // sent at once
    bool proves;
    clock::duration closed_by;
  } cases[] = {
      {"", false, 600ms},                        // silent
      {"GET /mine HTTP/1.1\r\n", false, 600ms},  // a head that does not end
      {mine, true, 0ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    const int fd = testing::open_idle_connection(port);
    ASSERT_GE(fd, 0);
    const auto start = clock::now();
    if (!c.first.empty()) ASSERT_TRUE(testing::send_all(fd, c.first));
    const arrived got = read_for(fd, 1500ms);
    if (c.proves) {
      EXPECT_FALSE(got.closed) << "a proved connection outlives the short while";
      // and it is given the request time, not the short while, for its next request
      const std::string half = "GET /mine HTTP/1.1\r\n";
      ASSERT_TRUE(testing::send_all(fd, half));
      std::this_thread::sleep_for(1000ms);
      ASSERT_TRUE(testing::send_all(fd, "Host: h\r\n\r\n"));
      EXPECT_TRUE(read_for(fd, 1s).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    } else {
      EXPECT_TRUE(got.closed);
      const auto took = clock::now() - start;
      EXPECT_GE(took, c.closed_by - 50ms) << ms(took);
      EXPECT_LT(took, c.closed_by + 500ms) << ms(took);
    }
    testing::close_connection(fd);
  }
}

}  // namespace
}  // namespace zentile::emulator
