/*
 * Checks decode_png_to_argb against pictures from the test encoder, the application's own icon and
 * a set of damaged files. The good pictures go through encode_png and back, and the result is
 * compared with the samples reordered to four bytes per pixel, alpha first. The damaged files
 * start from one valid image that is altered in the bytes or in the picture's fields, and each
 * must fail with its own reason.
 */
#include "framework/gtk/png_pixmap.hpp"

#include "gtk/png_encoder.hpp"

#include <gtest/gtest.h>

namespace quillop::framework::gtk {
namespace {

using test_support::encode_png;
using test_support::png_chunk;
using test_support::PngPicture;

// Samples that differ from pixel to pixel and row to row, so a wrong filter shows.
std::vector<unsigned char> ramp(std::size_t count, unsigned seed) {
  // The i / 7 term shifts the pattern every seven samples, so it doesn't simply repeat its step.
  // With seed 6, sample 0 is 66, sample 1 is 103 and sample 7 is 330 & 0xff = 74.
  std::vector<unsigned char> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>((i * 37 + seed * 11 + (i / 7) * 5) & 0xff);
  return out;
}

struct FormCase {
  char const* name;
  int color_type;
  std::size_t channels;
};

// Four colour forms times six filter sets. The last set mixes all five filters over six rows, so
// row 5 wraps round to filter 0. Palette images have a test of their own.
TEST(TrayPngPixmap, decodes_every_colour_form_under_every_row_filter) {
  FormCase const forms[] = {{"grey", 0, 1}, {"rgb", 2, 3}, {"grey-alpha", 4, 2}, {"rgba", 6, 4}};
  std::vector<unsigned char> const filter_sets[] = {{0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}};
  for (auto const& form : forms) {
    for (auto const& filters : filter_sets) {
      auto picture = test_support::png_picture(5, 6, form.color_type);
      picture.samples = ramp(5 * 6 * form.channels, static_cast<unsigned>(form.color_type));
      picture.filters = filters;
      auto decoded = decode_png_to_argb(encode_png(picture));
      ASSERT_TRUE(decoded) << form.name << ": " << decoded.error();
      ASSERT_EQ(decoded->width, 5);
      ASSERT_EQ(decoded->height, 6);
      ASSERT_EQ(decoded->argb.size(), 5u * 6u * 4u);
      for (std::size_t p = 0; p < 30; ++p) {
        unsigned char const* s = picture.samples.data() + p * form.channels;
        unsigned char want[4];
        switch (form.color_type) {
          case 0:
            want[0] = 255;
            want[1] = want[2] = want[3] = s[0];
            break;
          case 2:
            want[0] = 255;
            want[1] = s[0];
            want[2] = s[1];
            want[3] = s[2];
            break;
          case 4:
            want[0] = s[1];
            want[1] = want[2] = want[3] = s[0];
            break;
          default:
            want[0] = s[3];
            want[1] = s[0];
            want[2] = s[1];
            want[3] = s[2];
            break;
        }
        // The message names just the first filter of the set, so a failure in the mixed set also
        // reads as filter 0.
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(decoded->argb[p * 4 + k], want[k])
              << form.name << " filter " << int(filters[0]) << " pixel " << p;
      }
    }
  }
}

// Samples are palette indexes: 2 gives 70, 80, 90 with alpha 255, as the transparency list ends
// before that entry. Index 0 gets alpha 0 but keeps its colour.
TEST(TrayPngPixmap, a_palette_image_takes_its_alpha_from_the_transparency_chunk) {
  auto picture = test_support::png_picture(3, 1, 3);
  picture.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  picture.transparency = {0, 128};  // the third entry stays opaque
  picture.samples = {2, 0, 1};
  auto decoded = decode_png_to_argb(encode_png(picture));
  ASSERT_TRUE(decoded) << decoded.error();
  std::vector<unsigned char> want = {255, 70, 80, 90, 0, 10, 20, 30, 128, 40, 50, 60};
  EXPECT_EQ(decoded->argb, want);
}

// The key holds two bytes per channel, high byte first, so 0, 4, 0, 5, 0, 6 matches the pixel 4,
// 5, 6. Its colour stays and only its alpha drops to 0.
TEST(TrayPngPixmap, an_rgb_colour_key_becomes_transparent) {
  auto picture = test_support::png_picture(2, 1, 2);
  picture.samples = {1, 2, 3, 4, 5, 6};
  picture.transparency = {0, 4, 0, 5, 0, 6};
  auto decoded = decode_png_to_argb(encode_png(picture));
  ASSERT_TRUE(decoded) << decoded.error();
  std::vector<unsigned char> want = {255, 1, 2, 3, 0, 4, 5, 6};
  EXPECT_EQ(decoded->argb, want);
}

TEST(TrayPngPixmap, decodes_the_applications_tray_icon) {
  static constexpr unsigned char icon[] = {
#include "app/tray_icon_png.inc"
  };
  auto decoded = decode_png_to_argb(icon);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 32);
  bool any_opaque = false, any_clear = false;
  for (std::size_t p = 0; p < 32 * 32; ++p) {
    // Alpha is the first of a pixel's four bytes.
    any_opaque |= decoded->argb[p * 4] == 255;
    any_clear |= decoded->argb[p * 4] == 0;
  }
  EXPECT_TRUE(any_opaque && any_clear) << "a template icon has both drawn and empty pixels";
}

TEST(TrayPngPixmap, refuses_damaged_and_unsupported_images_with_their_reason) {
  auto good = test_support::png_picture(2, 2, 6);
  good.samples = ramp(16, 1);
  auto valid = encode_png(good);

  // Offset 40 is the last letter of the chunk's type: 8 bytes of signature, 25 of IHDR, 4 of
  // length and three letters come before it. The checksum covers the type too, and it must be
  // tested before the type is judged for this reason to be reported.
  auto flipped = valid;
  flipped[40] ^= 0x01;  // inside the first IDAT: its checksum no longer matches
  // IHDR ends at offset 33, so 30 bytes stop within its checksum.
  auto truncated = std::vector<unsigned char>(valid.begin(), valid.begin() + 30);
  PngPicture interlaced = good;
  interlaced.interlace = 1;
  PngPicture deep = good;
  deep.bit_depth = 16;
  PngPicture big = good;
  big.width = 5000;
  // The encoder reads width * 4 bytes for each of the two rows, so the samples have to grow with
  // the width.
  big.samples.assign(5000 * 2 * 4, 0);
  // Two rows encoded, three declared.
  PngPicture two_rows = good;
  // A row takes one filter byte and 2 * 4 samples, so two rows make 18 bytes and three would make
  // 27.
  auto two = encode_png(two_rows);
  auto header = std::vector<unsigned char>{0, 0, 0, 2, 0, 0, 0, 3, 8, 6, 0, 0, 0};
  // A fresh checksum lets the false height get past the chunk check. The new chunk has the same 25
  // bytes as the old one and fits exactly over it, behind the signature.
  auto patched_header = png_chunk("IHDR", header);
  std::copy(patched_header.begin(), patched_header.end(), two.begin() + 8);
  // The extra chunk goes between IHDR and the first IDAT. A capital first letter marks a type as
  // critical, so a decoder that doesn't know it may not skip it.
  std::vector<unsigned char> unknown_critical(valid.begin(), valid.begin() + 33);
  auto chunk = png_chunk("ZZZZ", {1});
  unknown_critical.insert(unknown_critical.end(), chunk.begin(), chunk.end());
  unknown_critical.insert(unknown_critical.end(), valid.begin() + 33, valid.end());

  struct Case {
    char const* name;
    std::vector<unsigned char> bytes;
    char const* reason;
  } const cases[] = {
      {"empty", {}, "no PNG signature"},
      {"not a png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, "no PNG signature"},
      {"checksum", flipped, "fails its checksum"},
      {"truncated", truncated, "ends inside a chunk"},
      {"interlaced", encode_png(interlaced), "interlaced"},
      {"16-bit", encode_png(deep), "bit depth 16"},
      {"too big", encode_png(big), "outside 1..4096"},
      {"fewer rows than declared", two, "holds 18 bytes where the header declares 27"},
      {"unknown critical chunk", unknown_critical, "ZZZZ is critical"},
  };
  for (auto const& c : cases) {
    auto decoded = decode_png_to_argb(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos)
        << c.name << ": " << decoded.error();
  }
}

}  // namespace
}  // namespace quillop::framework::gtk
