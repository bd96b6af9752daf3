/*
 * Checks the base64 side of workspace files from name cleaning and JSON decoding through to real
 * imports and image reads. The import tests work in a workspace folder with a sibling outside it,
 * so a write that leaves the workspace shows up as a new entry in the sibling. The image tests
 * compare complete answer items, which pins the path, name, type, data and error together. Error
 * texts are compared literally, so rewording a message means changing the matching row here.
 */
#include "workspace_files/files_b64.hpp"

#include "json/json.hpp"
#include "text/base64.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace quillop::workspace_files::files_b64 {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::refused;

// Lists what lies below the folder as relative paths. The sort is needed because directory
// iteration has no specified order. A linked folder appears as one entry and is not entered, since
// the iterator does not follow directory links by default.
std::vector<std::string> tree_of(fs::path const& folder) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(folder))
    entries.push_back(entry.path().lexically_relative(folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The lookup is exact about case: `PNG` falls through to the generic type, as an empty extension
// does. Photo.PNG is still answered as image/png further down, so the folding has to happen before
// this lookup.
TEST(ImageTypes, map_each_image_extension_and_nothing_else) {
  std::pair<std::string, std::string> const cases[] = {
      {"png", "image/png"},     {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},     {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},  {"tif", "image/tiff"},    {"tiff", "image/tiff"},
      {"webp", "image/webp"},   {"avif", "image/avif"},   {"PNG", "application/octet-stream"},
      {"pdf", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (auto const& [extension, mime] : cases) EXPECT_EQ(mime_for_ext(extension), mime) << extension;
}

TEST(ImportNames, are_trimmed_and_lose_unsafe_characters) {
  // Trimming comes before replacement: the tab at the end of ` notes.md` disappears, while the one
  // inside `tab here` becomes an underscore. Replacement is one for one, so the seven characters
  // before `.txt` in the fifth row give seven underscores. Bytes above 0x7f pass through, which
  // keeps UTF-8 names whole.
  std::pair<std::string, std::string> const cases[] = {
      {"  ", "untitled"},
      {"", "untitled"},
      {" notes.md\t", "notes.md"},
      {"a/b:c.txt", "a_b_c.txt"},
      {"\"*<>?\\|.txt", "_______.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"caf\xc3\xa9 \xe6\x97\xa5.png", "caf\xc3\xa9 \xe6\x97\xa5.png"},
      {"..", ".."},
  };
  for (auto const& [name, cleaned] : cases) EXPECT_EQ(clean_import_name(name), cleaned) << name;
}

TEST(Base64FileEntries, read_as_object_or_pair_and_need_both_keys) {
  // The first entry is an object whose extra `size` key is ignored; the second is an array read by
  // position, name first and content second.
  auto entries = quillop::json::from_text<std::vector<Base64FileEntry>>(
      R"([{"name":"a.txt","content":"YQ==","size":1},["b.txt","Yg=="]])");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[1].content, "Yg==");
  EXPECT_FALSE(quillop::json::from_text<std::vector<Base64FileEntry>>(R"([{"name":"a.txt"}])"));
  // A repeated key fails the parse instead of letting the first or last value win.
  EXPECT_FALSE(quillop::json::from_text<std::vector<Base64FileEntry>>(
      R"([{"name":"a","name":"b","content":""}])"));
}

// Gives each import test an empty workspace and an empty neighbour. Both paths are built from
// external(), which works because the base class is constructed before these members, and the
// members before the constructor body that creates the folders.
class Import : public testing::ScratchHome {
 protected:
  Import() {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  fs::path const root_ = external() / "ws";
  fs::path const outside_ = external() / "outside";
};

TEST_F(Import, never_replaces_an_entry_under_the_name) {
  write(root_ / "photo.png", "old");
  // The link dangles, because planted.png does not exist. An existence check that follows links
  // would call photo_1.png free, and a create that follows links would then make the file outside.
  // The name must count as taken, which is why the next write lands on photo_2.png.
  fs::create_symlink(outside_ / "planted.png", root_ / "photo_1.png");
  EXPECT_EQ(write_unique_file(root_, root_, "photo.png", "new"), "photo_2.png");
  EXPECT_EQ(write_unique_file(root_, root_, "photo.png", "newer"), "photo_3.png");
  // The folder is not created on demand at this level, so a missing `sub` surfaces as the system's
  // own error text.
  EXPECT_EQ(write_unique_file(root_ / "sub", root_, "a.txt", "x").error(),
            "Failed to create a.txt: No such file or directory");
  EXPECT_EQ(read(root_ / "photo.png"), "old");
  EXPECT_EQ(read(root_ / "photo_2.png"), "new");
  EXPECT_FALSE(fs::exists(outside_ / "planted.png"));
  // The umask can be read only by setting it, so it is set to 0 and put straight back. It belongs
  // to the whole process, and files created between the two calls would get the wrong mode.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  // A new file gets 0666 less the umask, so a mask of 022 gives 0644. A file made privately and
  // then moved into place without adjusting its mode would fail here.
  EXPECT_EQ(static_cast<mode_t>(fs::status(root_ / "photo_3.png").permissions() & fs::perms::all),
            0666 & ~mask);
}

TEST_F(Import, stops_at_the_first_bad_entry_and_keeps_what_it_wrote) {
  // Entries are decoded and written one after another, not checked as a batch first. The bad
  // second entry therefore leaves `in/one.txt` behind, and three.txt is not reached although its
  // content is valid.
  auto const failed = import_files({.workspace = root_.string(),
                                    .files = {{"one.txt", text::base64_encode("first")},
                                              {" two.txt", "!!!!"},
                                              {"three.txt", text::base64_encode("third")}},
                                    .target_dir = "in"});
  // The message quotes the name as it was sent, before trimming, hence the two blanks after `for`.
  // Symbol 33 is the character code of `!`.
  EXPECT_EQ(failed, refused("Invalid base64 for  two.txt: Invalid symbol 33, offset 0."));
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"in", "in/one.txt"}));
  EXPECT_EQ(read(root_ / "in" / "one.txt"), "first");
}

TEST_F(Import, writes_each_entry_under_a_free_cleaned_name) {
  // The second photo.png finds the first already on disk and takes the suffix _1. Empty content is
  // valid and makes an empty file, and the slash in `a/b:c.txt` becomes part of a flat name
  // instead of creating a folder `a`.
  auto written = import_files({.workspace = root_.string(),
                               .files = {{"photo.png", text::base64_encode("1")},
                                         {"photo.png", text::base64_encode("2")},
                                         {"  ", ""},
                                         {"a/b:c.txt", text::base64_encode("abc")}},
                               .target_dir = std::nullopt});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written,
            (std::vector<std::string>{"photo.png", "photo_1.png", "untitled", "a_b_c.txt"}));
  EXPECT_EQ(read(root_ / "photo_1.png"), "2");
  EXPECT_EQ(read(root_ / "untitled"), "");
  EXPECT_EQ(boost::json::serialize(import_result_json(*written)),
            R"({"success":true,"files":["photo.png","photo_1.png","untitled","a_b_c.txt"]})");
}

TEST_F(Import, refuses_the_request_as_a_whole_and_changes_nothing) {
  // The link sits inside the workspace but leads out of it, so a purely textual check of `docs`
  // would accept it.
  fs::create_directory_symlink(outside_, root_ / "docs");
  std::vector<Base64FileEntry> const one = {{"a.txt", "YQ=="}};
  std::string const ws = root_.string();
  struct Case {
    ImportRequest request;
    std::string error;
  };
  // The first row has both an empty list and a missing workspace, which fixes the order: the list
  // is checked first. `docs/new` does not exist, so the refusal has to come from its linked
  // parent. In `YR==` the symbol R has the value 17, or 010001 in binary; one byte uses just the
  // top two of those bits, and the leftover 0001 must be zero. Q, with the value 16, passes.
  Case const cases[] = {
      {{.workspace = "/missing", .files = {}, .target_dir = std::nullopt}, "No files provided"},
      {{.workspace = "/missing", .files = one, .target_dir = std::nullopt},
       "Workspace path is not a directory or does not exist: /missing"},
      {{.workspace = ws, .files = one, .target_dir = "../up"}, "Path escapes workspace root"},
      {{.workspace = ws, .files = one, .target_dir = "/abs"}, "Path must be relative to workspace root"},
      {{.workspace = ws, .files = one, .target_dir = "docs"},
       "Path escapes workspace root via symlink"},
      {{.workspace = ws, .files = one, .target_dir = "docs/new"},
       "Path escapes workspace root via symlink"},
      {{.workspace = ws, .files = {{"a.txt", "YQ="}}, .target_dir = std::nullopt},
       "Invalid base64 for a.txt: Invalid padding"},
      {{.workspace = ws, .files = {{"a.txt", "YR=="}}, .target_dir = std::nullopt},
       "Invalid base64 for a.txt: Invalid last symbol 82, offset 1."},
  };
  for (auto const& c : cases) EXPECT_EQ(error_of(import_files(c.request)), c.error) << c.error;
  EXPECT_EQ(tree_of(outside_), std::vector<std::string>{});
  // The one entry left is the link that the test itself planted.
  EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"docs"}));
}

class ImageRead : public testing::ScratchHome {
 protected:
  // Builds the complete item a refused path must give: the path echoed, its last component as the
  // name, and empty type and data. Comparing against it also catches a refusal that still carries
  // some content.
  ReadAsBase64Item expect_failure(fs::path const& path, std::string reason) const {
    std::optional<std::string> name;
    if (path.has_filename()) name = path.filename().string();
    return {.path = path.string(),
            .name = name.value_or(""),
            .mime_type = "",
            .data = "",
            .error = std::move(reason)};
  }
  fs::path const images_ = external() / "images";
};

TEST_F(ImageRead, answers_each_image_or_why_it_was_not_read) {
  write(images_ / "Photo.PNG", "png bytes");
  // These two files straddle the limit: the maximum itself is accepted, and one byte more is
  // refused.
  write(images_ / "exact.gif", std::string(kMaximumImageBytes, 'g'));
  write(images_ / "big.jpg", std::string(kMaximumImageBytes + 1, 'j'));
  // A name that is nothing but a leading dot and letters has no extension in std::filesystem
  // terms, so this is not taken for an image.
  write(images_ / ".png", "hidden");
  fs::create_directories(images_ / "x.png");
  // The target is a readable image in the same folder, so the link itself is the sole ground for
  // refusal.
  fs::create_symlink(images_ / "Photo.PNG", images_ / "link.png");
  // Opening either would wait for a writer: neither may be opened.
  ASSERT_EQ(::mkfifo((images_ / "a.pdf").c_str(), 0600), 0);
  // This pipe passes the extension test and has to be stopped by its file type. The a.pdf pipe is
  // turned away earlier, by its extension.
  ASSERT_EQ(::mkfifo((images_ / "pipe.png").c_str(), 0600), 0);
  write(home() / ".ssh" / "key.png", "k");

  auto const photo = read_image_as_base64((images_ / "Photo.PNG").string());
  EXPECT_EQ(photo, (ReadAsBase64Item{.path = (images_ / "Photo.PNG").string(),
                                     .name = "Photo.PNG",
                                     .mime_type = "image/png",
                                     .data = text::base64_encode("png bytes"),
                                     .error = std::nullopt}));
  auto const exact = read_image_as_base64((images_ / "exact.gif").string());
  EXPECT_EQ(exact.error, std::nullopt);
  // Base64 gives four characters for each started group of three bytes, and the +2 rounds the
  // integer division up: 9 bytes give 11 / 3 * 4 = 12 characters, 10 bytes give 16.
  EXPECT_EQ(exact.data.size(), (kMaximumImageBytes + 2) / 3 * 4);

  struct Case {
    fs::path path;
    std::string reason;
  };
  Case const cases[] = {
      {images_ / "big.jpg", "File too large (max 10MB)"},
      {images_ / ".png", "Only image files are allowed"},
      {images_ / "a.pdf", "Only image files are allowed"},
      {images_ / "missing.png", "File not found"},
      {images_ / "x.png", "Not a regular file"},
      {images_ / "pipe.png", "Not a regular file"},
      {images_ / "link.png", "Symlinks are not allowed"},
      {home() / ".ssh" / "key.png", "Access denied: Access denied: protected credential directory"},
      {"relative.png", "Access denied: Path must be absolute"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(read_image_as_base64(c.path.string()), expect_failure(c.path, c.reason)) << c.path;
}

TEST_F(ImageRead, answers_every_path_in_order_and_refuses_an_empty_list) {
  // An empty list fails the call, whereas a path that cannot be read fails just its own item and
  // leaves `success` true.
  EXPECT_EQ(read_files_b64({}).error(), "paths is required");
  write(images_ / "a.png", "a");
  // The trailing slash stays in the echoed path but is dropped for the name. The path has no image
  // extension and is refused for that before its existence matters.
  auto response = read_files_b64({(images_ / "a.png").string(), "/nowhere/"});
  ASSERT_TRUE(response);
  EXPECT_EQ(boost::json::serialize(to_json(*response)),
            R"({"success":true,"files":[{"path":")" + (images_ / "a.png").string() +
                R"(","name":"a.png","mimeType":"image/png","data":"YQ==","error":null},)"
                R"({"path":"/nowhere/","name":"nowhere","mimeType":"","data":"","error":"Only image files are allowed"}]})");
}

}  // namespace
}  // namespace quillop::workspace_files::files_b64
