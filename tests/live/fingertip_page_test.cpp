// The live view's fingertip in a real browser, against the real emulator: pointing
// shows what is felt there, dragging traces each slot's samples along the swipe, and
// the trace follows the scene. Screenshots are kept in the build folder for a reviewer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "browser.h"
#include "emulator_scene.h"
#include "zentile.h"

namespace zentile::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr auto wait_limit = 20s;

class fingertip_page : public emulator_scene_test {
 protected:
  void SetUp() override {
    emulator_scene_test::SetUp();
    if (HasFatalFailure()) return;
    build_scene();
    const std::string url = enable("/zentile").url;
    ASSERT_FALSE(url.empty());
    auto b = browser::launch(1000, 700);
    ASSERT_TRUE(b) << b.error();
    browser_ = std::move(*b);
    const auto opened = browser_->open(url);
    ASSERT_TRUE(opened) << opened.error();
    // Drawn once the slider is on the page.
    ASSERT_TRUE(wait_for("String(document.querySelectorAll('[data-sprite]').length)",
                         [](const std::string &n) { return n == "2"; }));
  }

  // A sprite of the view.
  zentile_sprite added(float x, float y, int width, int height, zentile_material m) {
    const zentile_sprite s = sprite(x, y, width, height, m);
    EXPECT_EQ(zentile_add_sprite(ctx_, view_, s), ZENTILE_OK);
    return s;
  }

  // The view, 400 × 200 at (100, 50) on the desktop; in it (view coordinates):
  //  - `slider_`, 256 × 20 at (40, 80): slot 0 a ramp 0 to 255 left to right, one texel
  //    a unit; slot 1 two halves, 50 and 220 (`halves_`);
  //  - `button_`, 40 × 40 at (320, 30): slot 0 all 200.
  void build_scene() {
    create_view();
    if (HasFatalFailure()) return;
    std::vector<std::uint8_t> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    zentile_material slider_material = 0, button_material = 0;
    ASSERT_EQ(zentile_create_material(ctx_, &slider_material), ZENTILE_OK);
    ASSERT_EQ(zentile_add_material_texture(ctx_, slider_material, 0, texture(256, 1, ramp)),
              ZENTILE_OK);
    halves_ = texture(2, 1, {50, 220});
    ASSERT_EQ(zentile_add_material_texture(ctx_, slider_material, 1, halves_), ZENTILE_OK);
    ASSERT_EQ(zentile_create_material(ctx_, &button_material), ZENTILE_OK);
    ASSERT_EQ(zentile_add_material_texture(ctx_, button_material, 0, texture(1, 1, {200})),
              ZENTILE_OK);
    slider_ = added(40, 80, 256, 20, slider_material);
    button_ = added(320, 30, 40, 40, button_material);
  }

  // Evaluates `expression` until `good` holds for its value, or the time is up.
  std::optional<std::string> wait_for(const std::string &expression,
                                      const std::function<bool(const std::string &)> &good) {
    const auto deadline = clock::now() + wait_limit;
    std::string last;
    for (;;) {
      const auto value = browser_->evaluate(expression);
      if (value) last = *value;
      if (value && good(*value)) return *value;
      if (clock::now() >= deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << expression << " never held; last value: " << last << "\n" << browser_->log();
    return std::nullopt;
  }

  // Where the page draws desktop point (x, y), by the page's own mapping.
  std::pair<double, double> page_point(double x, double y) {
    const auto at = browser_->evaluate(fmt::format(
        "(() => {{ const p = new DOMPoint({}, {}).matrixTransform("
        "document.getElementById('desktop').getScreenCTM()); return p.x + ',' + p.y; }})()",
        x, y));
    EXPECT_TRUE(at) << at.error();
    double px = 0, py = 0;
    if (at) {
      EXPECT_EQ(std::sscanf(at->c_str(), "%lf,%lf", &px, &py), 2) << *at;
    }
    return {px, py};
  }

  // A screenshot in the build folder, named in the test's output.
  void keep_screenshot(const std::string &name) {
    const auto png = browser_->screenshot();
    ASSERT_TRUE(png) << png.error();
    const auto path = std::filesystem::path(ZENTILE_SCREENSHOT_DIR) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(png->data()),
               static_cast<std::streamsize>(png->size()));
    std::cout << "screenshot: " << path.string() << "\n";
    RecordProperty("screenshot_" + name, path.string());
  }

  // The samples the trace drew for a slot (-1 where it is not felt), from the page's JSON
  // array; empty before there is a trace.
  static std::vector<int> traced(const std::string &text) {
    std::vector<int> out;
    static const std::regex item("null|[0-9]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), item);
         it != std::sregex_iterator(); ++it)
      out.push_back(it->str() == "null" ? -1 : std::stoi(it->str()));
    return out;
  }

  std::string trace_of(int slot) {
    return fmt::format(
        "(document.querySelector('#trace [data-slot=\"{}\"]') || {{dataset: {{}}}})"
        ".dataset.samples || ''",
        slot);
  }

  std::unique_ptr<browser> browser_;
  zentile_sprite slider_ = 0, button_ = 0;
  zentile_texture halves_ = 0;
};

TEST_F(fingertip_page, ShowsWhatIsFeltUnderThePointer) {
  // The button's centre: (100 + 320 + 20, 50 + 30 + 20) on the desktop.
  const auto [x, y] = page_point(440, 100);
  ASSERT_TRUE(browser_->move_mouse(x, y));
  const auto text = wait_for("document.getElementById('feel').textContent",
                             [](const std::string &t) { return t.find("sample 200") != t.npos; });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fmt::format("sprite{}", button_)), std::string::npos) << *text;
  EXPECT_NE(text->find(fmt::format("view{}", view_)), std::string::npos) << *text;
  EXPECT_NE(text->find("slot 0sample 200; u 0.5"), std::string::npos) << *text;
  keep_screenshot("fingertip-hover.png");

  // Over the view's background: a view, no sprite.
  const auto [bx, by] = page_point(130, 70);
  ASSERT_TRUE(browser_->move_mouse(bx, by));
  const auto background =
      wait_for("document.getElementById('feel').textContent",
               [](const std::string &t) { return t.find("spritenone") != t.npos; });
  ASSERT_TRUE(background);
  EXPECT_EQ(background->find("slot"), std::string::npos) << *background;
}

TEST_F(fingertip_page, TracesEachSlotAlongASwipeAndFollowsTheScene) {
  // Across the slider's middle row, from left of it (desktop x 120) to right of it (420):
  // the slider spans x 140 to 396 there.
  std::vector<std::pair<double, double>> drag;
  for (int i = 0; i <= 30; ++i) drag.push_back(page_point(120 + 10 * i, 140));
  ASSERT_TRUE(browser_->drag(drag));

  // Slot 0 rises from 0 to 255 over the slider and is not felt beside it. The page
  // traces the swipe while it is drawn: wait for the whole of it.
  const auto felt_of = [](const std::vector<int> &samples) {
    std::vector<int> out;
    for (int sample : samples)
      if (sample >= 0) out.push_back(sample);
    return out;
  };
  const auto ramp_text = wait_for(trace_of(0), [&](const std::string &t) {
    const std::vector<int> samples = traced(t);
    return !samples.empty() && samples.back() == -1 && !felt_of(samples).empty() &&
           felt_of(samples).back() >= 250;
  });
  ASSERT_TRUE(ramp_text);
  const std::vector<int> ramp = traced(*ramp_text);
  const std::vector<int> felt = felt_of(ramp);
  ASSERT_GT(felt.size(), 100u) << *ramp_text;
  EXPECT_EQ(ramp.front(), -1) << "left of the slider";
  EXPECT_LE(felt.front(), 5);
  EXPECT_TRUE(std::ranges::is_sorted(felt)) << *ramp_text;

  // Slot 1: its halves, 50 then 220.
  const auto halves_text = wait_for(trace_of(1), [](const std::string &t) { return !t.empty(); });
  ASSERT_TRUE(halves_text);
  std::vector<int> halves;
  for (int sample : traced(*halves_text))
    if (sample >= 0 && (halves.empty() || halves.back() != sample)) halves.push_back(sample);
  EXPECT_EQ(halves, (std::vector<int>{50, 220})) << *halves_text;
  const auto axis = browser_->evaluate("document.getElementById('trace-axis').textContent");
  ASSERT_TRUE(axis);
  EXPECT_NE(axis->find(fmt::format("over sprite {}.", slider_)), std::string::npos) << *axis;
  keep_screenshot("fingertip-swipe.png");

  // The application swaps the halves: the same trace, not swiped again, follows.
  const std::uint8_t swapped[] = {220, 50};
  ASSERT_EQ(zentile_set_texture_data(ctx_, halves_, swapped, 2, 1), ZENTILE_OK);
  const auto after = wait_for(trace_of(1), [&](const std::string &t) {
    std::vector<int> seen;
    for (int sample : traced(t))
      if (sample >= 0 && (seen.empty() || seen.back() != sample)) seen.push_back(sample);
    return seen == std::vector<int>{220, 50};
  });
  EXPECT_TRUE(after);
  keep_screenshot("fingertip-swipe-followed.png");
}

}  // namespace
}  // namespace zentile::testing
