#pragma once

// PNG images turned into the pixel rows a status-notifier host draws: 32-bit ARGB, each
// pixel as the bytes alpha, red, green, blue (network byte order), rows top to bottom.
// Decoded here with GIO's zlib stream because nothing lower in the build decodes PNG.
//
// Handles what icons are saved as: non-interlaced 8-bit greyscale, grey with alpha, RGB,
// RGBA and palette images (with a tRNS chunk for transparency). Other forms are refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillop::framework::gtk {

struct ArgbPixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // width * height * 4 bytes.
  std::vector<unsigned char> argb;
};

// Decodes `png`. Fails with a text that names what is wrong (signature, chunk, form, size,
// data); never reads past the input. Thread-safe.
std::expected<ArgbPixmap, std::string> decode_png_to_argb(std::span<unsigned char const> png);

}  // namespace quillop::framework::gtk
