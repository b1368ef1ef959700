// A picture of the scene: what the enabled views and sprites of a snapshot look like on
// the desktop, as a PNG. Each pixel shows what the fingertip (fingertip.h) reads at its
// centre, slot 0 of the sprite's material; how the emulator reads positions, rotation,
// depth, UV arrays and wrapping modes is in docs/emulator.md ("The scene picture", "The
// fingertip"); the real engine's meanings are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "scene.h"

namespace zentile::emulator {

// A larger desktop area is scaled down to fit, so a picture never exceeds
// max_picture_side² pixels whatever sizes the clients set.
inline constexpr std::int32_t max_picture_side = 4096;

struct rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const rgba &, const rgba &) = default;
};

inline constexpr rgba grey(std::uint8_t level) { return {level, level, level, 255}; }

// Samples are grey levels. A view's background is not grey, so it cannot pass for a
// sample; outside every enabled view the picture is transparent.
inline constexpr rgba view_background = {40, 48, 72, 255};
inline constexpr rgba outside_views = {0, 0, 0, 0};
// A sprite with no samples to show (no material, nothing in slot 0, an empty texture).
inline constexpr rgba untextured_sprite = grey(128);

struct picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The desktop point at the top-left corner of pixel (0, 0), and pixels per desktop unit.
  double origin_x = 0.0;
  double origin_y = 0.0;
  double scale = 1.0;
  std::vector<rgba> pixels;  // row by row

  const rgba &at(std::int32_t x, std::int32_t y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// The desktop area of the enabled views with their sprites drawn in; an error text when
// no enabled view has an area to draw.
std::expected<picture, std::string> render(const scene_snapshot &snapshot);

// The picture as PNG bytes (8-bit RGBA).
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const picture &image);

// A texture's samples, row by row, as an 8-bit grey PNG of `size`; an error when they
// are not width * height bytes or the size is empty.
std::expected<std::vector<std::uint8_t>, std::string> encode_grey_png(
    size2 size, std::span<const std::uint8_t> samples);

// Renders the snapshot and writes the PNG to `path` through a temporary file beside it,
// so that a reader never sees half a picture.
std::expected<void, std::string> write_scene_png(const scene_snapshot &snapshot,
                                                 const std::string &path);

// The emulator's --picture: draws `s` into `path`, telling the user on standard error
// why it could not.
void draw_scene_picture(const scene &s, const std::string &path);

}  // namespace zentile::emulator
