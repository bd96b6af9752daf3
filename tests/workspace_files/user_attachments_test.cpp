// The attachment store's pure rules: the MIME and stored-extension maps, the one-component
// rule for session ids, the names taken from a source path, and the answer's JSON forms.
#include "workspace_files/user_attachments.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace quillop::workspace_files::user_attachments {
namespace {

// Matching folds no case: "jpg" gives image/jpeg, while "JPG" falls through to
// application/octet-stream, as do the empty extension and "heic". Callers that hold a name as
// typed have to lower its extension first.
TEST(UserAttachments, mime_for_ext_compares_exactly) {
  struct Case {
    std::string_view ext;
    std::string_view mime;
  };
  for (auto const& [ext, mime] : std::initializer_list<Case>{
           {"png", "image/png"},         {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
           {"gif", "image/gif"},         {"webp", "image/webp"},    {"svg", "image/svg+xml"},
           {"bmp", "image/bmp"},         {"ico", "image/x-icon"},   {"tif", "image/tiff"},
           {"tiff", "image/tiff"},       {"avif", "image/avif"},    {"JPG", "application/octet-stream"},
           {"", "application/octet-stream"}, {"heic", "application/octet-stream"},
       })
    EXPECT_EQ(mime_for_ext(ext), mime) << ext;
}

// A recognised MIME type decides alone, so image/svg+xml with source "png" is stored as "svg", and
// image/jpeg is stored as "jpeg" even when the source says "jpg". The source extension counts only
// when the type is not recognised, and then it is kept as written: octet-stream with "jpg" stays
// "jpg". Sources outside the accepted set, such as "tif" or the upper-case "JPG", end as "bin".
TEST(UserAttachments, stored_extension_goes_by_mime_then_by_an_accepted_source_extension) {
  struct Case {
    std::string_view mime;
    std::optional<std::string_view> source;
    std::string_view stored;
  };
  for (auto const& [mime, source, stored] : std::initializer_list<Case>{
           {"image/jpeg", "jpg", "jpeg"},
           {"application/octet-stream", "jpg", "jpg"},
           {"application/octet-stream", "webp", "webp"},
           {"application/octet-stream", "tif", "bin"},
           {"application/octet-stream", "JPG", "bin"},
           {"image/tiff", std::nullopt, "tiff"},
           {"image/x-icon", std::nullopt, "ico"},
           {"image/svg+xml", "png", "svg"},
           {"text/plain; charset=utf-8", std::nullopt, "bin"},
       })
    EXPECT_EQ(extension_for_mime_or_source(mime, source), stored) << mime << " " << source.value_or("<none>");
}

// Two dots in a row are refused anywhere, not just as the whole segment, so "a..b" and "..." fail
// while "a.b" and ".hidden" pass. Both kinds of slash and the control bytes tab, newline and NUL
// are refused too; 0x7F, spaces, non-ASCII text and a length of 1000 bytes are accepted.
TEST(UserAttachments, session_segment_follows_the_one_component_rule) {
  struct Case {
    // Owns its bytes with an explicit length, because the NUL row needs all three of them: built
    // from a plain literal it would stop at "a", which is an accepted segment.
    std::string segment;
    bool accepted;
  };
  for (auto const& [segment, accepted] : std::initializer_list<Case>{
           {"", false},
           {".", false},
           {"..", false},
           {"...", false},
           {"a..b", false},
           {"a/b", false},
           {"a\\b", false},
           {"a\tb", false},
           {"a\nb", false},
           {std::string("a\0b", 3), false},
           {"a.b", true},
           {"s 1", true},
           {"a\x7F", true},
           {std::string(1000, 'x'), true},
           {"会话", true},
           {".hidden", true},
       }) {
    EXPECT_EQ(is_safe_segment(segment), accepted) << segment;
    // The bare check and the validating form must agree on every row, or one caller would take a
    // session id that another turns away.
    auto const checked = validate_session_segment(segment);
    EXPECT_EQ(checked.has_value(), accepted) << segment;
    // error() may be read only when no value is held, hence the guard.
    if (!checked) {
      EXPECT_EQ(checked.error(), "Invalid session id for attachment path");
    }
  }
}

// One path yields three results. The raw name is the last component, found past a trailing "/" or
// "/.", empty for "..", with invalid UTF-8 bytes replaced by U+FFFD. The display name then turns
// each reserved or control character into "_" (eight of them in the "q" row) and trims outer
// whitespace, U+3000 included.
TEST(UserAttachments, names_come_from_the_last_component_as_sent) {
  struct Case {
    std::string_view path;
    std::string_view raw_name;
    std::string_view display_name;
    // Lower-cased, so "Photo.JPG" gives "jpg". The set is narrower than that of mime_for_ext: svg
    // and bmp have a MIME type there but give nullopt here.
    std::optional<std::string> image_extension;
  };
  for (auto const& [path, raw_name, display_name, image_extension] : std::initializer_list<Case>{
           {"/x/Photo.JPG", "Photo.JPG", "Photo.JPG", "jpg"},
           {"/x/photo.Png", "photo.Png", "photo.Png", "png"},
           {"/x/a.webp", "a.webp", "a.webp", "webp"},
           {"/x/  a:b?.png", "  a:b?.png", "a_b_.png", "png"},
           {"/x/q\"*<>|\\\x01\x7F.gif", "q\"*<>|\\\x01\x7F.gif", "q________.gif", "gif"},
           {"/x/pic.png ", "pic.png ", "pic.png", std::nullopt},
           {"/x/notes.png.txt", "notes.png.txt", "notes.png.txt", std::nullopt},
           {"/x/image", "image", "image", std::nullopt},
           {"/x/.png", ".png", ".png", std::nullopt},
           {"/x/a.", "a.", "a.", std::nullopt},
           {"/x/x.svg", "x.svg", "x.svg", std::nullopt},
           {"/x/x.bmp", "x.bmp", "x.bmp", std::nullopt},
           {"/x/x.heic", "x.heic", "x.heic", std::nullopt},
           {"/x/..png", "..png", "..png", "png"},
           {"/x/dir/pic.gif/", "pic.gif", "pic.gif", "gif"},
           {"/x/pic.jpeg/.", "pic.jpeg", "pic.jpeg", "jpeg"},
           {"/x/..", "", "", std::nullopt},
           {"/", "", "", std::nullopt},
           {"", "", "", std::nullopt},
           {"/x/\xFF.png", "\xEF\xBF\xBD.png", "\xEF\xBF\xBD.png", "png"},
           {"/x/a.p\xFFng", "a.p\xEF\xBF\xBDng", "a.p\xEF\xBF\xBDng", std::nullopt},
           {"/x/\u3000pic.png\u3000", "\u3000pic.png\u3000", "pic.png", std::nullopt},
       }) {
    // Display name and extension are both taken from the raw name, not one from the other. So
    // "pic.png " shows as "pic.png" yet has no accepted extension, since the raw one still ends in
    // a space.
    std::string const raw = file_name_of(path);
    EXPECT_EQ(raw, raw_name) << path;
    EXPECT_EQ(display_name_for(raw), display_name) << path;
    EXPECT_EQ(accepted_image_extension(raw), image_extension) << path;
  }
}

// Compares serialized text because the order of the keys is part of the form, which a comparison
// of parsed objects would not notice.
TEST(UserAttachments, records_write_their_keys_in_order) {
  PrepareUserImageAttachmentsResponse response;
  response.attachments.push_back({.id = "0b4c2d0e-1f3a-4b5c-8d6e-7f8091a2b3c4",
                                  .name = "Photo.JPG",
                                  .mime_type = "image/jpeg",
                                  .size_bytes = 2000,
                                  .relative_path = "s1/0b4c2d0e-1f3a-4b5c-8d6e-7f8091a2b3c4.jpeg"});
  // A refused file does not turn the answer into a failure: "success" stays true beside a filled
  // "errors" list.
  response.errors.push_back(
      {.path = "/x/a.svg", .name = "a.svg", .code = "invalid_type", .message = "Only image files are allowed"});
  EXPECT_EQ(boost::json::serialize(to_json(response)),
            R"({"success":true,"attachments":[{"id":"0b4c2d0e-1f3a-4b5c-8d6e-7f8091a2b3c4","name":"Photo.JPG",)"
            R"("mimeType":"image/jpeg","sizeBytes":2000,"relativePath":"s1/0b4c2d0e-1f3a-4b5c-8d6e-7f8091a2b3c4.jpeg"}],)"
            R"("errors":[{"path":"/x/a.svg","name":"a.svg","code":"invalid_type","message":"Only image files are allowed"}]})");
  // Empty lists are written as [] rather than left out, so a reader can rely on both keys.
  EXPECT_EQ(boost::json::serialize(to_json(PrepareUserImageAttachmentsResponse{})),
            R"({"success":true,"attachments":[],"errors":[]})");
}

}  // namespace
}  // namespace quillop::workspace_files::user_attachments
