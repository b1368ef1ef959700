// The fingertip: what a finger touching the desktop at a point would feel in a snapshot,
// as the emulator reads the scene. The scene picture (render.h), the live view's feel
// and swipe answers and the Python testing helpers all go through these functions, so
// that what is drawn and what is felt cannot disagree. The model is described in
// docs/emulator.md ("The fingertip").
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene.h"

namespace zentile::emulator {

// A half-open rectangle on the desktop: a point on the right or bottom edge is outside.
struct rect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool holds(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The view's rectangle on the desktop, when it has one: a finite position and a positive
// size.
std::optional<rect> view_area(const view_state &view);

// A sprite laid into a view: its own coordinates (units from its top-left corner,
// before turning) on the desktop. Theta turns it counter-clockwise on the screen (y
// grows downwards) about its pivot.
class placement {
 public:
  // Nothing when the sprite cannot be placed: a width or height that is not positive,
  // or a position, pivot or theta that is not finite.
  static std::optional<placement> of(const sprite_state &sprite, const rect &view);

  std::pair<double, double> to_desktop(double lx, double ly) const;
  std::pair<double, double> to_local(double x, double y) const;
  // The fractions (s, t) of the sprite's width and height at a desktop point, each in
  // [0, 1), when the sprite covers it.
  std::optional<std::pair<double, double>> fractions_at(double x, double y) const;
  // The smallest upright rectangle around the turned sprite.
  rect bounds() const;

 private:
  double ox_ = 0, oy_ = 0;  // the sprite's top-left corner before turning, on the desktop
  double px_ = 0, py_ = 0;  // the pivot, in the sprite's coordinates
  double w_ = 0, h_ = 0;
  double cos_ = 1, sin_ = 0;
};

// A texture's samples as the sampler reads them, when it holds width * height of them.
struct texture_samples {
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t *samples = nullptr;
};
std::optional<texture_samples> samples_of(const texture_state &texture);

// What one slot gives at the sprite's fractions (s, t).
struct slot_reading {
  // Interpolated bilinearly from the slot's UV corners, before wrapping.
  double u = 0, v = 0;
  // The nearest texel once the wrapping mode brought (u, v) into the texture; nothing
  // when u or v is not finite.
  struct texel {
    std::int32_t column = 0, row = 0;
    std::uint8_t sample = 0;
  };
  std::optional<texel> at;
};
slot_reading read_slot(const slot_state &slot, const texture_samples &texture, double s, double t);

// A sprite of a view, placed.
struct stacked_sprite {
  const sprite_state *sprite;
  placement where;
};

// An enabled view with an area, and its sprites in the order it stacks them.
struct laid_view {
  const view_state *view;
  rect area;
  // The enabled sprites that can be placed, farthest first: a larger depth below a
  // smaller one, equal depths in the order the view got them (a later one on top), a
  // depth that is not a number farthest of all.
  std::vector<stacked_sprite> sprites;
};

// A snapshot's views laid out and its resources by handle. Refers into the snapshot,
// which must outlive it.
class scene_index {
 public:
  explicit scene_index(const scene_snapshot &snapshot);

  // In handle order: a later one lies over an earlier one.
  const std::vector<laid_view> &views() const { return views_; }
  const material_state *material(handle id) const;
  const texture_state *texture(handle id) const;

 private:
  std::vector<laid_view> views_;
  std::unordered_map<handle, const material_state *> materials_;
  std::unordered_map<handle, const texture_state *> textures_;
};

// What a fingertip at desktop point (x, y) feels.
struct feeling {
  double x = 0, y = 0;
  handle view = 0;      // the topmost enabled view holding the point; 0: none
  handle sprite = 0;    // the topmost enabled sprite of that view there; 0: none
  handle material = 0;  // that sprite's material; 0: none
  double s = 0, t = 0;  // the point's fractions of the sprite, when there is one
  struct slot {
    std::int32_t index = 0;
    handle texture = 0;
    slot_reading reading;
  };
  // Every slot of the material holding a texture with samples, in index order.
  std::vector<slot> slots;
};
feeling feel(const scene_index &scene, double x, double y);

}  // namespace zentile::emulator
