#pragma once

// PNG images made in the tests, with each row's filter chosen, so the decoder meets every
// filter and colour type a real icon file can hold.

#include <cstdint>
#include <string>
#include <vector>

namespace quillop::test_support {

struct PngPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  int interlace = 0;
  // Unfiltered samples, row after row.
  std::vector<unsigned char> samples;
  // The filter of row y is filters[y % size]; empty: none.
  std::vector<unsigned char> filters;
  std::vector<unsigned char> palette;
  std::vector<unsigned char> transparency;
};

std::vector<unsigned char> encode_png(PngPicture const& picture);

inline PngPicture png_picture(std::uint32_t width, std::uint32_t height, int color_type) {
  PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  return picture;
}

// A chunk with a correct checksum, for building damaged files by hand.
std::vector<unsigned char> png_chunk(std::string const& type,
                                     std::vector<unsigned char> const& data);

}  // namespace quillop::test_support
