#include "render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "replace_file.h"

namespace zentile::emulator {

namespace {

struct rect {
  double left, top, right, bottom;
};

bool finite(double v) { return std::isfinite(v); }

// The view's rectangle on the desktop, when it has one to draw.
std::optional<rect> view_rect(const view_state &view) {
  const double x = view.position.x, y = view.position.y;
  if (!finite(x) || !finite(y) || view.size.width <= 0 || view.size.height <= 0)
    return std::nullopt;
  return rect{x, y, x + view.size.width, y + view.size.height};
}

// A texture as the sampler reads it: samples row by row, width * height of them.
struct texture_view {
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t *samples = nullptr;
};

// The texel at coordinate t (in texels) under a wrapping mode: the nearest, in
// [0, extent).
std::int64_t wrap(double t, std::int32_t extent, std::int32_t mode) {
  const double n = extent;
  switch (static_cast<wrapping_mode>(mode)) {
    case wrapping_mode::clamp: break;  // the edge texels continue outwards
    case wrapping_mode::mirror:
      t = std::fmod(t, 2.0 * n);
      if (t < 0) t += 2.0 * n;
      if (t >= n) t = 2.0 * n - t;  // every second period runs backwards
      break;
    case wrapping_mode::repeat:
    default:  // the scene accepts no other mode; a picture must not fail over one
      t = std::fmod(t, n);
      if (t < 0) t += n;
      break;
  }
  return static_cast<std::int64_t>(std::clamp(std::floor(t), 0.0, n - 1.0));
}

// The sample at sprite-local fraction (s, t) in [0, 1)²: the UV corners interpolated
// bilinearly, scaled to texels, wrapped.
rgba sample(const texture_view &tex, const slot_state &slot, double s, double t) {
  const auto &uv = slot.uv;
  const double w_tl = (1 - s) * (1 - t), w_tr = s * (1 - t), w_br = s * t, w_bl = (1 - s) * t;
  const double u = w_tl * uv[0] + w_tr * uv[2] + w_br * uv[4] + w_bl * uv[6];
  const double v = w_tl * uv[1] + w_tr * uv[3] + w_br * uv[5] + w_bl * uv[7];
  if (!finite(u) || !finite(v)) return untextured_sprite;
  const std::int64_t x = wrap(u * tex.width, tex.width, slot.wrapping_mode);
  const std::int64_t y = wrap(v * tex.height, tex.height, slot.wrapping_mode);
  return grey(tex.samples[y * tex.width + x]);
}

class painter {
 public:
  painter(const scene_snapshot &snapshot, picture &image) : image_(image) {
    for (const auto &m : snapshot.materials) materials_.emplace(m.id, &m);
    for (const auto &t : snapshot.textures) textures_.emplace(t.id, &t);
    for (const auto &s : snapshot.sprites) sprites_.emplace(s.id, &s);
  }

  void view(const view_state &v, const rect &area) {
    const rect clip = to_pixels(area);
    fill(clip, [](double, double) { return view_background; });
    std::vector<const sprite_state *> drawn;
    for (handle id : v.sprites) {
      const auto it = sprites_.find(id);
      if (it != sprites_.end() && it->second->enabled) drawn.push_back(it->second);
    }
    // Farther first: a larger depth is drawn first and covered by smaller ones; equal
    // depths in the order the view got them. A depth that is not a number is farthest.
    const auto key = [](const sprite_state *s) {
      return std::isnan(s->depth) ? std::numeric_limits<float>::infinity() : s->depth;
    };
    std::ranges::stable_sort(drawn, [&](auto *a, auto *b) { return key(a) > key(b); });
    for (const sprite_state *s : drawn) sprite(*s, area, clip);
  }

 private:
  rect to_pixels(const rect &r) const {
    return {(r.left - image_.origin_x) * image_.scale, (r.top - image_.origin_y) * image_.scale,
            (r.right - image_.origin_x) * image_.scale,
            (r.bottom - image_.origin_y) * image_.scale};
  }

  // The pixels [first, last) of one row or column whose centres lie in [lo, hi).
  static std::pair<std::int32_t, std::int32_t> span(double lo, double hi, std::int32_t extent) {
    if (!(lo < hi)) return {0, 0};  // also when either is not a number
    const auto edge = [&](double t) {
      return static_cast<std::int32_t>(std::clamp(std::ceil(t - 0.5), 0.0, double(extent)));
    };
    return {edge(lo), edge(hi)};
  }

  // Sets every pixel whose centre lies in `r` (picture coordinates) to shade(x, y) of
  // that centre, given in desktop coordinates; a shade of nullopt leaves it.
  template <class Shade>
  void fill(const rect &r, Shade &&shade) {
    const auto [x0, x1] = span(r.left, r.right, image_.width);
    const auto [y0, y1] = span(r.top, r.bottom, image_.height);
    for (std::int32_t y = y0; y < y1; ++y) {
      for (std::int32_t x = x0; x < x1; ++x) {
        const double dx = image_.origin_x + (x + 0.5) / image_.scale;
        const double dy = image_.origin_y + (y + 0.5) / image_.scale;
        if (const std::optional<rgba> colour = shade(dx, dy))
          image_.pixels[static_cast<std::size_t>(y) * image_.width + x] = *colour;
      }
    }
  }

  // The texture in slot 0 of the sprite's material, when it has samples to read.
  std::optional<std::pair<texture_view, const slot_state *>> texture_of(const sprite_state &s) {
    const auto m = materials_.find(s.material);
    if (m == materials_.end()) return std::nullopt;
    const slot_state &slot = m->second->slots[0];
    const auto t = textures_.find(slot.texture);
    if (t == textures_.end()) return std::nullopt;
    const texture_state &tex = *t->second;
    const auto count = static_cast<std::uint64_t>(std::max(tex.size.width, 0)) *
                       static_cast<std::uint64_t>(std::max(tex.size.height, 0));
    if (count == 0 || !tex.samples || tex.samples->size() < count) return std::nullopt;
    return std::pair{texture_view{tex.size.width, tex.size.height, tex.samples->data()}, &slot};
  }

  void sprite(const sprite_state &s, const rect &view_area, const rect &clip) {
    const double w = s.size.width, h = s.size.height;
    const double px = s.pivot.x, py = s.pivot.y;
    // The sprite's top-left corner, in the view's coordinates.
    const double ox = view_area.left + s.position.x, oy = view_area.top + s.position.y;
    if (w <= 0 || h <= 0 || !finite(ox) || !finite(oy) || !finite(px) || !finite(py) ||
        !finite(s.theta))
      return;
    // Counter-clockwise on the screen (y grows downwards) by theta radians about the
    // pivot: local offset d goes to (dx c + dy s, -dx s + dy c).
    const double c = std::cos(s.theta), sn = std::sin(s.theta);
    const auto to_desktop = [&](double lx, double ly) {
      const double dx = lx - px, dy = ly - py;
      return std::pair{ox + px + dx * c + dy * sn, oy + py - dx * sn + dy * c};
    };
    rect bounds{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    const std::pair<double, double> corners[] = {{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}};
    for (const auto &[lx, ly] : corners) {
      const auto [x, y] = to_desktop(lx, ly);
      bounds = {std::min(bounds.left, x), std::min(bounds.top, y), std::max(bounds.right, x),
                std::max(bounds.bottom, y)};
    }
    const rect pixels = to_pixels(bounds);
    const rect area{std::max(pixels.left, clip.left), std::max(pixels.top, clip.top),
                    std::min(pixels.right, clip.right), std::min(pixels.bottom, clip.bottom)};
    const auto texture = texture_of(s);
    fill(area, [&](double x, double y) -> std::optional<rgba> {
      // Back into sprite-local coordinates: the inverse rotation about the pivot.
      const double ex = x - ox - px, ey = y - oy - py;
      const double lx = px + ex * c - ey * sn, ly = py + ex * sn + ey * c;
      if (lx < 0 || ly < 0 || lx >= w || ly >= h) return std::nullopt;
      if (!texture) return untextured_sprite;
      return sample(texture->first, *texture->second, lx / w, ly / h);
    });
  }

  picture &image_;
  std::unordered_map<handle, const material_state *> materials_;
  std::unordered_map<handle, const texture_state *> textures_;
  std::unordered_map<handle, const sprite_state *> sprites_;
};

}  // namespace

std::expected<picture, std::string> render(const scene_snapshot &snapshot) {
  std::vector<std::pair<const view_state *, rect>> views;
  rect desktop{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const view_state &v : snapshot.views) {
    if (!v.enabled) continue;
    const auto area = view_rect(v);
    if (!area) continue;
    views.emplace_back(&v, *area);
    desktop = {std::min(desktop.left, area->left), std::min(desktop.top, area->top),
               std::max(desktop.right, area->right), std::max(desktop.bottom, area->bottom)};
  }
  if (views.empty()) return std::unexpected("no enabled view has an area to draw");

  picture image;
  image.origin_x = std::floor(desktop.left);
  image.origin_y = std::floor(desktop.top);
  const double width = std::ceil(desktop.right) - image.origin_x;
  const double height = std::ceil(desktop.bottom) - image.origin_y;
  image.scale = std::min(1.0, max_picture_side / std::max(width, height));
  image.width =
      std::clamp(static_cast<std::int32_t>(std::ceil(width * image.scale)), 1, max_picture_side);
  image.height =
      std::clamp(static_cast<std::int32_t>(std::ceil(height * image.scale)), 1, max_picture_side);
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, outside_views);

  // Views in handle order, a later one over an earlier one.
  painter paint(snapshot, image);
  for (const auto &[v, area] : views) paint.view(*v, area);
  return image;
}

namespace {

// Pixels of `format`, `stride` bytes a row, as PNG bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode(png_uint_32 format, std::int32_t width,
                                                             std::int32_t height, png_int_32 stride,
                                                             const void *pixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels, stride, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + png.message);
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, pixels, stride, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + png.message);
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const picture &image) {
  static_assert(sizeof(rgba) == 4);
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
    return std::unexpected("the picture has no pixels");
  return encode(PNG_FORMAT_RGBA, image.width, image.height, image.width * 4, image.pixels.data());
}

std::expected<std::vector<std::uint8_t>, std::string> encode_grey_png(
    size2 size, std::span<const std::uint8_t> samples) {
  if (size.width <= 0 || size.height <= 0 ||
      samples.size() !=
          static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height))
    return std::unexpected("the texture has no samples");
  return encode(PNG_FORMAT_GRAY, size.width, size.height, size.width, samples.data());
}

std::expected<void, std::string> write_scene_png(const scene_snapshot &snapshot,
                                                 const std::string &path) {
  auto image = render(snapshot);
  if (!image) return std::unexpected(image.error());
  const auto bytes = encode_png(*image);
  if (!bytes) return std::unexpected(bytes.error());
  return replace_file(path, std::as_bytes(std::span(*bytes)));
}

}  // namespace zentile::emulator
