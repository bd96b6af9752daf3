// Tool attachments and exports through the bridge of the running application, whose session
// sidecar is the scriptable fake; the fetch's 30 s run a hundred times faster.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

// The repeat length of 251 is prime, so blocks of the usual power-of-two sizes never start on the
// same byte: byte 0 is 0 and byte 256 is 5. A chunk lost or swapped on the way therefore shows.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Each test gets its own home, fake sidecar and application. The order of the members matters:
// `home` comes first because others take its path, and destruction runs backwards, closing the
// connection and stopping the application before the fake's files and the home go.
class AttachmentExportApp : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(workspace);
    stdfs::create_directories(home.path / "out" / "real");
    // A second way into the same folder, used to show that an export reports the resolved path.
    stdfs::create_directory_symlink(home.path / "out" / "real", home.path / "out" / "linked");
    json::object routes;
    auto route = [&](std::string const& name, std::string_view answer) {
      // Routes are keyed by the percent-encoded name, the form in which the application must send
      // it.
      routes["GET /api/attachment/tool/s1/c1/" + name] = json::array{json::parse(answer)};
    };
    route("out.bin", R"({"bodyBytes": 5000})");
    route("file%20name.png", R"({"bodyBytes": 3})");
    route("%C3%A9", R"({"bodyBytes": 2})");
    // One byte past the cap: 25 × 1024 × 1024 = 26,214,400. Here the length is declared up front,
    // while the chunked answer below reveals its size only as it is read.
    route("declared.bin", R"({"declaredBytes": 26214401})");
    route("growing.bin", R"({"bodyBytes": 26214401, "chunked": true})");
    // The head is held for 60 s, longer than the exchange limit even at full scale.
    route("stall.bin", R"({"headDelayMs": 60000, "body": "late"})");
    route("missing.bin", R"({"status": 404})");
    route("empty.bin", R"({"status": 204})");
    // The target is a valid attachment, so a followed redirect would show as a success and as
    // another request for out.bin.
    route("moved.bin", R"({"status": 302, "headers": {"location": "/api/attachment/tool/s1/c1/out.bin"}})");
    fake.configure({{"routes", routes}});

    LaunchOptions options;
    options.executable = app_tree_with_resources(home.path, fake.dir()) / "bin" / "quillop";
    options.environment = {{"QUILLOP_WORKSPACE_TIMING_SCALE", timing_scale}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    // Starts the sidecar of session s1, which the attachment paths name; no other session is
    // started, and one of the refusals relies on that.
    auto ensured = call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                   {"workspacePath", workspace.string()},
                                                                   {"ownerType", "tab"},
                                                                   {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
  }

  json::object call(std::string const& command, json::value args) { return (*client)->call(command, args); }
  json::object read_bytes(std::string_view ref) {
    return call("cmd_read_tool_attachment_bytes", json::object{{"refPath", ref}});
  }
  // Keeps the attachment requests in the order the fake received them and leaves out whatever else
  // the application asks of its sidecar.
  std::vector<std::string> tool_requests() const {
    std::vector<std::string> paths;
    for (auto const& request : fake.events("request")) {
      std::string url(request.at("url").as_string());
      if (url.starts_with("/api/attachment/tool/")) paths.push_back(url);
    }
    return paths;
  }
  static std::string error_of(json::object const& answer) {
    // The marker makes an unexpected success show up as a readable mismatch where a test compares
    // error texts.
    if (answer.at("ok") == true) return "<ok>";
    return std::string(answer.at("error").as_string());
  }

  // The production exchange limit (30 s): an answer a busy machine relays slowly still comes.
  // Only the stalled answer's fixture shrinks it, where the time-out is the expected outcome.
  std::string timing_scale = "1";
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  stdfs::path workspace = home.path / "project";
  test_support::FakeResources fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(AttachmentExportApp, tool_attachment_bytes_and_refusals) {
  // The blanks around the path are to be trimmed before it is used.
  auto answer = read_bytes(" /api/attachment/tool/s1/c1/out.bin ");
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
  // The fallback text cannot equal the pattern, so an answer that fails to decode fails the
  // comparison too.
  EXPECT_EQ(text::base64_decode(answer.at("bytes").as_string()).value_or("<bad base64>"), pattern(5000));

  // A raw space and the two UTF-8 bytes of "é" go in; the fake only knows the names as
  // file%20name.png and %C3%A9.
  ASSERT_EQ(read_bytes("/api/attachment/tool/s1/c1/file name.png")["ok"], true);
  ASSERT_EQ(read_bytes("/api/attachment/tool/s1/c1/\xC3\xA9")["ok"], true);
  auto empty = read_bytes("/api/attachment/tool/s1/c1/empty.bin");
  ASSERT_EQ(empty["ok"], true) << json::serialize(empty);
  // A 204 counts as an attachment of no bytes, not as a failure.
  EXPECT_EQ(empty.at("bytes"), "");

  struct Case {
    std::string_view ref;
    std::string_view error;  // the text, or its prefix when it ends in ": "
  };
  // The first four are refused without a request: an encoded slash, an escape that is not
  // hexadecimal, one path segment too many, and a session with no sidecar. The last three fail on
  // what the sidecar answers.
  Case const cases[] = {
      {"/api/attachment/tool/s1/c1/a%2Fb", "Unsafe attachment refPath"},
      {"/api/attachment/tool/s1/c1/a%zz", "Malformed attachment refPath"},
      {"/api/attachment/tool/s1/c1/a/b", "Invalid attachment refPath"},
      {"/api/attachment/tool/unknown/c1/out.bin", "Attachment session sidecar is not running"},
      {"/api/attachment/tool/s1/c1/declared.bin", "Attachment too large to export (max 25 MB)"},
      {"/api/attachment/tool/s1/c1/missing.bin", "Attachment endpoint returned 404 Not Found"},
      {"/api/attachment/tool/s1/c1/moved.bin", "Attachment endpoint returned 302 Found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ref);
    std::string const error = error_of(read_bytes(c.ref));
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    else
      EXPECT_EQ(error, c.error);
  }
  // Four successes and the three refusals that needed an answer make seven requests, in the order
  // of the calls.
  std::vector<std::string> const expected = {
      "/api/attachment/tool/s1/c1/out.bin",      "/api/attachment/tool/s1/c1/file%20name.png",
      "/api/attachment/tool/s1/c1/%C3%A9",       "/api/attachment/tool/s1/c1/empty.bin",
      "/api/attachment/tool/s1/c1/declared.bin", "/api/attachment/tool/s1/c1/missing.bin",
      "/api/attachment/tool/s1/c1/moved.bin"};
  EXPECT_EQ(tool_requests(), expected) << "each reaches the sidecar once, re-encoded; no redirect is followed";
}

// The exchange limit shrunk a hundredfold (0.3 s), so that an answer whose head never comes
// fails at once; nothing else runs under this limit, so a busy machine cannot fail it.
class AttachmentExportAppWithAShortLimit : public AttachmentExportApp {
 protected:
  // The constructor runs before `SetUp`, which hands the scale to the application at launch: 30 s
  // × 0.01 = 0.3 s.
  AttachmentExportAppWithAShortLimit() { timing_scale = "0.01"; }
};

TEST_F(AttachmentExportAppWithAShortLimit, a_stalled_answer_fails_at_the_exchange_limit) {
  std::string const error = error_of(read_bytes("/api/attachment/tool/s1/c1/stall.bin"));
  EXPECT_TRUE(error.starts_with("Failed to read attachment: ")) << error;
  // A single entry also shows that the timed-out fetch is not tried again.
  EXPECT_EQ(tool_requests(), std::vector<std::string>{"/api/attachment/tool/s1/c1/stall.bin"});
}

// A body that grows past the cap is refused once the cap is passed, however slowly a busy
// machine relays it.
TEST_F(AttachmentExportApp, a_body_that_grows_past_the_cap_is_refused) {
  // No declared length gives this answer away, so the refusal has to come from counting the bytes
  // as they arrive.
  EXPECT_EQ(error_of(read_bytes("/api/attachment/tool/s1/c1/growing.bin")),
            "Attachment too large to export (max 25 MB)");
  EXPECT_EQ(tool_requests(), std::vector<std::string>{"/api/attachment/tool/s1/c1/growing.bin"});
}

TEST_F(AttachmentExportApp, exports_land_whole_under_the_canonical_folder) {
  auto exported = call("cmd_export_tool_attachment",
                       json::object{{"refPath", "/api/attachment/tool/s1/c1/out.bin"},
                                    {"destinationPath", (home.path / "out" / "linked" / "out.bin").string()}});
  ASSERT_EQ(exported["ok"], true) << json::serialize(exported);
  // `canonical` is applied to the home as well, since the temporary folder may itself lie behind a
  // symbolic link.
  json::object expected{{"destinationPath", (stdfs::canonical(home.path) / "out" / "real" / "out.bin").string()},
                        {"bytes", 5000}};
  // Comparing the serialized text also fixes the order of the members, which comparing the objects
  // would ignore.
  EXPECT_EQ(json::serialize(exported.at("result")), json::serialize(expected));
  EXPECT_EQ(test_support::read_file(home.path / "out" / "real" / "out.bin"), pattern(5000));

  // The requests are counted before the call because the first export has already made one.
  std::size_t const before = tool_requests().size();
  auto missing = call("cmd_export_tool_attachment",
                      json::object{{"refPath", "/api/attachment/tool/s1/c1/out.bin"},
                                   {"destinationPath", (home.path / "out" / "nowhere" / "x.bin").string()}});
  EXPECT_EQ(error_of(missing), "Destination parent directory does not exist");
  EXPECT_EQ(tool_requests().size(), before) << "nothing is fetched for a refused destination";

  // Exactly the cap, which is still accepted; the one "x" added further down makes the smallest
  // content that is refused.
  std::string const limit(26'214'400, 'x');
  auto text = call("cmd_export_text_file",
                   json::object{{"content", limit}, {"destinationPath", (home.path / "out" / "real" / "text.txt").string()}});
  ASSERT_EQ(text["ok"], true) << json::serialize(text).substr(0, 200);
  EXPECT_EQ(text.at("result").at("bytes"), 26'214'400);
  EXPECT_EQ(stdfs::file_size(home.path / "out" / "real" / "text.txt"), 26'214'400u);
  EXPECT_EQ(error_of(call("cmd_export_text_file", json::object{{"content", limit + "x"},
                                                               {"destinationPath", (home.path / "out" / "real" / "over.txt").string()}})),
            "Content too large to export (max 25 MB)");
  EXPECT_FALSE(stdfs::exists(home.path / "out" / "real" / "over.txt"));
  // Neither the finished exports nor the refused one may leave an entry with this marker in its
  // name beside the results.
  for (auto const& name : test_support::entries_of(home.path / "out" / "real"))
    EXPECT_EQ(name.find(".quillop-export-"), std::string::npos) << name;
}

}  // namespace
}  // namespace quillop::integration
