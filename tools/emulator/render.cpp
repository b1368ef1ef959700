#include "render.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "fingertip.h"
#include "replace_file.h"

namespace zentile::emulator {

namespace {

// Paints views and sprites in the order they stack, each pixel as the fingertip reads
// the desktop point at its centre.
class painter {
 public:
  painter(const scene_index &scene, picture &image) : scene_(scene), image_(image) {}

  void view(const laid_view &v) {
    fill(v.area, [&](double x, double y) -> std::optional<rgba> {
      if (!v.area.holds(x, y)) return std::nullopt;
      return view_background;
    });
    // Drawn after the background, which has already covered whatever earlier views left in this
    // area.
    for (const stacked_sprite &s : v.sprites) sprite(s, v.area);
  }

 private:
  // Sets every pixel whose centre may lie in `r` (desktop coordinates) to shade(x, y) of
  // that centre, in desktop coordinates; a shade of nullopt leaves it. The range is a
  // pixel wider on each side than `r`: the shade decides exactly.
  template <class Shade>
  void fill(const rect &r, Shade &&shade) {
    const auto span = [&](double lo, double hi, double origin, std::int32_t extent) {
      // Clamped while still a double: converting a value outside the int32 range would be
      // undefined, and a rectangle may reach far beyond the picture.
      const auto edge = [&](double t) {
        return static_cast<std::int32_t>(std::clamp(t, 0.0, static_cast<double>(extent)));
      };
      if (!(lo < hi)) return std::pair{0, 0};  // also when either is not a number
      // For 10 to 20 with origin 4 and scale 0.5, the edges are 3 - 1 = 2 and 8 + 1 = 9, so pixels
      // 2 to 8 are tried. The centres of 2 and 8 are at 9 and 21, outside the rectangle, and the
      // shade turns them down.
      return std::pair{edge(std::floor((lo - origin) * image_.scale) - 1),
                       edge(std::ceil((hi - origin) * image_.scale) + 1)};
    };
    const auto [x0, x1] = span(r.left, r.right, image_.origin_x, image_.width);
    const auto [y0, y1] = span(r.top, r.bottom, image_.origin_y, image_.height);
    for (std::int32_t y = y0; y < y1; ++y) {
      for (std::int32_t x = x0; x < x1; ++x) {
        // The inverse of the mapping in span, taken at the pixel's centre: with origin 4 and scale
        // 0.5, pixel 3 is at 4 + 3.5 / 0.5 = 11.
        const double dx = image_.origin_x + (x + 0.5) / image_.scale;
        const double dy = image_.origin_y + (y + 0.5) / image_.scale;
        if (const std::optional<rgba> colour = shade(dx, dy))
          image_.pixels[static_cast<std::size_t>(y) * image_.width + x] = *colour;
      }
    }
  }

  // Slot 0 of the sprite's material, when its texture has samples to show.
  std::optional<std::pair<const slot_state *, texture_samples>> shown_slot(
      const sprite_state &s) const {
    // A break anywhere in the chain from material to texture to samples gives nullopt, which
    // sprite() paints as untextured_sprite.
    const material_state *m = scene_.material(s.material);
    if (!m) return std::nullopt;
    const texture_state *t = scene_.texture(m->slots[0].texture);
    const auto samples = t ? samples_of(*t) : std::nullopt;
    if (!samples) return std::nullopt;
    return std::pair{&m->slots[0], *samples};
  }

  void sprite(const stacked_sprite &s, const rect &view_area) {
    const rect b = s.where.bounds();
    // The overlap of sprite and view. When they do not meet, a low edge is not below its high edge
    // and fill() visits nothing.
    const rect area{std::max(b.left, view_area.left), std::max(b.top, view_area.top),
                    std::min(b.right, view_area.right), std::min(b.bottom, view_area.bottom)};
    // Looked up once for the sprite, since it does not depend on the pixel.
    const auto slot = shown_slot(*s.sprite);
    fill(area, [&](double x, double y) -> std::optional<rgba> {
      if (!view_area.holds(x, y)) return std::nullopt;  // clipped to its view
      const auto fractions = s.where.fractions_at(x, y);
      // A point without fractions keeps what was drawn beneath it.
      if (!fractions) return std::nullopt;
      if (!slot) return untextured_sprite;
      const slot_reading r =
          read_slot(*slot->first, slot->second, fractions->first, fractions->second);
      return r.at ? grey(r.at->sample) : untextured_sprite;
    });
  }

  // Both are references, so the index and the image must outlive the painter, and the image needs
  // its origin, scale, size and pixels before anything is drawn.
  const scene_index &scene_;
  picture &image_;
};

}  // namespace

std::expected<picture, std::string> render(const scene_snapshot &snapshot) {
  const scene_index scene(snapshot);
  const auto &views = scene.views();
  // front() below needs at least one view.
  if (views.empty()) return std::unexpected("no enabled view has an area to draw");
  rect desktop = views.front().area;
  for (const laid_view &v : views)
    desktop = {std::min(desktop.left, v.area.left), std::min(desktop.top, v.area.top),
               std::max(desktop.right, v.area.right), std::max(desktop.bottom, v.area.bottom)};

  picture image;
  // Rounding outwards keeps partly covered units in the picture: a desktop from -0.5 to 99.2 gets
  // origin -1 and width 100 - (-1) = 101.
  image.origin_x = std::floor(desktop.left);
  image.origin_y = std::floor(desktop.top);
  const double width = std::ceil(desktop.right) - image.origin_x;
  const double height = std::ceil(desktop.bottom) - image.origin_y;
  // One factor for both axes keeps the proportions, and the cap of 1 means small desktops are not
  // enlarged. An area of 8192 by 2048 gets scale 0.5 and becomes 4096 by 1024.
  image.scale = std::min(1.0, max_picture_side / std::max(width, height));
  // The upper clamp matters when rounding leaves the product just above the limit, which ceil
  // would turn into one pixel too many.
  image.width =
      std::clamp(static_cast<std::int32_t>(std::ceil(width * image.scale)), 1, max_picture_side);
  image.height =
      std::clamp(static_cast<std::int32_t>(std::ceil(height * image.scale)), 1, max_picture_side);
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, outside_views);

  // Views in handle order, a later one over an earlier one.
  painter paint(scene, image);
  for (const laid_view &v : views) paint.view(v);
  return image;
}

namespace {

// stb_image_write deflates with zlib: better and faster than its own, and the same on
// both platforms. It frees the block with free().
unsigned char *zlib_compress(unsigned char *data, int length, int *out_length, int) {
  uLongf size = compressBound(static_cast<uLong>(length));
  auto *out = static_cast<unsigned char *>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(size);
  return out;
}

}  // namespace

}  // namespace zentile::emulator

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS zentile::emulator::zlib_compress
// Its folder is a system include directory: the header's own warnings are not ours.
#include <stb_image_write.h>

namespace zentile::emulator {

namespace {

// `channels` bytes a pixel (1 grey, 4 RGBA), `stride` bytes a row, as PNG bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode(int channels, std::int32_t width,
                                                             std::int32_t height, int stride,
                                                             const void *pixels) {
  struct output {
    std::vector<std::uint8_t> bytes;
    bool failed = false;
  } out;
  // No exception may leave through the encoder, which frees its block after the call.
  const auto append = [](void *context, void *data, int size) {
    auto *to = static_cast<output *>(context);
    const auto *from = static_cast<const std::uint8_t *>(data);
    try {
      to->bytes.insert(to->bytes.end(), from, from + size);
    } catch (const std::bad_alloc &) {
      to->failed = true;
    }
  };
  if (stbi_write_png_to_func(append, &out, width, height, channels, pixels, stride) == 0 ||
      out.failed)
    return std::unexpected(std::string("PNG encoding failed: no memory"));
  return std::move(out.bytes);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const picture &image) {
  static_assert(sizeof(rgba) == 4);
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
    return std::unexpected("the picture has no pixels");
  return encode(4, image.width, image.height, image.width * 4, image.pixels.data());
}

std::expected<std::vector<std::uint8_t>, std::string> encode_grey_png(
    size2 size, std::span<const std::uint8_t> samples) {
  if (size.width <= 0 || size.height <= 0 ||
      samples.size() !=
          static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height))
    return std::unexpected("the texture has no samples");
  return encode(1, size.width, size.height, size.width, samples.data());
}

std::expected<void, std::string> write_scene_png(const scene_snapshot &snapshot,
                                                 const std::string &path) {
  auto image = render(snapshot);
  if (!image) return std::unexpected(image.error());
  const auto bytes = encode_png(*image);
  if (!bytes) return std::unexpected(bytes.error());
  return replace_file(path, std::as_bytes(std::span(*bytes)));
}

void draw_scene_picture(const scene &s, const std::string &path) {
  if (path.empty()) {
    std::fprintf(stderr, "zentile-emulator: no picture without --picture FILE\n");
  } else if (const auto written = write_scene_png(s.snapshot(), path); !written) {
    std::fprintf(stderr, "zentile-emulator: picture: %s\n", written.error().c_str());
  }
}

}  // namespace zentile::emulator
