// The staged application's image-attachment command through `quillop-ipc`, with a temporary
// HOME: a copy lands in the data folder's store byte for byte under a fresh id, whole-call
// refusals answer an error, and refused sources are listed with their codes.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

class UserAttachmentsApp : public ::testing::Test {
 protected:
  // Launching here means a failed start is a fatal failure in SetUp, and the test body is then
  // skipped instead of running against a null app.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(launch_app(home, app)); }

  IpcToolRun prepare(std::string const& session_id, json::array paths) const {
    return run_ipc_tool(home.path, "cmd_prepare_user_image_attachments",
                        json::serialize(json::object{{"sessionId", session_id}, {"paths", std::move(paths)}}));
  }

  // Declared before app, so the process object is destroyed first and the directory it works in
  // after it.
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
};

TEST_F(UserAttachmentsApp, copies_an_image_into_the_store_and_lists_refusals) {
  std::string content(2000, '\0');
  // The bytes run from 0 to 250 and start over: index 251 holds 0 again and the last one, 1999,
  // holds 242. Zero bytes, line ends and values above 127 are thus all in the copy, which a
  // text-mode or string-terminated copy would damage.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  home.write("pictures/Photo.JPG", content);
  home.write("pictures/x.svg", "<svg/>");
  // The link points at the very image that is accepted under its own path, so its refusal can come
  // from nothing but its being a link.
  stdfs::create_symlink(home.path / "pictures/Photo.JPG", home.path / "pictures/link.png");
  std::string const photo = (home.path / "pictures/Photo.JPG").string();

  // One good source among three bad ones: the call still exits 0, and the refusals below are
  // expected in the order of these paths.
  auto const run = prepare("s1", {photo, (home.path / "pictures/x.svg").string(),
                                  (home.path / "pictures/link.png").string(), "/etc/x.png"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto const answer = json::parse(run.out).as_object();
  EXPECT_EQ(answer.at("success"), json::value(true));
  auto const& attachments = answer.at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 1u) << run.out;
  auto const& record = attachments[0].as_object();
  std::string const id(record.at("id").as_string());
  // The id is fresh, so it is taken from the answer and put back into the expected record.
  // Comparing serialized text also fixes the order of the keys. The stored extension is ".jpeg"
  // although the source ends in ".JPG".
  EXPECT_EQ(json::serialize(record), json::serialize(json::object{{"id", id},
                                                                  {"name", "Photo.JPG"},
                                                                  {"mimeType", "image/jpeg"},
                                                                  {"sizeBytes", 2000},
                                                                  {"relativePath", "s1/" + id + ".jpeg"}}));
  EXPECT_EQ(read_text(home.data() / "attachments" / "s1" / (id + ".jpeg")), content);

  std::vector<std::string> codes;
  for (auto const& error : answer.at("errors").as_array())
    codes.push_back(std::string(error.as_object().at("code").as_string()) + " " +
                    std::string(error.as_object().at("message").as_string()));
  EXPECT_EQ(codes, (std::vector<std::string>{"invalid_type Only image files are allowed",
                                             "symlink Symlinks are not allowed",
                                             "access_denied Access denied: Access denied: protected system directory"}));

  // An empty list and a bad session id refuse the whole call: exit code 1 and a plain message on
  // the error stream, with no JSON to parse.
  auto const empty = prepare("s1", {});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "paths is required\n");
  auto const bad_session = prepare("a..b", {photo});
  EXPECT_EQ(bad_session.exit_code, 1);
  EXPECT_EQ(bad_session.err, "Invalid session id for attachment path\n");
}

}  // namespace
}  // namespace quillop::integration
