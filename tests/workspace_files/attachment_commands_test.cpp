// `cmd_prepare_user_image_attachments` through the command dispatcher: copies land in the
// store under fresh ids and byte for byte, whole-call refusals touch nothing, each refused
// source is named with its code, and a link or pipe put where a checked file was is refused
// by the handle rather than copied or waited on.
#include "workspace_files/attachment_commands.hpp"

#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_variable.hpp"
#include "time/uuid.hpp"
#include "workspace_files/scratch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace quillop::workspace_files {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using test_support::error_text;

// 10 * 1024 * 1024 bytes. The limit is inclusive: the tests below expect a file of exactly kLimit
// bytes to be copied and one of kLimit + 1 to be refused as too_large.
constexpr std::size_t kLimit = 10'485'760;

// Sources are written under external() and copies are looked for under home(), so a test can tell
// an untouched store from a refused source. Calls go through the harness with JSON arguments,
// which puts argument decoding under test as well.
class PrepareUserImageAttachments : public testing::ScratchHome {
 protected:
  framework::CommandResult call(std::string const& session_id, std::vector<std::string> const& paths) {
    json::array list;
    for (auto const& path : paths) list.emplace_back(path);
    return harness_.call(commands_, "cmd_prepare_user_image_attachments",
                         json::value(json::object{{"sessionId", session_id}, {"paths", std::move(list)}}));
  }
  // The one error record of a call with one path, as "code: message (name)".
  std::string refusal_of(std::string const& path) {
    // The session id is a fixed valid one, so whatever is refused here is refused because of the
    // path or the store.
    auto const answer = call("s1", {path});
    // A call that fails as a whole has no answer object to read; returning its text lets the
    // caller's comparison fail with the reason shown.
    if (!answer) return "call failed: " + error_text(answer);
    auto const& object = answer->as_object();
    EXPECT_TRUE(object.at("attachments").as_array().empty()) << path;
    auto const& errors = object.at("errors").as_array();
    // Guards errors[0] below: with no error or several, the whole list becomes the returned text,
    // which matches no expected refusal.
    if (errors.size() != 1) return "errors: " + json::serialize(errors);
    auto const& error = errors[0].as_object();
    EXPECT_EQ(error.at("path").as_string(), path);
    return std::string(error.at("code").as_string()) + ": " + std::string(error.at("message").as_string()) + " (" +
           std::string(error.at("name").as_string()) + ")";
  }
  stdfs::path store() const { return home() / ".quillop" / "attachments"; }

  // Must stay above harness_, which is initialised from it: members are constructed in declaration
  // order.
  runtime::Runtime runtime_;
  test_support::CommandHarness harness_{runtime_};
  std::vector<framework::Command> const commands_ = attachment_commands();
};

TEST_F(PrepareUserImageAttachments, copies_each_source_under_a_fresh_id_byte_for_byte) {
  std::string const content = [] {
    std::string bytes(2000, '\0');
    // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values before repeating. The content
    // therefore holds zero bytes (i = 0, 256, ...) and newlines, which a copy that treats it as
    // text could cut short or alter.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
  }();
  auto const source = write(external() / "Photo.JPG", content);
  // The same source is given twice to show that an id belongs to the entry in the call, not to the
  // file: two records and two copies are expected.
  auto const answer = call("s1", {source.string(), source.string()});
  ASSERT_TRUE(answer) << error_text(answer);
  auto const& object = answer->as_object();
  EXPECT_EQ(object.at("success"), json::value(true));
  EXPECT_TRUE(object.at("errors").as_array().empty());
  auto const& attachments = object.at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 2u);

  std::vector<std::string> ids;
  for (auto const& item : attachments) {
    auto const& record = item.as_object();
    std::vector<std::string> keys;
    // A boost::json object iterates in insertion order, so comparing the key list pins the order
    // of the fields as well as their names.
    for (auto const& member : record) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mimeType", "sizeBytes", "relativePath"}));
    std::string const id(record.at("id").as_string());
    EXPECT_TRUE(time::is_hyphenated_uuid(id)) << id;
    EXPECT_EQ(time::Uuid::parse(id)->version(), 4);
    // Parsing accepts the id and printing gives it back unchanged, which holds only if it was
    // already in the canonical spelling.
    EXPECT_EQ(id, time::Uuid::parse(id)->to_string()) << "lower-case form";
    EXPECT_EQ(record.at("name").as_string(), "Photo.JPG");
    EXPECT_EQ(record.at("mimeType").as_string(), "image/jpeg");
    EXPECT_EQ(record.at("sizeBytes").to_number<std::uint64_t>(), 2000u);
    // The source ends in .JPG but the copy ends in .jpeg, so the stored extension is not always
    // the lower-cased original. The display name keeps its own spelling.
    EXPECT_EQ(record.at("relativePath").as_string(), "s1/" + id + ".jpeg");
    auto const copy = store() / "s1" / (id + ".jpeg");
    EXPECT_EQ(read(copy), content);
    struct stat status {};
    // lstat does not follow links, so the mode checked below is that of the stored entry itself.
    ASSERT_EQ(::lstat(copy.c_str(), &status), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. The value is
    // shared by the whole process.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    // The copy gets ordinary new-file permissions: with a mask of 022 this expects 0644.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(read(source), content) << "the source is untouched";
}

TEST_F(PrepareUserImageAttachments, names_the_copy_by_the_lower_cased_extension_and_sanitises_the_display_name) {
  struct Case {
    std::string file_name;
    std::string name;
    std::string mime;
    std::string stored_extension;
  };
  // The last case shows the two names parting: leading spaces are dropped and ':' and '?' each
  // become '_' in the display name, while the stored path is built from the id and extension
  // alone.
  for (auto const& [file_name, name, mime, stored_extension] : std::initializer_list<Case>{
           {"photo.Png", "photo.Png", "image/png", "png"},
           {"b.jpeg", "b.jpeg", "image/jpeg", "jpeg"},
           {"c.GIF", "c.GIF", "image/gif", "gif"},
           {"d.webp", "d.webp", "image/webp", "webp"},
           {"  a:b?.png", "a_b_.png", "image/png", "png"},
       }) {
    // A single dot inside a session id is accepted and kept as the folder name; the next test has
    // "a..b" refused.
    auto const answer = call("a.b", {write(external() / file_name, "img").string()});
    ASSERT_TRUE(answer) << error_text(answer);
    auto const& attachments = answer->as_object().at("attachments").as_array();
    ASSERT_EQ(attachments.size(), 1u) << file_name << ": " << json::serialize(*answer);
    auto const& record = attachments[0].as_object();
    std::string const id(record.at("id").as_string());
    EXPECT_EQ(record.at("name").as_string(), name);
    EXPECT_EQ(record.at("mimeType").as_string(), mime);
    EXPECT_EQ(record.at("relativePath").as_string(), "a.b/" + id + "." + stored_extension);
    EXPECT_EQ(read(store() / "a.b" / (id + "." + stored_extension)), "img");
  }
}

TEST_F(PrepareUserImageAttachments, whole_call_refusals_touch_nothing) {
  // A source that would be accepted, so the session id is the only possible cause of the refusals
  // that include it.
  auto const source = write(external() / "pic.png", "img").string();
  struct Case {
    std::string session_id;
    std::vector<std::string> paths;
    std::string error;
  };
  // The "a/b" case with no paths has two faults and pins their order: the empty list is reported
  // before the bad session id.
  for (auto const& [session_id, paths, error] : std::initializer_list<Case>{
           {"s1", {}, "paths is required"},
           {"a/b", {}, "paths is required"},
           {"", {source}, "Invalid session id for attachment path"},
           {".", {source}, "Invalid session id for attachment path"},
           {"..", {source}, "Invalid session id for attachment path"},
           {"a..b", {source}, "Invalid session id for attachment path"},
           {"a/b", {source}, "Invalid session id for attachment path"},
           {"a\\b", {source}, "Invalid session id for attachment path"},
           {"a\tb", {source}, "Invalid session id for attachment path"},
       })
    EXPECT_EQ(error_text(call(session_id, paths)), error) << session_id;
  // Checks the parent of the store, so not even the data directory may have been created by the
  // refused calls.
  EXPECT_FALSE(stdfs::exists(home() / ".quillop"));

  // A missing key is answered while the arguments are decoded, with a different message from the
  // one for an empty session id.
  EXPECT_EQ(error_text(harness_.call(commands_, "cmd_prepare_user_image_attachments",
                                     json::value(json::object{{"paths", json::array{source}}}))),
            "invalid args `sessionId` for command `cmd_prepare_user_image_attachments`: command "
            "cmd_prepare_user_image_attachments missing required key sessionId");
}

TEST_F(PrepareUserImageAttachments, refuses_each_bad_source_with_its_code) {
  write(external() / "real.png", "img");
  // Two links with different outcomes: this one leads to a permitted image and is refused for
  // being a link, while the one into /etc is refused for where it leads. The protected-directory
  // check therefore comes before the link check.
  stdfs::create_symlink(external() / "real.png", external() / "link.png");
  stdfs::create_symlink("/etc/passwd", external() / "system.png");
  stdfs::create_directories(external() / "folder.png");
  ASSERT_EQ(::mkfifo((external() / "pipe.png").c_str(), 0600), 0);
  write(external() / "big.png", std::string(kLimit + 1, 'x'));
  write(external() / "notes.png.txt", "text");
  write(external() / "x.svg", "<svg/>");
  write(external() / ".png", "img");
  // The trailing space is part of the extension, so the type check does not trim the name before
  // judging it.
  write(external() / "pic.png ", "img");

  struct Case {
    std::string path;
    std::string refusal;
  };
  std::string const at = external().string() + "/";
  // The expected codes also fix the order of checks. /etc/passwd gives invalid_type, so type is
  // judged before location, and the last path is never created yet gives invalid_type rather than
  // not_found. That case also shows that a refusal carries the raw file name, not the sanitised
  // one.
  for (auto const& [path, refusal] : std::initializer_list<Case>{
           {at + "notes.png.txt", "invalid_type: Only image files are allowed (notes.png.txt)"},
           {at + "x.svg", "invalid_type: Only image files are allowed (x.svg)"},
           {at + ".png", "invalid_type: Only image files are allowed (.png)"},
           {at + "pic.png ", "invalid_type: Only image files are allowed (pic.png )"},
           {"/etc/passwd", "invalid_type: Only image files are allowed (passwd)"},
           {"/etc/x.png", "access_denied: Access denied: Access denied: protected system directory (x.png)"},
           {"pic.png", "access_denied: Access denied: Path must be absolute (pic.png)"},
           {at + "system.png", "access_denied: Access denied: Access denied: protected system directory (system.png)"},
           {at + "missing.png", "not_found: File not found (missing.png)"},
           {at + "link.png", "symlink: Symlinks are not allowed (link.png)"},
           {at + "folder.png", "not_regular: Not a regular file (folder.png)"},
           {at + "pipe.png", "not_regular: Not a regular file (pipe.png)"},
           {at + "big.png", "too_large: File too large (max 10MB) (big.png)"},
           {at + "  a:b?.svg", "invalid_type: Only image files are allowed (  a:b?.svg)"},
       })
    EXPECT_EQ(refusal_of(path), refusal) << path;
  // Every refusal comes before the store is touched.
  EXPECT_FALSE(stdfs::exists(store()));
}

TEST_F(PrepareUserImageAttachments, copies_a_file_of_exactly_the_limit) {
  // The bytes are no real GIF; the file is accepted on its name and size.
  std::string const content(kLimit, 'y');
  auto const answer = call("s1", {write(external() / "full.gif", content).string()});
  ASSERT_TRUE(answer) << error_text(answer);
  auto const& attachments = answer->as_object().at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 1u) << json::serialize(answer->as_object().at("errors"));
  EXPECT_EQ(attachments[0].as_object().at("sizeBytes").to_number<std::uint64_t>(), kLimit);
  EXPECT_EQ(read(store() / std::string(attachments[0].as_object().at("relativePath").as_string())), content);
}

TEST_F(PrepareUserImageAttachments, a_refused_source_leaves_the_others_copied) {
  // The missing file comes first, so the test would fail if the command stopped at the first
  // refusal. The call still reports success, and callers have to look at errors to notice the
  // loss.
  auto const answer = call("s1", {(external() / "gone.png").string(), write(external() / "ok.png", "img").string()});
  ASSERT_TRUE(answer) << error_text(answer);
  auto const& object = answer->as_object();
  EXPECT_EQ(object.at("success"), json::value(true));
  ASSERT_EQ(object.at("attachments").as_array().size(), 1u);
  ASSERT_EQ(object.at("errors").as_array().size(), 1u);
  EXPECT_EQ(object.at("errors").as_array()[0].as_object().at("code").as_string(), "not_found");
}

TEST_F(PrepareUserImageAttachments, reports_a_store_it_cannot_reach) {
  auto const source = write(external() / "pic.png", "img").string();
  // A regular file now occupies the store's path, so the directory cannot be created there.
  write(store(), "a file where the store's folder belongs");
  EXPECT_TRUE(refusal_of(source).starts_with("write_failed: Failed to create attachment dir: ")) << refusal_of(source);

  // The blocking file is still in place, yet the code changes to storage_unavailable: the data
  // directory is looked up before any attempt to create the store. source is already a plain
  // string, so it does not depend on HOME here.
  test_support::ScopedVariable no_home("HOME", std::nullopt);
  EXPECT_EQ(refusal_of(source), "storage_unavailable: Quillop data directory is unavailable (pic.png)");
}

// Calls read_source_by_handle directly, since the command's earlier path checks would refuse these
// entries first and a swap between check and open cannot be timed reliably.
TEST_F(PrepareUserImageAttachments, the_handle_refuses_a_link_a_pipe_or_a_big_file_swapped_in_after_the_entry_check) {
  stdfs::path const base = external();
  write(base / "real.png", "img");
  stdfs::create_symlink(base / "real.png", base / "link.png");
  ASSERT_EQ(::mkfifo((base / "pipe.png").c_str(), 0600), 0);
  write(base / "big.png", std::string(kLimit + 1, 'x'));

  // Folds both outcomes into one string; the "read " prefix keeps file content from being mistaken
  // for an error code.
  auto const code_of = [](stdfs::path const& path) {
    auto read = read_source_by_handle(path);
    return read ? "read " + *read : read.error().code;
  };
  EXPECT_EQ(code_of(base / "real.png"), "read img");
  EXPECT_EQ(code_of(base / "link.png"), "symlink");
  // Opened without waiting for a writer, so this returns at once.
  EXPECT_EQ(code_of(base / "pipe.png"), "not_regular");
  // The size limit is enforced again on the opened file, so a file that grew after the entry check
  // is still refused.
  EXPECT_EQ(code_of(base / "big.png"), "too_large");
  // The command reports a missing file as not_found; at this level the failed open has its own
  // code.
  EXPECT_EQ(code_of(base / "gone.png"), "open_failed");
}

}  // namespace
}  // namespace quillop::workspace_files
