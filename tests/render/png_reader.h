// Reading a scene picture back from its PNG bytes with libpng, as any viewer would.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

inline decoded decode(const std::vector<std::uint8_t> &png_bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << png.message;
    return {};
  }
  EXPECT_EQ(png.format, PNG_FORMAT_RGBA) << "stored as 8-bit RGBA";
  png.format = PNG_FORMAT_RGBA;
  decoded d{png.width, png.height, std::vector<rgba>(png.width * png.height)};
  if (!png_image_finish_read(&png, nullptr, d.pixels.data(), 0, nullptr))
    ADD_FAILURE() << "cannot decode: " << png.message;
  return d;
}

// The picture in a file; empty (width 0) when there is no readable file.
inline decoded decode_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return decode(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace zentile::emulator
