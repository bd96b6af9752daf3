/*
 * Turns PNG bytes into ARGB rows in two passes: a walk over the chunks gathers the header fields,
 * palette, transparency and compressed data, then the pixels are inflated, unfiltered and
 * converted one by one. The second pass relies on limits checked in the first: sides of 1 to
 * max_side, 8 bits per sample, no interlacing and a known colour type. Buffer sizes come from the
 * header, and the inflated data must match them exactly. Failures travel up as texts in
 * std::expected, and the one state shared between calls is the checksum table.
 */
#include "framework/gtk/png_pixmap.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <gio/gio.h>

namespace quillop::framework::gtk {
namespace {

// Icons are small; the bound keeps a forged header from asking for gigabytes.
constexpr std::uint32_t max_side = 4096;

constexpr std::array<unsigned char, 8> png_signature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1a, '\n'};

// PNG stores its numbers high byte first, so 00 00 01 02 reads as 258. Working byte by byte suits
// unaligned input and either host byte order; widening before the shift keeps a first byte of 0x80
// or more out of the sign bit of an int.
std::uint32_t read_be32(unsigned char const* at) {
  return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) |
         std::uint32_t(at[3]);
}

// Each entry is the CRC of one byte value, worked out low bit first. For n = 128 seven plain
// shifts bring c to 1, and the eighth step then gives 0xedb88320.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32_of(unsigned char const* data, std::size_t size) {
  // Built on the first call; C++ makes the initialisation of a static local thread-safe, which
  // decoding on several threads at once depends on.
  static auto const table = make_crc_table();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Inflates a zlib stream into exactly `expected` bytes; more or fewer is damage.
std::expected<std::vector<unsigned char>, std::string> inflate_exactly(
    std::vector<unsigned char> const& compressed, std::size_t expected) {
  auto* converter = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB));
  // The spare byte tells a stream of the right length from one that is too long: without it, a
  // full buffer could mean either.
  std::vector<unsigned char> out(expected + 1);
  std::size_t in_at = 0, out_at = 0;
  std::string failure;
  for (;;) {
    gsize read = 0, written = 0;
    GError* error = nullptr;
    auto result = g_converter_convert(
        converter, compressed.data() + in_at, compressed.size() - in_at, out.data() + out_at,
        out.size() - out_at, G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    // Both counts advance before the result is examined, so the checks below see the totals
    // including this round.
    in_at += read;
    out_at += written;
    if (result == G_CONVERTER_ERROR) {
      failure = error ? error->message : "unknown error";
      g_clear_error(&error);
      break;
    }
    if (result == G_CONVERTER_FINISHED) break;
    // Reached only when the stream has not finished, so filling even the spare byte means there is
    // more data than declared.
    if (out_at == out.size()) {
      failure = "more pixel data than the header declares";
      break;
    }
    // A round that neither reads nor writes would repeat forever, so it ends the loop.
    if (read == 0 && written == 0) {
      failure = "the compressed data ends early";
      break;
    }
  }
  g_object_unref(converter);
  if (!failure.empty())
    return std::unexpected(fmt::format("PNG pixel data is damaged: {}", failure));
  // A stream can finish cleanly and still be short, or end exactly on the spare byte; both are
  // caught here.
  if (out_at != expected)
    return std::unexpected(fmt::format("PNG pixel data holds {} bytes where the header declares {}",
                                       out_at, expected));
  out.resize(expected);
  return out;
}

// Picks the neighbour (a left, b up, c up-left) closest to a + b - c, with ties going to a, then
// b. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and the result
// is 20. The tie order is part of the format, so changing it would corrupt pixels.
unsigned char paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  if (pb <= pc) return static_cast<unsigned char>(b);
  return static_cast<unsigned char>(c);
}

// Undoes the per-row filters in place; `data` holds height rows of 1 + stride bytes.
std::expected<void, std::string> unfilter(std::vector<unsigned char>& data, std::size_t height,
                                          std::size_t stride, std::size_t pixel_bytes) {
  // Rows must go top to bottom and bytes left to right, since the filters refer to neighbours that
  // are already restored.
  for (std::size_t y = 0; y < height; ++y) {
    unsigned char* row = data.data() + y * (stride + 1);
    unsigned char filter = row[0];
    unsigned char* cur = row + 1;
    // Points past the filter byte of the row above; the first row has none and counts its upper
    // neighbours as 0.
    unsigned char const* prev = y > 0 ? data.data() + (y - 1) * (stride + 1) + 1 : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // The left neighbour is the same channel of the previous pixel, not the previous byte: for
      // RGB it lies 3 bytes back.
      int left = x >= pixel_bytes ? cur[x - pixel_bytes] : 0;
      int up = prev ? prev[x] : 0;
      int up_left = prev && x >= pixel_bytes ? prev[x - pixel_bytes] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          // The sums wrap modulo 256 as the format requires: 250 + 10 is stored as 4.
          cur[x] = static_cast<unsigned char>(cur[x] + left);
          break;
        case 2:
          cur[x] = static_cast<unsigned char>(cur[x] + up);
          break;
        case 3:
          // The average is taken in int, so 200 and 100 give 150 rather than a wrapped sum.
          cur[x] = static_cast<unsigned char>(cur[x] + (left + up) / 2);
          break;
        case 4:
          cur[x] = static_cast<unsigned char>(cur[x] + paeth(left, up, up_left));
          break;
        default:
          return std::unexpected(fmt::format("PNG row {} has the unknown filter {}", y, filter));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<ArgbPixmap, std::string> decode_png_to_argb(std::span<unsigned char const> png) {
  if (png.size() < png_signature.size() ||
      !std::equal(png_signature.begin(), png_signature.end(), png.begin()))
    return std::unexpected(std::string("not a PNG image (no PNG signature)"));

  std::uint32_t width = 0, height = 0;
  int color_type = -1;
  std::vector<unsigned char> palette;       // RGB triples
  std::vector<unsigned char> transparency;  // tRNS bytes
  std::vector<unsigned char> compressed;
  bool seen_header = false, seen_end = false;

  std::size_t at = png_signature.size();
  while (!seen_end) {
    // A chunk takes at least 12 bytes: length, type and checksum at 4 each. Input that stops
    // before IEND also ends here.
    if (png.size() - at < 12) return std::unexpected(std::string("PNG image ends inside a chunk"));
    std::uint32_t length = read_be32(png.data() + at);
    // Compares the length with what remains instead of adding it to the position, so a huge
    // declared length cannot wrap past the check.
    if (length > png.size() - at - 12)
      return std::unexpected(std::string("PNG image ends inside a chunk"));
    unsigned char const* type_and_data = png.data() + at + 4;
    std::string_view type(reinterpret_cast<char const*>(type_and_data), 4);
    unsigned char const* data = type_and_data + 4;
    // The checksum covers the type and the data but not the length field.
    if (crc32_of(type_and_data, length + 4) != read_be32(data + length))
      return std::unexpected(fmt::format("PNG chunk {} fails its checksum", type));
    at += 12 + length;

    if (!seen_header && type != "IHDR")
      return std::unexpected(std::string("PNG image does not begin with its header"));
    if (type == "IHDR") {
      // The length is tested before the fields up to data[12] are read, and a second header is
      // refused so that the sizes cannot change midway.
      if (seen_header || length != 13)
        return std::unexpected(std::string("PNG header is malformed"));
      seen_header = true;
      width = read_be32(data);
      height = read_be32(data + 4);
      int bit_depth = data[8];
      color_type = data[9];
      if (width == 0 || height == 0 || width > max_side || height > max_side)
        return std::unexpected(
            fmt::format("PNG size {}x{} is outside 1..{}", width, height, max_side));
      if (data[12] != 0)
        return std::unexpected(std::string("interlaced PNG images are not supported"));
      if (data[10] != 0 || data[11] != 0)
        return std::unexpected(std::string("PNG header is malformed"));
      if (bit_depth != 8 || (color_type != 0 && color_type != 2 && color_type != 3 &&
                             color_type != 4 && color_type != 6))
        return std::unexpected(fmt::format(
            "PNG form (bit depth {}, colour type {}) is not supported; 8-bit images are", bit_depth,
            color_type));
    } else if (type == "PLTE") {
      if (length % 3 != 0 || length == 0 || length > 768)
        return std::unexpected(std::string("PNG palette is malformed"));
      palette.assign(data, data + length);
    } else if (type == "tRNS") {
      transparency.assign(data, data + length);
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so the pieces are joined before
      // inflating.
      compressed.insert(compressed.end(), data, data + length);
    } else if (type == "IEND") {
      seen_end = true;
    } else if (!(type[0] & 0x20)) {
      // A capital first letter, with bit 0x20 clear, marks a chunk the image cannot be understood
      // without. Others, such as gAMA, are skipped.
      return std::unexpected(fmt::format("PNG chunk {} is critical and unknown", type));
    }
  }
  if (compressed.empty()) return std::unexpected(std::string("PNG image has no pixel data"));
  if (color_type == 3 && palette.empty())
    return std::unexpected(std::string("PNG palette image has no palette"));

  std::size_t channels = color_type == 0   ? 1
                         : color_type == 2 ? 3
                         : color_type == 3 ? 1
                         : color_type == 4 ? 2
                                           : 4;
  // At 8 bits per sample the channel count is also the bytes per pixel. A 2x3 RGBA image has a
  // stride of 8 and inflates to 3 * 9 = 27 bytes, one filter byte per row included.
  std::size_t stride = std::size_t(width) * channels;
  auto raw = inflate_exactly(compressed, std::size_t(height) * (stride + 1));
  if (!raw) return std::unexpected(raw.error());
  if (auto undone = unfilter(*raw, height, stride, channels); !undone)
    return std::unexpected(undone.error());

  ArgbPixmap out;
  out.width = static_cast<std::int32_t>(width);
  out.height = static_cast<std::int32_t>(height);
  out.argb.resize(std::size_t(width) * height * 4);
  // A tRNS chunk of a grey or RGB image names one colour (16-bit samples) that is transparent.
  auto key_matches = [&](unsigned char const* px) {
    // The 16-bit samples are stored high byte first, so an 8-bit pixel can match only if the high
    // byte is 0: tRNS bytes 00 80 make grey 128 transparent.
    if (color_type == 0 && transparency.size() >= 2)
      return transparency[1] == px[0] && transparency[0] == 0;
    if (color_type == 2 && transparency.size() >= 6)
      return transparency[0] == 0 && transparency[1] == px[0] && transparency[2] == 0 &&
             transparency[3] == px[1] && transparency[4] == 0 && transparency[5] == px[2];
    return false;
  };
  for (std::size_t y = 0; y < height; ++y) {
    unsigned char const* row = raw->data() + y * (stride + 1) + 1;
    for (std::size_t x = 0; x < width; ++x) {
      unsigned char const* px = row + x * channels;
      unsigned char a = 255, r = 0, g = 0, b = 0;
      switch (color_type) {
        case 0:
          r = g = b = px[0];
          if (key_matches(px)) a = 0;
          break;
        case 2:
          r = px[0];
          g = px[1];
          b = px[2];
          if (key_matches(px)) a = 0;
          break;
        case 3: {
          std::size_t index = px[0];
          // The index comes from the pixel data and may exceed the palette. With 6 palette bytes,
          // index 1 ends at byte 5 and passes, while index 2 would need byte 8 and fails.
          if (index * 3 + 2 >= palette.size())
            return std::unexpected(
                fmt::format("PNG pixel uses palette entry {} of {}", index, palette.size() / 3));
          r = palette[index * 3];
          g = palette[index * 3 + 1];
          b = palette[index * 3 + 2];
          // tRNS may be shorter than the palette; entries beyond it stay opaque.
          if (index < transparency.size()) a = transparency[index];
          break;
        }
        case 4:
          r = g = b = px[0];
          a = px[1];
          break;
        case 6:
          r = px[0];
          g = px[1];
          b = px[2];
          a = px[3];
          break;
      }
      unsigned char* dst = out.argb.data() + (y * width + x) * 4;
      dst[0] = a;
      dst[1] = r;
      dst[2] = g;
      dst[3] = b;
    }
  }
  return out;
}

}  // namespace quillop::framework::gtk
