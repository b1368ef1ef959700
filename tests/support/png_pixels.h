// PNG bytes decoded as a browser or viewer would read them: by libpng (its users link
// PNG::PNG), or in the cross build, which has no libpng, by Debian's stb_image (its
// users put ZENTILE_STB_INCLUDE_DIR on their include path).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wconversion"
#  pragma GCC diagnostic ignored "-Wsign-conversion"
#  pragma GCC diagnostic ignored "-Wold-style-cast"
#  pragma GCC diagnostic ignored "-Wuseless-cast"
#  pragma GCC diagnostic ignored "-Wdouble-promotion"
#  pragma GCC diagnostic ignored "-Wshadow"
#  pragma GCC diagnostic ignored "-Wcast-qual"
#  pragma GCC diagnostic ignored "-Wunused-function"
#  define STB_IMAGE_STATIC
#  define STB_IMAGE_IMPLEMENTATION
#  define STBI_ONLY_PNG
#  include <stb_image.h>
#  pragma GCC diagnostic pop

// libpng's names for the formats the tests ask for.
using png_uint_32 = std::uint32_t;
inline constexpr png_uint_32 PNG_FORMAT_FLAG_ALPHA = 1, PNG_FORMAT_FLAG_COLOR = 2,
                             PNG_FORMAT_FLAG_LINEAR = 4;
inline constexpr png_uint_32 PNG_FORMAT_GRAY = 0, PNG_FORMAT_GA = PNG_FORMAT_FLAG_ALPHA,
                             PNG_FORMAT_RGB = PNG_FORMAT_FLAG_COLOR,
                             PNG_FORMAT_RGBA = PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA;
#else
#  include <png.h>
#endif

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
#if defined(_WIN32)
  const int size = static_cast<int>(data.size());
  int width = 0, height = 0, stored_channels = 0;
  if (!stbi_info_from_memory(data.data(), size, &width, &height, &stored_channels))
    return std::unexpected(std::string("not a PNG: ") + stbi_failure_reason());
  png_pixels out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // stb names a file by its channels only; a palette's are those it expands to.
  out.stored_format = (stored_channels >= 3 ? PNG_FORMAT_FLAG_COLOR : 0) |
                      (stored_channels % 2 == 0 ? PNG_FORMAT_FLAG_ALPHA : 0) |
                      (stbi_is_16_bit_from_memory(data.data(), size) ? PNG_FORMAT_FLAG_LINEAR : 0);
  out.channels =
      ((format & PNG_FORMAT_FLAG_COLOR) ? 3u : 1u) + ((format & PNG_FORMAT_FLAG_ALPHA) ? 1u : 0u);
  stbi_uc *pixels = stbi_load_from_memory(data.data(), size, &width, &height, &stored_channels,
                                          static_cast<int>(out.channels));
  if (pixels == nullptr)
    return std::unexpected(std::string("cannot decode: ") + stbi_failure_reason());
  out.bytes.assign(pixels, pixels + out.channels * out.width * out.height);
  stbi_image_free(pixels);
  return out;
#else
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
#endif
}

}  // namespace zentile::testing
