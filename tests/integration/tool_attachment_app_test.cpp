// A tool attachment end to end, with the real sidecar server script as the session sidecar: a
// file in the session's tool-attachments folder reaches the interface as bytes and through the
// quillop scheme with the sidecar's type and caching; names needing encoding arrive whole; a
// link planted in the folder is not followed.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

// Starts the application with a bridge client and asks for a sidecar for session s1 before each
// test, since the attachment reads go through that sidecar. Files are placed straight into the
// session's folder on disk and fetched back in two ways: by the byte-reading command and by a
// request to the quillop scheme. Both answers carry base64, which the helpers decode so that tests
// compare plain bytes.
class ToolAttachmentApp : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(workspace);
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client));
    auto ensured = call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                   {"workspacePath", workspace.string()},
                                                                   {"ownerType", "tab"},
                                                                   {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
  }

  json::object call(std::string const& command, json::value args) { return (*client)->call(command, args); }
  stdfs::path folder(std::string const& session = "s1") const {
    return home.data() / "sessions" / session / "tool-attachments" / "c1";
  }
  // The bytes `cmd_read_tool_attachment_bytes` answers, or "error: <text>".
  std::string read_bytes(std::string const& ref) {
    auto answer = call("cmd_read_tool_attachment_bytes", json::object{{"refPath", ref}});
    if (answer["ok"] != true) return "error: " + json::serialize(answer);
    // Undecodable base64 turns into a marker text, so the comparison in the test fails with
    // something readable instead of an exception.
    return text::base64_decode(answer.at("bytes").as_string()).value_or("<bad base64>");
  }
  // The scheme's answer to `url`: its status, headers and decoded body.
  struct SchemeAnswer {
    std::int64_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  SchemeAnswer scheme(std::string const& url) {
    auto answer = call("__shell.uri_request", json::object{{"url", url}});
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
    if (answer["ok"] != true) return {};
    auto const& result = answer.at("result").as_object();
    SchemeAnswer out{.status = result.at("status").as_int64(), .headers = {}, .body = {}};
    for (auto const& pair : result.at("headers").as_array())
      out.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    out.body = text::base64_decode(result.at("body").as_string()).value_or("<bad base64>");
    return out;
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  stdfs::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  // The outer optional is empty until launch_app fills it, and the inner one holds the connection.
  // `call` unwraps both unchecked, so it may only be used once the launch has succeeded.
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(ToolAttachmentApp, the_session_sidecar_hands_out_its_files_but_follows_no_link) {
  std::string content(70'000, '\0');
  // The values run from 0 to 252 and start again, so the content holds null bytes and bytes that
  // are not valid UTF-8. As 253 does not divide 256, a dropped or repeated 256-byte block shifts
  // the pattern: index 256 holds 3, not 0.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  home.write(folder() / "out.bin", content);
  home.write(folder() / "file name.png", "png");
  home.write(folder() / "\xC3\xA9", "accent");
  home.write("secret.txt", "secret");
  // The link's target exists, so the 404 expected later comes from refusing the link and not from
  // a missing file.
  stdfs::create_symlink(home.path / "secret.txt", folder() / "link.txt");

  // The blanks around this path must be trimmed, while the one inside "file name.png" below must
  // survive.
  EXPECT_EQ(read_bytes(" /api/attachment/tool/s1/c1/out.bin "), content);
  EXPECT_EQ(read_bytes("/api/attachment/tool/s1/c1/file name.png"), "png");
  EXPECT_EQ(read_bytes("/api/attachment/tool/s1/c1/\xC3\xA9"), "accent");
  EXPECT_TRUE(read_bytes("/api/attachment/tool/s1/c1/link.txt").find("404 Not Found") != std::string::npos);

  auto const relayed = scheme("quillop://tool-attachment/s1/c1/out.bin");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, content);
  // Comparing the whole vector fixes the order of the headers too, and an additional header would
  // fail the test.
  EXPECT_EQ(relayed.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/octet-stream"},
                                 {"Content-Length", "70000"},
                                 {"Access-Control-Allow-Origin", "*"},
                                 {"Cache-Control", "private, max-age=3600"}}));
  // Here the blank is percent-encoded, unlike in the command's path above, and has to be decoded
  // to find the same file.
  auto const image = scheme("quillop://tool-attachment/s1/c1/file%20name.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "png");
  ASSERT_FALSE(image.headers.empty());
  EXPECT_EQ(image.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
  EXPECT_EQ(scheme("quillop://tool-attachment/s1/c1/link.txt").status, 404);
  EXPECT_EQ(scheme("quillop://tool-attachment/s1/c1/missing.bin").status, 404);
}

}  // namespace
}  // namespace quillop::integration
