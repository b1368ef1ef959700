// The fingertip's answers, feel and swipe: their JSON for a known scene, the queries
// they refuse, and both served under the live view's prefix.
#include "fingertip_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_client.h"
#include "live_view.h"
#include "scene.h"

namespace zentile::emulator::live {
namespace {

// Checks the answers to "what is felt at this point" and "along this path", first by calling the
// functions with raw query strings, then over HTTP. The fixture builds a small scene whose samples
// are simple enough to work out each expected value by hand. Answers are made from the scene or
// from a snapshot of it; with a snapshot a test can also pass a memory budget, a stop flag and a
// bound on the work. Status 400 marks a bad query, 413 too much work, and 503 a stop, a lack of
// memory or no free turn.
class fingertip_answers : public ::testing::Test {
 protected:
  // A view of 100 × 20 at (0, 0) holding, both 20 units high from y = 0:
  //  - `ramp_`, 20 wide at x 10: a 4 × 1 texture 0, 85, 170, 255 (left to right);
  //  - `flat_`, 40 wide at x 40: a 1 × 1 texture 200.
  void SetUp() override {
    view_ = *scene_.create(resource_kind::view);
    ASSERT_TRUE(scene_.set_view_size(view_, {100, 20}));
    // Spans x 10 to 30, so each of the four texels is 5 units wide.
    ramp_ = sprite_with({10, 0}, {20, 20}, {4, 1}, {0, 85, 170, 255});
    flat_ = sprite_with({40, 0}, {40, 20}, {1, 1}, {200});
  }

  // Makes a sprite with its own material, the texture in slot 0, and adds it to the view. The
  // handles are kept by sprite, so that tests can write them into the JSON they expect.
  handle sprite_with(vec2 position, size2 size, size2 texture_size,
                     const std::vector<std::uint8_t> &samples) {
    const handle s = *scene_.create(resource_kind::sprite);
    EXPECT_TRUE(scene_.set_sprite_position(s, position));
    EXPECT_TRUE(scene_.set_sprite_size(s, size));
    const handle t = *scene_.create(resource_kind::texture);
    EXPECT_TRUE(scene_.set_texture_data(t, texture_size, samples));
    const handle m = *scene_.create(resource_kind::material);
    EXPECT_TRUE(scene_.add_material_texture(m, 0, t));
    EXPECT_TRUE(scene_.set_sprite_material(s, m));
    EXPECT_TRUE(scene_.add_sprite(view_, s));
    material_of_[s] = m;
    texture_of_[s] = t;
    return s;
  }

  scene scene_;
  handle view_ = 0, ramp_ = 0, flat_ = 0;
  std::map<handle, handle> material_of_, texture_of_;
};

TEST_F(fingertip_answers, FeelIsTheFeelingAsJson) {
  // Worked through: s = (22.5 - 10) / 20 = 0.625 and t = 4 / 20 = 0.2; of four texels, 0.625 × 4 =
  // 2.5 falls in texel 2, whose sample is 170.
  const json_answer on = feel_answer(scene_, "x=22.5&y=4");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.text(), fmt::format(R"({{"x": 22.5, "y": 4, "view": {}, "sprite": {}, )"
                                   R"("material": {}, "s": 0.625, "t": 0.2, "slots": [)"
                                   R"({{"index": 0, "texture": {}, "u": 0.625, "v": 0.2, )"
                                   R"("texel": [2, 0], "sample": 170}}]}})"
                                   "\n",
                                   view_, ramp_, material_of_[ramp_], texture_of_[ramp_]));

  // x 35 lies between the ramp, which ends at 30, and the flat sprite, which starts at 40: the
  // view is felt but no sprite.
  const json_answer between = feel_answer(scene_, "x=35&y=4");
  EXPECT_EQ(between.text(), fmt::format(R"({{"x": 35, "y": 4, "view": {}, "sprite": null, )"
                                        R"("material": null, "s": null, "t": null, "slots": []}})"
                                        "\n",
                                        view_));
  ASSERT_TRUE(scene_.remove_sprite_material(flat_));
  // A sprite without a material is still found and placed, s = (50 - 40) / 40 = 0.25, but has no
  // slots to feel.
  EXPECT_NE(feel_answer(scene_, "x=50&y=4")
                .text()
                .find(fmt::format(R"("sprite": {}, "material": null, "s": 0.25, "t": 0.2, )"
                                  R"("slots": []}})",
                                  flat_)),
            std::string::npos);
  // Outside the view every field is null, yet the answer is a good one and echoes the point.
  EXPECT_EQ(feel_answer(scene_, "x=-1&y=4").text(),
            R"({"x": -1, "y": 4, "view": null, "sprite": null, "material": null, "s": null, )"
            R"("t": null, "slots": []})"
            "\n");
}

// The worked example of docs/emulator.md ("The fingertip"), as its answer shows it.
TEST(fingertip_answer, ShowsTheDocumentedExample) {
  scene s;
  const handle view = *s.create(resource_kind::view);
  const handle sprite = *s.create(resource_kind::sprite);
  const handle material = *s.create(resource_kind::material);
  const handle texture = *s.create(resource_kind::texture);
  // The expected JSON below has the handles written in as 1 to 4, so their order of creation
  // matters.
  ASSERT_EQ(std::vector<handle>({view, sprite, material, texture}),
            std::vector<handle>({1, 2, 3, 4}));
  ASSERT_TRUE(s.set_view_position(view, {100, 50}));
  ASSERT_TRUE(s.set_view_size(view, {400, 200}));
  ASSERT_TRUE(s.set_sprite_position(sprite, {40, 30}));
  ASSERT_TRUE(s.set_sprite_size(sprite, {80, 40}));
  // The turn is about the sprite's centre. Desktop (205, 95) is (65, 15) from the sprite's corner
  // and (25, -5) from its centre; with the 0.5 radians undone it is (24.34, 7.60), so s = 64.34 /
  // 80 = 0.8042 and t = 27.60 / 40 = 0.6899.
  ASSERT_TRUE(s.set_sprite_rotation(sprite, 0.5f, {40, 20}));
  std::vector<std::uint8_t> samples(32);
  // Each sample is 8 times its index, so a sample names its texel: 152 is index 19, which is row
  // 2, column 3 of 8. The largest, 248, still fits a byte.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(8 * i);
  ASSERT_TRUE(s.set_texture_data(texture, {8, 4}, samples));
  ASSERT_TRUE(s.add_material_texture(material, 0, texture));
  // The corners run u from 0 to 2, so the texture fits twice across the sprite and u is 2 × 0.8042
  // = 1.6084.
  const float uv[] = {0, 0, 2, 0, 2, 1, 0, 1};
  ASSERT_TRUE(s.set_material_uv(material, 0, uv));
  // Mode 2 mirrors the second copy: u 1.6084 reads as 2 - 1.6084 = 0.3916, and 0.3916 × 8 = 3.13
  // gives texel 3. Plain repeating would give texel 4.
  ASSERT_TRUE(s.set_material_wrapping_mode(material, 0, 2));
  ASSERT_TRUE(s.set_sprite_material(sprite, material));
  ASSERT_TRUE(s.add_sprite(view, sprite));
  const std::string body = feel_answer(s, "x=205&y=95").text();
  // Only the leading digits are compared, as the later ones hang on floating-point rounding.
  EXPECT_TRUE(
      body.starts_with(R"({"x": 205, "y": 95, "view": 1, "sprite": 2, "material": 3, "s": 0.8042)"))
      << body;
  EXPECT_NE(body.find(R"("t": 0.6899)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"([{"index": 0, "texture": 4, "u": 1.6084)"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(R"("texel": [3, 2], "sample": 152}]})"
                             "\n"))
      << body;
}

TEST_F(fingertip_answers, FeelReadsNumbersInDecimalOnly) {
  struct case_ {
    const char *query;
    int status;
    const char *x_y;  // how the answer echoes a good point
  };
  // Good numbers may have a sign, an exponent, or no digits on one side of the dot. A plus stays a
  // plus and is not read as a space, x and y come in either order, and empty parts between
  // ampersands are skipped. Names that are missing, repeated or unknown are refused.
  const case_ cases[] = {
      {"x=+1.5&y=-2e1", 200, R"("x": 1.5, "y": -20,)"},
      {"y=3.&x=.5", 200, R"("x": 0.5, "y": 3,)"},
      {"x=%31E2&y=0&", 200, R"("x": 100, "y": 0,)"},  // percent-escapes decoded
      {"x=1&&y=2E-1", 200, R"("x": 1, "y": 0.2,)"},
      {"", 400, nullptr},
      {"x=1", 400, nullptr},
      {"y=1", 400, nullptr},
      {"x=&y=1", 400, nullptr},
      {"x&y=1", 400, nullptr},
      {"x=a&y=1", 400, nullptr},
      {"x=1&y=NaN", 400, nullptr},
      {"x=nan&y=1", 400, nullptr},
      {"x=inf&y=1", 400, nullptr},
      {"x=-Infinity&y=1", 400, nullptr},
      {"x=1e999&y=1", 400, nullptr},  // overflows to infinity
      {"x=0x10&y=1", 400, nullptr},
      {"x=1.5.&y=1", 400, nullptr},
      {"x=.&y=1", 400, nullptr},
      {"x=1e&y=1", 400, nullptr},
      {"x=--1&y=1", 400, nullptr},
      {"x=1%20&y=1", 400, nullptr},  // trailing text
      {"x=%zz&y=1", 400, nullptr},
      {"x=1&y=2&z=3", 400, nullptr},
      {"x=1&x=2&y=1", 400, nullptr},
  };
  for (const case_ &c : cases) {
    const json_answer a = feel_answer(scene_, c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.text();
    // Refused cases have no x_y to look for, so they are checked for the error text instead.
    if (c.status == 200)
      EXPECT_NE(a.text().find(c.x_y), std::string::npos) << c.query << ": " << a.text();
    else
      EXPECT_TRUE(a.text().starts_with(R"({"error": ")")) << c.query << ": " << a.text();
  }
}

// Each point's sample (-1 where nothing with samples is felt) and position, in order.
struct traced {
  std::vector<int> samples;
  std::vector<std::string> points;
};

// Reads the answer as text: a point runs from its opening brace to the end of the line, so each
// point must stand on a line of its own. Only the first sample on a line is taken, which is enough
// for sprites with one slot.
traced trace_of(const std::string &body) {
  traced out;
  static const std::regex point(R"(\{"x": ([^,]+), "y": ([^,]+),[^\n]*)");
  static const std::regex sample(R"("sample": ([0-9]+))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), point);
       it != std::sregex_iterator(); ++it) {
    const std::string line = (*it)[0];
    std::smatch m;
    out.samples.push_back(std::regex_search(line, m, sample) ? std::stoi(m[1]) : -1);
    out.points.push_back(fmt::format("{},{}", (*it)[1].str(), (*it)[2].str()));
  }
  return out;
}

TEST_F(fingertip_answers, SwipeFeelsEveryStepAlongThePathAcrossItsCorners) {
  // 23 along, 3 down, 57 along: 83 units, so 17 points 5 apart; the corners at
  // distances 23 and 26 are passed through, not added.
  const json_answer a = swipe_answer(scene_, "path=0,10,23,10,23,13,80,13&step=5");
  ASSERT_EQ(a.status, 200) << a.text();
  EXPECT_TRUE(a.text().starts_with(R"({"step": 5, "points": [)")) << a.text();
  const traced t = trace_of(a.text());
  // The ramp's left edge, x 10, already counts as felt. x 20 and x 23 share the third texel, so
  // 170 comes twice; x 27 is in the last one. x 32 and 37 fall in the gap, and from x 42 on the
  // flat sprite gives 200.
  EXPECT_EQ(t.samples, (std::vector<int>{-1, -1, 0, 85, 170, 170, 255, -1, -1, 200, 200, 200, 200,
                                         200, 200, 200, 200}));
  ASSERT_EQ(t.points.size(), 17u);
  EXPECT_EQ(t.points[4], "20,10");
  EXPECT_EQ(t.points[5], "23,12");  // 2 past the first corner
  EXPECT_EQ(t.points[6], "27,13");  // 1 past the second
  // The last whole step is at distance 80 of 83, three short of the end, and the end is not added
  // as a point of its own.
  EXPECT_EQ(t.points[16], "77,13");

  // One step by default; a step that divides the length in decimal reaches its end.
  EXPECT_EQ(trace_of(swipe_answer(scene_, "path=0,5,4,5").text()).points,
            (std::vector<std::string>{"0,5", "1,5", "2,5", "3,5", "4,5"}));
  // Neither 0.1 nor 10.3 is exact in binary; rounding must neither lose the last point nor leave
  // stray digits in it.
  const traced tenths = trace_of(swipe_answer(scene_, "path=10,1,10.3,1&step=0.1").text());
  ASSERT_EQ(tenths.points.size(), 4u);
  EXPECT_EQ(tenths.points.back(), "10.3,1");
  // A path of no length is its first point.
  EXPECT_EQ(trace_of(swipe_answer(scene_, "path=15,5,15,5").text()).samples,
            (std::vector<int>{85}));
}

TEST_F(fingertip_answers, SwipeRefusesWhatIsNoPathOrStep) {
  // A path needs at least two points and an even count of finite decimal numbers; the step must be
  // above zero. In the 1e300 case the length over the step is about 3e600, more than a double
  // holds, so the count of points must be refused before it is turned into an integer.
  const char *refused[] = {
      "",
      "step=1",
      "path=",
      "path=1,1",
      "path=0,0,1",
      "path=0,0,1,1,2",
      "path=0,0,,1",
      "path=0,0,1,1,",
      "path=0,0,1,inf",
      "path=0,0,1,NaN",
      "path=0,0,1,1e400",
      "path=0,0,1,0x1",
      "path=0,0,1,1&step=0",
      "path=0,0,1,1&step=-1",
      "path=0,0,1,1&step=nan",
      "path=0,0,1,1&step=",
      "path=0,0,1,1&step=1&step=2",
      "path=0,0,1,1&x=1",
      "path=0,0,100000,0",       // 100,001 points
      "path=0,0,1,0&step=1e-5",  // 100,001 points
      "path=0,0,1e300,0,-1e300,0&step=1e-300",
      "path=-1e308,0,1e308,0",  // its length overflows
  };
  for (const char *query : refused) {
    const json_answer a = swipe_answer(scene_, query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_TRUE(a.text().starts_with(R"({"error": ")")) << query << ": " << a.text();
  }
  // The most points a swipe has.
  const json_answer most = swipe_answer(scene_, "path=0,0,99999,0");
  ASSERT_EQ(most.status, 200);
  const std::string text = most.text();
  std::size_t points = 0;
  // Moving one past each match keeps the search from finding the same point again.
  for (std::size_t at = 0; (at = text.find(R"({"x": )", at)) != std::string::npos; ++at) ++points;
  EXPECT_EQ(points, max_swipe_points);
}

// A swipe costs its points times the sprites each may be tested against: the views and
// the most sprites in one of them (here 1 + 2).
TEST_F(fingertip_answers, SwipesPastTheirWorkBoundAreRefusedBeforeTheyStart) {
  // A cost equal to the bound passes: 33 × 3 = 99 is allowed at 99, while 34 × 3 = 102 needs a
  // bound of 102.
  const struct {
    const char *query;
    std::uint64_t bound;
    int status;
  } cases[] = {
      {"path=0,10,32,10", 99, 200},  // 33 points: 99 tests
      {"path=0,10,33,10", 99, 413},  // 34 points: 102
      {"path=0,10,33,10", 102, 200},
      {"path=0,10,99999,10", max_swipe_sprite_tests, 200},  // 300,000
  };
  for (const auto &c : cases) {
    // The two null pointers leave out the memory budget and the stop flag, so the bound alone
    // decides.
    const json_answer a =
        swipe_answer(*scene_.shared_snapshot(), c.query, {nullptr, nullptr, c.bound});
    EXPECT_EQ(a.status, c.status) << c.query << " within " << c.bound << ": "
                                  << a.text().substr(0, 200);
    if (c.status == 413)
      EXPECT_TRUE(a.text().starts_with(R"({"error": "the swipe would make 102 sprite tests)"))
          << a.text();
  }
  // The default bound over a view of 2,000 sprites: 2,001 tests a point.
  for (int i = 0; i < 1998; ++i) {
    // With the two sprites from SetUp these make 2,000, and 100,000 points × 2,001 is 200,100,000
    // tests.
    const handle s = *scene_.create(resource_kind::sprite);
    ASSERT_TRUE(scene_.set_sprite_size(s, {1, 1}));
    ASSERT_TRUE(scene_.add_sprite(view_, s));
  }
  const auto started = std::chrono::steady_clock::now();
  const json_answer refused = swipe_answer(*scene_.shared_snapshot(), "path=0,0,99999,0");
  EXPECT_EQ(refused.status, 413) << refused.text().substr(0, 200);
  // Doing the work first and refusing afterwards would give the same status, so the time is what
  // shows that the refusal came at the start.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(fingertip_answers, ASwipeStopsHalfwayWhenTheServerStops) {
  std::atomic<bool> stopped{true};
  // The flag is set before the call, so the swipe must notice it without help from another thread.
  EXPECT_EQ(swipe_answer(*scene_.shared_snapshot(), "path=0,0,99999,0", {nullptr, &stopped}).status,
            503);
  // Stopped while it runs: a swipe of 99,001 points, each tested against 1,000 sprites
  // that it misses (0.1 s in an optimised build), ends at once.
  for (int i = 0; i < 998; ++i) {
    const handle s = *scene_.create(resource_kind::sprite);
    // These cover y 15 to 20 while the swipe keeps to y 1: each costs a test and none is felt.
    ASSERT_TRUE(scene_.set_sprite_position(s, {0, 15}));
    ASSERT_TRUE(scene_.set_sprite_size(s, {100, 5}));
    ASSERT_TRUE(scene_.add_sprite(view_, s));
  }
  // Cleared before the thread starts, which sets it again 20 ms later while the swipe runs.
  stopped = false;
  const auto snapshot = scene_.shared_snapshot();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // 99 / 0.001 is 99,000 steps, so 99,001 points, and with 1,001 tests each about 99 million. That
  // has to stay within the default bound, or the answer would be 413 and no stop would be seen.
  const json_answer a = swipe_answer(*snapshot, "path=0,1,99,1&step=0.001", {nullptr, &stopped});
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the test can return, since destroying a thread that is still joinable ends the
  // program.
  stopper.join();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.text(), "{\"error\": \"the server is stopping\"}\n");
  // The answer says it stopped; the time says it stopped early. Under ThreadSanitizer on
  // a busy machine the 20 ms before the stop and the last 64 points took up to 105 ms,
  // where the whole swipe there takes seconds.
  EXPECT_LT(took, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(fingertip_answers, AnswersAreBuiltWithinTheBudgetAndGiveItBack) {
  // 65,536 bytes, against roughly 400 × 180 = 72,000 for the first swipe below.
  memory_budget budget(64 * 1024);
  {
    // 400 points of about 180 bytes: more than the budget.
    const json_answer big =
        swipe_answer(*scene_.shared_snapshot(), "path=0,10,79.8,10&step=0.2", {&budget, nullptr});
    EXPECT_EQ(big.status, 503);
    EXPECT_TRUE(big.text().starts_with(R"({"error": "the live view has no memory left)"))
        << big.text();
    // Checked while the refused answer is still alive: what it had taken is given back at once,
    // and its error text is not charged.
    EXPECT_EQ(budget.used(), 0u);
    const json_answer small =
        swipe_answer(*scene_.shared_snapshot(), "path=0,10,80,10&step=10", {&budget, nullptr});
    EXPECT_EQ(small.status, 200);
    // The budget decides whether an answer is made, not what it says.
    EXPECT_EQ(small.text(), swipe_answer(scene_, "path=0,10,80,10&step=10").text());
    // An answer stays charged for as long as it lives, so the one that follows adds to it.
    EXPECT_GE(budget.used(), small.text().size());
    const json_answer felt =
        feel_answer(*scene_.shared_snapshot(), "x=22.5&y=4", {&budget, nullptr});
    EXPECT_EQ(felt.text(), feel_answer(scene_, "x=22.5&y=4").text());
    EXPECT_GE(budget.used(), small.text().size() + felt.text().size());
  }
  // Leaving the block destroyed the answers, and with them their charge.
  EXPECT_EQ(budget.used(), 0u);
  // The peak shows that even the refused swipe did not go past the limit on its way.
  EXPECT_LE(budget.peak(), budget.limit());
}

TEST_F(fingertip_answers, AreRefusedWhenNoTurnComesWithinASecond) {
  live_settings none_at_once;
  // With no turns at all, each feel or swipe waits out its full second, so no other load is needed
  // to bring about the refusal.
  none_at_once.heavy_at_once = 0;
  std::string printed;
  // Declared after the string its callback writes to, so the view is gone before the string is.
  live_view live(scene_, none_at_once, [&](std::string_view line) { printed = line; });
  ASSERT_TRUE(scene_.diag_set_server_enabled(true, "/diag"));
  const std::string base = live.url_path() + "/diag/";
  for (const char *target : {"feel?x=1&y=1", "swipe?path=0,0,1,1"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = testing::http_get(live.port(), base + target);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 503) << target;
    EXPECT_EQ(reply->header("retry-after"), "1");
    // A little under one second, to leave room for timers; an immediate refusal would still fail
    // here.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
  }
  // The page and the scene are not counted among them.
  EXPECT_EQ(testing::http_get(live.port(), base + "scene.json")->status, 200);
  EXPECT_EQ(testing::http_get(live.port(), base)->status, 200);
}

TEST_F(fingertip_answers, AreServedUnderTheLiveViewsUrl) {
  std::string printed;  // the view's URL, as it tells the user
  // Each line replaces the one before, so after the switch the string holds the last line printed.
  live_view live(scene_, {}, [&](std::string_view line) { printed = line; });
  ASSERT_TRUE(scene_.diag_set_server_enabled(true, "/diag"));
  std::smatch m;
  // Captures everything after the port up to the next space: the secret and the prefix with its
  // slash, to which the targets are appended.
  static const std::regex url(R"(live view at http://127\.0\.0\.1:[0-9]+(/\S*))");
  ASSERT_TRUE(std::regex_search(printed, m, url)) << printed;
  const std::string base = m[1];
  const auto get = [&](const std::string &target) {
    const auto reply = testing::http_get(live.port(), base + target);
    EXPECT_TRUE(reply) << target << ": " << reply.error();
    return reply ? *reply : testing::http_reply{};
  };

  const testing::http_reply feel = get("feel?x=22.5&y=4");
  EXPECT_EQ(feel.status, 200);
  EXPECT_EQ(feel.header("content-type"), "application/json");
  EXPECT_EQ(feel.body, feel_answer(scene_, "x=22.5&y=4").text());
  // The commas are sent as %2C, so equality with the plain query shows that the value is decoded
  // before it is split.
  const testing::http_reply swipe = get("swipe?path=0%2C10%2C80%2C10&step=10");
  EXPECT_EQ(swipe.status, 200);
  EXPECT_EQ(swipe.body, swipe_answer(scene_, "path=0,10,80,10&step=10").text());
  const testing::http_reply refused = get("feel?x=1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  // The query is a good one, so the 404 comes from the extra path segment alone.
  EXPECT_EQ(get("feel/more?x=1&y=1").status, 404);
}

}  // namespace
}  // namespace zentile::emulator::live
