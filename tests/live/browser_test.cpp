// The live view's page in a real browser, against the real emulator: a known scene,
// built through the library, is drawn where the scene says, follows the scene as it
// changes, shows a sprite's properties under the pointer, and shows the scene's values
// as text only.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "browser.h"
#include "emulator_scene.h"
#include "png_pixels.h"
#include "zentile.h"

namespace zentile::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr int page_width = 1000, page_height = 700;
constexpr auto draw_timeout = 20s;

struct rgb {
  int r, g, b;
};

// How a point of the page must look. The view's background and the untextured grey
// are the scene picture's colours; a disabled sprite is the grey dimmed over the view.
enum class looks { view, black, white, grey, dimmed };

const char *name(looks l) {
  switch (l) {
    case looks::view: return "the view's background";
    case looks::black: return "black";
    case looks::white: return "white";
    case looks::grey: return "untextured grey";
    case looks::dimmed: return "dimmed grey";
  }
  return "?";
}

bool near(const rgb &c, const rgb &want, int tolerance) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

constexpr rgb view_colour{40, 48, 72};

bool matches(const rgb &c, looks l) {
  switch (l) {
    case looks::view: return near(c, view_colour, 4);
    case looks::black: return near(c, {0, 0, 0}, 12);
    case looks::white: return near(c, {255, 255, 255}, 12);
    case looks::grey: return near(c, {128, 128, 128}, 6);
    case looks::dimmed:
      // Neither the view nor the grey, but between them.
      return !near(c, view_colour, 8) && !near(c, {128, 128, 128}, 8) && c.r > view_colour.r &&
             c.r < 128 && c.b > view_colour.b && c.b < 128;
  }
  return false;
}

// A point of the view (its own coordinates) and how it must look.
struct expectation {
  double x, y;
  looks look;
  const char *what;
};

// A screenshot, and where the page drew the view in it.
class shot {
 public:
  explicit shot(png_pixels pixels) : pixels_(std::move(pixels)) { locate_view(); }

  bool found() const { return found_; }
  rgb at_view_point(double x, double y) const {
    const auto px = static_cast<std::uint32_t>(std::lround(left_ + x * scale_));
    const auto py = static_cast<std::uint32_t>(std::lround(top_ + y * scale_));
    return pixel(px, py);
  }
  // The page point of a view point, for the mouse.
  std::pair<double, double> page_point(double x, double y) const {
    return {left_ + x * scale_, top_ + y * scale_};
  }

  // Empty when every expectation holds, else what did not.
  std::string mismatches(const std::vector<expectation> &expected) const {
    if (!found_) return "no view drawn";
    std::string out;
    for (const auto &e : expected) {
      const rgb c = at_view_point(e.x, e.y);
      if (!matches(c, e.look))
        out += fmt::format("{} at ({}, {}) should be {}, is ({}, {}, {}); ", e.what, e.x, e.y,
                           name(e.look), c.r, c.g, c.b);
    }
    return out;
  }

 private:
  rgb pixel(std::uint32_t x, std::uint32_t y) const {
    if (x >= pixels_.width || y >= pixels_.height) return {-1, -1, -1};
    const std::uint8_t *p = pixels_.at(x, y);
    return {p[0], p[1], p[2]};
  }

  // The view is the only thing of its colour: its bounding box places and scales it.
  void locate_view() {
    std::uint32_t left = pixels_.width, top = pixels_.height, right = 0, bottom = 0;
    for (std::uint32_t y = 0; y < pixels_.height; ++y)
      for (std::uint32_t x = 0; x < pixels_.width; ++x)
        if (near(pixel(x, y), view_colour, 2)) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    if (left > right || top > bottom) return;
    scale_ = (right - left + 1.0) / view_width;
    const double vertical = (bottom - top + 1.0) / view_height;
    found_ = scale_ > 0.5 && std::abs(vertical - scale_) < 0.03 * scale_;
    left_ = left;
    top_ = top;
  }

  png_pixels pixels_;
  bool found_ = false;
  double left_ = 0, top_ = 0, scale_ = 1;
};

class live_page : public emulator_scene_test {
 protected:
  void SetUp() override {
    emulator_scene_test::SetUp();
    if (!HasFatalFailure()) build_scene();
  }

  zentile_material material_of(zentile_texture t) {
    zentile_material m = 0;
    EXPECT_EQ(zentile_create_material(ctx_, &m), ZENTILE_OK);
    EXPECT_EQ(zentile_add_material_texture(ctx_, m, 0, t), ZENTILE_OK);
    return m;
  }

  // A square sprite at `depth`.
  zentile_sprite square(float x, float y, int side, float depth, zentile_material m) {
    const zentile_sprite s = sprite(x, y, side, side, m);
    EXPECT_EQ(zentile_set_sprite_depth(ctx_, s, depth), ZENTILE_OK);
    return s;
  }

  // The view; in it (view coordinates):
  //  - `moving_`, 80 × 80 at (20, 20): a 2 × 1 texture, black on the left, white on the right;
  //  - `turned_`, 60 × 60 at (130, 20), the same texture turned a quarter counter-clockwise
  //    about its centre: white above, black below;
  //  - `far_`, 80 × 80 at (220, 20), no material (grey), depth 1, added to the view last;
  //  - `near_`, 60 × 60 at (260, 60), all white, depth 0: over `far_` where they meet;
  //  - `hidden_`, 50 × 50 at (330, 130), grey and disabled: dimmed.
  void build_scene() {
    create_view();
    if (HasFatalFailure()) return;
    const zentile_material halves = material_of(texture(2, 1, {0, 255}));
    const zentile_material white = material_of(texture(1, 1, {255}));
    moving_ = square(20, 20, 80, 0, halves);
    turned_ = square(130, 20, 60, 0, halves);
    ASSERT_EQ(zentile_set_sprite_rotation(ctx_, turned_, 1.5707964f, 30.0f, 30.0f), ZENTILE_OK);
    near_ = square(260, 60, 60, 0, white);
    far_ = square(220, 20, 80, 1, 0);
    hidden_ = square(330, 130, 50, 0, 0);
    ASSERT_EQ(zentile_set_sprite_enabled(ctx_, hidden_, false), ZENTILE_OK);
    for (const zentile_sprite s : {moving_, turned_, near_, far_, hidden_})
      ASSERT_EQ(zentile_add_sprite(ctx_, view_, s), ZENTILE_OK);
  }

  std::unique_ptr<browser> open(const std::string &url) {
    auto b = browser::launch(page_width, page_height);
    if (!b) {
      ADD_FAILURE() << b.error();
      return nullptr;
    }
    if (const auto loaded = (*b)->open(url); !loaded) {
      ADD_FAILURE() << loaded.error();
      return nullptr;
    }
    return std::move(*b);
  }

  // Screenshots until every expectation holds, or the time is up; then the last one.
  std::optional<shot> drawn_as(browser &b, const std::vector<expectation> &expected) {
    const auto deadline = clock::now() + draw_timeout;
    std::string last_fault;
    std::vector<std::uint8_t> last_png;
    for (;;) {
      auto png = b.screenshot();
      if (!png) {
        ADD_FAILURE() << png.error() << "\n" << b.log();
        return std::nullopt;
      }
      auto pixels = decode_png(*png, PNG_FORMAT_RGB);
      if (!pixels) {
        ADD_FAILURE() << pixels.error();
        return std::nullopt;
      }
      shot s(std::move(*pixels));
      last_fault = s.mismatches(expected);
      if (last_fault.empty()) return s;
      last_png = std::move(*png);
      if (clock::now() >= deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    const auto kept = std::filesystem::path(::testing::TempDir()) / "zentile-live-page.png";
    std::ofstream(kept, std::ios::binary)
        .write(reinterpret_cast<const char *>(last_png.data()),
               static_cast<std::streamsize>(last_png.size()));
    ADD_FAILURE() << "the page never looked as expected: " << last_fault
                  << "(last screenshot: " << kept.string() << ")";
    return std::nullopt;
  }

  zentile_sprite moving_ = 0, turned_ = 0, far_ = 0, near_ = 0, hidden_ = 0;
};

// What stays where it is while `moving_` moves.
const std::vector<expectation> the_others = {
    {160, 32, looks::white, "the turned sprite's upper part"},
    {160, 68, looks::black, "the turned sprite's lower part"},
    {240, 40, looks::grey, "the far sprite"},
    {280, 80, looks::white, "the near sprite over the far one"},
    {305, 110, looks::white, "the near sprite"},
    {355, 155, looks::dimmed, "the disabled sprite"},
    {10, 190, looks::view, "the background"},
    {200, 150, looks::view, "the background"},
};

std::vector<expectation> with_others(std::vector<expectation> e) {
  e.insert(e.end(), the_others.begin(), the_others.end());
  return e;
}

TEST_F(live_page, DrawsTheSceneAndFollowsIt) {
  const std::string url = enable("/zentile live").url;
  ASSERT_TRUE(url.ends_with("/zentile%20live/")) << url;
  const auto b = open(url);
  ASSERT_TRUE(b);

  ASSERT_TRUE(drawn_as(*b, with_others({
                               {40, 60, looks::black, "the moving sprite's left half"},
                               {80, 60, looks::white, "the moving sprite's right half"},
                               {60, 150, looks::view, "where the moving sprite will be"},
                           })));

  // The same page, not reloaded, follows the scene.
  ASSERT_EQ(zentile_set_sprite_position(ctx_, moving_, 20.0f, 110.0f), ZENTILE_OK);
  ASSERT_TRUE(drawn_as(*b, with_others({
                               {40, 60, looks::view, "where the moving sprite was"},
                               {80, 60, looks::view, "where the moving sprite was"},
                               {40, 150, looks::black, "the moved sprite's left half"},
                               {80, 150, looks::white, "the moved sprite's right half"},
                           })));

  // Switched off, the page says so and draws nothing new.
  ASSERT_EQ(zentile_diag_set_server_enabled(ctx_, false, ""), ZENTILE_OK);
  const auto deadline = clock::now() + draw_timeout;
  std::string status;
  while (clock::now() < deadline) {
    status = b->evaluate("document.getElementById('status').textContent").value_or("");
    if (status.find("Cannot read the scene") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find("Cannot read the scene"), std::string::npos) << status;
}

TEST_F(live_page, ShowsASpritesPropertiesUnderThePointer) {
  const auto b = open(enable("/zentile").url);
  ASSERT_TRUE(b);
  const auto s = drawn_as(*b, the_others);
  ASSERT_TRUE(s);

  const auto [x, y] = s->page_point(60, 60);  // the moving sprite's centre
  ASSERT_TRUE(b->move_mouse(x, y));
  const std::string tip_text =
      "[...document.querySelectorAll('#tip strong, #tip dt, #tip dd')]"
      ".map(e => e.textContent).join('|') + '|' + getComputedStyle(tip).display";
  const auto deadline = clock::now() + draw_timeout;
  std::string tip;
  while (clock::now() < deadline) {
    tip = b->evaluate(tip_text).value_or("");
    if (tip.find("|block") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(tip.find(fmt::format("sprite {}|", moving_)), std::string::npos) << tip;
  EXPECT_NE(tip.find("position|(20, 20)|size|80 × 80|"), std::string::npos) << tip;
  EXPECT_NE(tip.find("|block"), std::string::npos) << tip;
}

TEST_F(live_page, ShowsTheScenesValuesAsText) {
  // A path that would be markup if the page wrote it as such.
  const char *path = "/<img src=x onerror=document.title='taken'>";
  const auto b = open(enable(path).url);
  ASSERT_TRUE(b);
  ASSERT_TRUE(drawn_as(*b, the_others));
  const auto shown = b->evaluate(
      "document.title + '|' + document.querySelectorAll('img:not([src^=\"texture/\"])').length"
      " + '|' + document.getElementById('resources').textContent");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->starts_with("zentile live view|0|")) << *shown;
  EXPECT_NE(shown->find(std::string("\"") + path + "\""), std::string::npos) << *shown;
}

}  // namespace
}  // namespace zentile::testing
