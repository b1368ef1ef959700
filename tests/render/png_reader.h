// Reading a scene picture back from its PNG bytes, as any viewer would: with libpng on
// Linux, with stb_image on Windows (the cross build has no libpng; the emulator writes
// through stb_image_write on both).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <stb_image.h>
#else
#  include "png_pixels.h"
#endif
#include "render.h"

namespace zentile::emulator {

// The picture as a viewer sees it: decoded from the PNG bytes.
struct decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<rgba> pixels;

  const rgba &at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
  // One row: a sample's grey level, or one of the markers below.
  std::vector<int> row(std::uint32_t y) const;
};

constexpr int none = -1;      // transparent: outside every enabled view
constexpr int bg = -2;        // the view's background
constexpr int not_grey = -3;  // any other colour: never drawn

inline std::vector<int> decoded::row(std::uint32_t y) const {
  std::vector<int> r;
  for (std::uint32_t x = 0; x < width; ++x) {
    const rgba &p = at(x, y);
    if (p == outside_views)
      r.push_back(none);
    else if (p == view_background)
      r.push_back(bg);
    else if (p == grey(p.r))
      r.push_back(p.r);
    else
      r.push_back(not_grey);
  }
  return r;
}

#if defined(_WIN32)
inline decoded decode(const std::vector<std::uint8_t> &png_bytes) {
  int width = 0, height = 0, channels = 0;
  unsigned char *pixels = stbi_load_from_memory(
      png_bytes.data(), static_cast<int>(png_bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    ADD_FAILURE() << "not a PNG: " << stbi_failure_reason();
    return {};
  }
  EXPECT_EQ(channels, 4) << "stored as 8-bit RGBA";
  decoded d{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  for (std::size_t i = 0; i < std::size_t{d.width} * d.height; ++i)
    d.pixels.push_back({pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], pixels[4 * i + 3]});
  stbi_image_free(pixels);
  return d;
}
#else
inline decoded decode(const std::vector<std::uint8_t> &png_bytes) {
  const auto image = testing::decode_png(png_bytes, PNG_FORMAT_RGBA);
  if (!image) {
    ADD_FAILURE() << image.error();
    return {};
  }
  EXPECT_EQ(image->stored_format, PNG_FORMAT_RGBA) << "stored as 8-bit RGBA";
  decoded d{image->width, image->height, {}};
  for (std::uint32_t y = 0; y < d.height; ++y)
    for (std::uint32_t x = 0; x < d.width; ++x) {
      const std::uint8_t *p = image->at(x, y);
      d.pixels.push_back({p[0], p[1], p[2], p[3]});
    }
  return d;
}
#endif

// The picture in a file; empty (width 0) when there is no readable file.
inline decoded decode_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return decode(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace zentile::emulator
