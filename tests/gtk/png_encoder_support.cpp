/*
 * Builds PNG byte streams for the decoder tests. encode_png filters each row of plain samples,
 * puts the filter number in front of it, compresses the rows as one zlib stream and wraps the
 * parts in chunks made by png_chunk. A picture isn't validated, so a test can ask for a header
 * that doesn't fit its samples. The samples must still hold width times height times channels
 * bytes, because the filter loop reads that many.
 */
#include "gtk/png_encoder.hpp"

#include <cstdlib>

#include <gio/gio.h>

namespace quillop::test_support {
namespace {

std::uint32_t crc32_of(unsigned char const* data, std::size_t size) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 24));
  out.push_back(static_cast<unsigned char>(value >> 16));
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

std::vector<unsigned char> deflate(std::vector<unsigned char> const& raw) {
  auto* converter = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9));
  // One convert call takes the whole input, so the buffer must hold the whole output; the extra 64
  // bytes leave room for tiny input that grows.
  std::vector<unsigned char> out(raw.size() * 2 + 64);
  gsize read = 0, written = 0;
  g_converter_convert(converter, raw.data(), raw.size(), out.data(), out.size(),
                      G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(converter);
  out.resize(written);
  return out;
}

int channels_of(int color_type) {
  switch (color_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    default:
      return 4;
  }
}

// Ties go to a, then b, then c, as the decoder must also do. With a=2, b=8, c=4, p is 6 and the
// distances are 4, 2 and 2, so b wins and 8 is returned.
unsigned char paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

}  // namespace

std::vector<unsigned char> png_chunk(std::string const& type,
                                     std::vector<unsigned char> const& data) {
  std::vector<unsigned char> out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length, hence the skip of 4; the count assumes a
  // type of four characters.
  put_be32(out, crc32_of(out.data() + 4, data.size() + 4));
  return out;
}

std::vector<unsigned char> encode_png(PngPicture const& picture) {
  // One byte per sample, whatever bit_depth says; that field reaches only the header.
  std::size_t bpp = static_cast<std::size_t>(channels_of(picture.color_type));
  std::size_t stride = picture.width * bpp;
  std::vector<unsigned char> raw;
  for (std::size_t y = 0; y < picture.height; ++y) {
    unsigned char filter = picture.filters.empty() ? 0 : picture.filters[y % picture.filters.size()];
    raw.push_back(filter);
    unsigned char const* cur = picture.samples.data() + y * stride;
    unsigned char const* prev = y > 0 ? cur - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      int left = x >= bpp ? cur[x - bpp] : 0, up = prev ? prev[x] : 0,
          up_left = prev && x >= bpp ? prev[x - bpp] : 0;
      // Predictions use the unfiltered neighbours, with 0 outside the picture. The difference
      // wraps modulo 256: 5 minus 250 is stored as 11.
      int predicted = filter == 1   ? left
                      : filter == 2 ? up
                      : filter == 3 ? (left + up) / 2
                      : filter == 4 ? paeth(left, up, up_left)
                                    : 0;
      raw.push_back(static_cast<unsigned char>(cur[x] - predicted));
    }
  }
  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> header;
  put_be32(header, picture.width);
  put_be32(header, picture.height);
  header.push_back(static_cast<unsigned char>(picture.bit_depth));
  header.push_back(static_cast<unsigned char>(picture.color_type));
  header.push_back(0);
  header.push_back(0);
  header.push_back(static_cast<unsigned char>(picture.interlace));
  auto append = [&](std::vector<unsigned char> const& chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  };
  append(png_chunk("IHDR", header));
  // PNG wants the palette before the transparency, and both before the image data.
  if (!picture.palette.empty()) append(png_chunk("PLTE", picture.palette));
  if (!picture.transparency.empty()) append(png_chunk("tRNS", picture.transparency));
  auto compressed = deflate(raw);
  // Two IDAT chunks: a decoder must join them.
  std::size_t half = compressed.size() / 2;
  append(png_chunk("IDAT",
                   {compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(half)}));
  append(png_chunk("IDAT",
                   {compressed.begin() + static_cast<std::ptrdiff_t>(half), compressed.end()}));
  append(png_chunk("IEND", {}));
  return out;
}

}  // namespace quillop::test_support
