// PNG bytes decoded with libpng, as a browser or viewer would read them. Its users link
// PNG::PNG.
#pragma once

#include <png.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zentile::testing {

struct png_pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  png_uint_32 stored_format = 0;  // PNG_FORMAT_* of the file itself
  std::size_t channels = 0;       // of `bytes`, as asked for
  std::vector<std::uint8_t> bytes;

  const std::uint8_t *at(std::uint32_t x, std::uint32_t y) const {
    return &bytes[(static_cast<std::size_t>(y) * width + x) * channels];
  }
};

// The image as `format` (PNG_FORMAT_GRAY, PNG_FORMAT_RGB, ...).
inline std::expected<png_pixels, std::string> decode_png(std::span<const std::uint8_t> data,
                                                         png_uint_32 format) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
    return std::unexpected(std::string("not a PNG: ") + png.message);
  png_pixels out;
  out.width = png.width;
  out.height = png.height;
  out.stored_format = png.format;
  png.format = format;
  out.channels = PNG_IMAGE_PIXEL_CHANNELS(format);
  out.bytes.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.bytes.data(), 0, nullptr))
    return std::unexpected(std::string("cannot decode: ") + png.message);
  return out;
}

}  // namespace zentile::testing
