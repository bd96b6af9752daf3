// The staged application's "quillop" scheme, requested headless through `__shell.uri_request`
// (over the bridge and through `quillop-ipc`) with a temporary HOME: store files with their
// headers, byte ranges and refusals, and tool attachments relayed from a fake session sidecar.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/sidecar_fixture.hpp"
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One scheme answer in a form the tests can compare. The headers stay serialized, so a single
// string equality checks their names, values, order and number at once; header_of parses them
// again when only one matters.
struct Answer {
  int status = 0;
  std::string headers;  // as JSON
  std::string body;
};

// Unpacks the result object of `__shell.uri_request`. A missing key makes at() throw, which fails
// the test. A body that does not decode becomes a marker text, so the later comparison fails and
// shows the reason.
Answer answer_of(json::value const& result) {
  auto const& object = result.as_object();
  auto body = text::base64_decode(object.at("body").as_string());
  return {static_cast<int>(object.at("status").as_int64()), json::serialize(object.at("headers")),
          body ? *body : std::string("<not base64>")};
}

std::string header_of(Answer const& answer, std::string_view name) {
  // The parsed value needs a name: the loop below walks a reference into it, so it must outlive
  // the loop.
  auto const headers = json::parse(answer.headers);
  for (auto const& pair : headers.as_array())
    if (pair.as_array()[0].as_string() == name) return std::string(pair.as_array()[1].as_string());
  return "<none>";
}

// Counts the entries of /proc/<pid>/task, where Linux keeps one directory per thread. The
// error_code overloads keep a process that has gone from throwing: the count is then 0, or what
// was reached before the error.
std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

// The entire header list of an answer that carries no content of its own. Comparing for equality
// also proves that no content type or caching header goes out with a refusal.
constexpr std::string_view kOnlyOrigin = R"([["Access-Control-Allow-Origin","*"]])";

class AttachmentSchemeApp : public ::testing::Test {
 protected:
  // A fatal assertion only leaves the function it stands in, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE; otherwise a test would run on with no client. Tests that must
  // configure the fake before the launch set up their own options instead.
  void start(bool with_fake_sidecar) {
    LaunchOptions options;
    if (with_fake_sidecar) {
      fake.emplace();
      options.executable = app_tree_with_resources(home.path, fake->dir()) / "bin" / "quillop";
    }
    // The relay's 30 s bound becomes 3 s.
    options.environment = {{"QUILLOP_WORKSPACE_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  // Headers are an array of [name, value] pairs. A refused command is recorded as a failure and
  // yields status 0, which no test expects, so the caller's own checks fail as well.
  Answer get(std::string const& url, json::array headers = {}) {
    auto frame = (*client)->call("__shell.uri_request", json::object{{"url", url}, {"headers", std::move(headers)}});
    EXPECT_EQ(frame["ok"], true) << json::serialize(frame);
    if (frame["ok"] != true) return {};
    return answer_of(frame["result"]);
  }

  // Must name the same directory as the `.quillop/attachments` paths the tests pass to home.write.
  std::filesystem::path store() const { return home.data() / "attachments"; }

  // Declared first because the sweep is built from its path. Members are destroyed in reverse
  // order, so the client goes before the process, and the home directory outlives everything that
  // was started in it.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  // launch_app fills both layers. `(*client)->` opens the outer optional with the star and the
  // inner one with the arrow, so both must hold a value before any call.
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(AttachmentSchemeApp, serves_a_store_file_with_its_headers_in_order_and_one_range) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Each byte is the digit of its own offset, so a returned body shows which range was cut: "789"
  // can only be offsets 7 to 9.
  home.write(".quillop/attachments/s1/ten.png", "0123456789");

  // Through quillop-ipc, as a script would ask.
  auto run = run_ipc_tool(home.path, "__shell.uri_request", R"({"url":"quillop://attachment/s1/ten.png"})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The tool prints the bare result object, without the "ok" wrapper that get() takes off a bridge
  // frame.
  auto whole = answer_of(json::parse(run.out));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers,
            R"([["Content-Type","image/png"],["Content-Length","10"],["Accept-Ranges","bytes"],)"
            R"(["Cache-Control","public, max-age=31536000, immutable"],["Access-Control-Allow-Origin","*"]])");
  EXPECT_EQ(whole.body, "0123456789");

  struct Case {
    std::string_view range;
    int status;
    std::string_view content_range;
    std::string_view body;
  };
  // One range that can be satisfied gives 206: an end beyond the file is clamped (3-100 becomes
  // 3-9, seven bytes), a suffix counts from the end, and blanks are tolerated. A start at the file
  // size, a reversed range, an empty suffix, two ranges or an upper-case unit gives the whole file
  // with 200, not an error status.
  Case const cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
      {" bytes= 2 - 4 ", 206, "bytes 2-4/10", "234"},
      {"bytes=10-", 200, "<none>", "0123456789"},
      {"bytes=5-2", 200, "<none>", "0123456789"},
      {"bytes=-0", 200, "<none>", "0123456789"},
      {"bytes=0-1,4-5", 200, "<none>", "0123456789"},
      {"BYTES=0-3", 200, "<none>", "0123456789"},
      {"bytes=-", 200, "<none>", "0123456789"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = get("quillop://attachment/s1/ten.png", json::array{json::array{"Range", c.range}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(header_of(answer, "Content-Range"), c.content_range);
    EXPECT_EQ(answer.body, c.body);
  }
  // The request header's name matches in lower case too. Content-Length is that of the part, 4,
  // while the total of 10 appears only in Content-Range.
  auto partial = get("quillop://attachment/s1/ten.png", json::array{json::array{"range", "bytes=0-3"}});
  EXPECT_EQ(partial.headers,
            R"([["Content-Type","image/png"],["Content-Length","4"],["Content-Range","bytes 0-3/10"],)"
            R"(["Accept-Ranges","bytes"],["Cache-Control","public, max-age=31536000, immutable"],)"
            R"(["Access-Control-Allow-Origin","*"]])");
}

TEST_F(AttachmentSchemeApp, serves_the_url_forms_and_refuses_what_leads_out_of_the_store) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  home.write(".quillop/attachments/s1/a.png", "A");
  home.write(".quillop/attachments/s1/my pic.png", "spaced");
  home.write(".quillop/attachments/s1/100%.png", "percent");
  home.write("outside.png", "outside");
  // The link lies inside the store but its target does not, so the 403 below depends on resolving
  // the link. The writes above come first because the link needs its parent directory.
  std::filesystem::create_symlink(home.path / "outside.png", store() / "s1/link.png");

  struct Case {
    std::string_view url;
    int status;
    std::string_view body;
  };
  // Query and fragment are ignored, and with the host `localhost` the kind of attachment is read
  // from the first path segment. "%20" is decoded, while the "%" in "100%.png" starts no valid
  // escape and stands for itself.
  Case const cases[] = {
      {"quillop://attachment/s1/a.png?x=1#y", 200, "A"},
      {"quillop://localhost/attachment/s1/a.png", 200, "A"},
      {"quillop://attachment/s1/my%20pic.png", 200, "spaced"},
      {"quillop://attachment/s1/100%.png", 200, "percent"},
      {"quillop://attachment/s1/link.png", 403, ""},
      {"quillop://attachment/s1/missing.png", 404, ""},
      {"quillop://attachment/", 404, ""},
      {"quillop://nothing/here", 404, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = get(std::string(c.url));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(answer.headers, kOnlyOrigin);
    }
  }

  // "%2E%2E" decodes to "..", so the path climbs two levels from the store to the home directory.
  // The write has to stay between the two requests: the same URL answers 404 while the target is
  // absent and 403 once it exists.
  std::string const out = "quillop://attachment/%2E%2E/%2E%2E/secret.txt";
  EXPECT_EQ(get(out).status, 404);
  home.write("secret.txt", "secret");
  auto refused = get(out);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers, kOnlyOrigin);
  EXPECT_EQ(refused.body, "");

  // A foreign scheme fails the command itself and produces no status. get() would record that as a
  // test failure, so the call is made directly.
  auto unknown = (*client)->call("__shell.uri_request", json::object{{"url", "https://example.com/"}});
  EXPECT_EQ(unknown["ok"], false);
}

TEST_F(AttachmentSchemeApp, relays_tool_attachments_from_the_session_sidecar) {
  fake.emplace();
  // The fake sends lower-case header names; the relayed answer below has them capitalised and
  // keeps the private caching rule, where store files are public and immutable.
  json::object png{{"status", 200},
                   {"body", "tool bytes"},
                   {"headers", json::object{{"content-type", "image/png"}, {"cache-control", "private, max-age=3600"}}}};
  // The route keys contain the path still escaped, so the relay has to send "%20" and "%C3%A9"
  // (UTF-8 for é) as escapes to reach them.
  fake->configure(json::object{
      {"routes", json::object{
                     {"GET /api/attachment/tool/s1/c1/out.bin", json::array{png}},
                     {"GET /api/attachment/tool/s1/c1/file%20name.png", json::array{json::object{{"body", "spaced"}}}},
                     {"GET /api/attachment/tool/s1/c1/%C3%A9", json::array{json::object{{"body", "accent"}}}},
                     {"GET /api/attachment/tool/s1/c1/gone.bin",
                      json::array{json::object{{"status", 404}, {"body", "no such file"}}}},
                 }}});
  LaunchOptions options;
  options.executable = app_tree_with_resources(home.path, fake->dir()) / "bin" / "quillop";
  options.environment = {{"QUILLOP_WORKSPACE_TIMING_SCALE", "0.1"}};
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  std::filesystem::create_directories(home.path / "project");
  // A relay finds its sidecar through the session id, so s1 needs one first. s9 never gets one,
  // which is what its 404 further down rests on.
  auto ensured = (*client)->call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                            {"workspacePath", (home.path / "project").string()},
                                                                            {"ownerType", "tab"},
                                                                            {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();

  auto relayed = get("quillop://tool-attachment/s1/c1/out.bin");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.headers,
            R"([["Content-Type","image/png"],["Content-Length","10"],["Access-Control-Allow-Origin","*"],)"
            R"(["Cache-Control","private, max-age=3600"]])");
  EXPECT_EQ(relayed.body, "tool bytes");
  EXPECT_EQ(get("quillop://tool-attachment/s1/c1/file%20name.png").body, "spaced");
  EXPECT_EQ(get("quillop://tool-attachment/s1/c1/%C3%A9").body, "accent");
  // The sidecar's own 404 passes through with its body, unlike the 404 for an unknown session,
  // which carries the origin header alone.
  auto gone = get("quillop://tool-attachment/s1/c1/gone.bin");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "no such file");
  auto unknown = get("quillop://tool-attachment/s9/c1/out.bin");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers, kOnlyOrigin);

  // What the fake recorded proves two things the answers cannot: the escapes were on the wire, and
  // the request for s9 was refused without asking this sidecar.
  std::vector<std::string> paths;
  for (auto const& event : fake->events("request")) paths.emplace_back(event.at("url").as_string());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/attachment/tool/s1/c1/file%20name.png"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/attachment/tool/s1/c1/%C3%A9"), paths.end());
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](auto const& p) { return p.find("/s9/") != std::string::npos; }), 0);
}

TEST_F(AttachmentSchemeApp, serves_an_image_the_attachment_command_stored_at_its_relative_path) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::string content(2000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a lost or shifted power-of-two block cannot
  // line up with it. It also includes zero bytes and values above 127.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  home.write("pictures/Photo.JPG", content);
  auto prepared = (*client)->call("cmd_prepare_user_image_attachments",
                                  json::object{{"sessionId", "s 1"},
                                               {"paths", json::array{(home.path / "pictures/Photo.JPG").string()}}});
  ASSERT_EQ(prepared["ok"], true) << json::serialize(prepared);
  auto const& record = prepared["result"].at("attachments").as_array().at(0).as_object();
  std::string const relative(record.at("relativePath").as_string());
  // Fatal because the substr(4) below cuts off exactly the four characters of "s 1/" and would
  // throw on a shorter path.
  ASSERT_TRUE(relative.starts_with("s 1/")) << relative;
  // The interface percent-encodes each segment of the relative path.
  auto answer = get("quillop://attachment/s%201/" + relative.substr(4));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(header_of(answer, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header_of(answer, "Content-Length"), "2000");
  EXPECT_EQ(answer.body, content);
}

TEST_F(AttachmentSchemeApp, relays_a_file_the_real_session_sidecar_keeps) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
  std::filesystem::create_directories(home.path / "project");
  auto ensured = (*client)->call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                            {"workspacePath", (home.path / "project").string()},
                                                                            {"ownerType", "tab"},
                                                                            {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
  // 70,000 bytes exceed 64 KiB (65,536), so the body cannot arrive whole in one buffer of that
  // size.
  std::string bytes(70'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  home.write(".quillop/sessions/s1/tool-attachments/c1/out.bin", bytes);
  home.write(".quillop/sessions/s1/tool-attachments/c1/file name.png", "spaced png");

  auto relayed = get("quillop://tool-attachment/s1/c1/out.bin");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(header_of(relayed, "Content-Length"), "70000");
  EXPECT_EQ(header_of(relayed, "Cache-Control"), "private, max-age=3600");
  // Compared with == inside EXPECT_TRUE so that a failure does not print 70,000 binary bytes
  // twice.
  EXPECT_TRUE(relayed.body == bytes);
  auto spaced = get("quillop://tool-attachment/s1/c1/file%20name.png");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(header_of(spaced, "Content-Type"), "image/png");
  EXPECT_EQ(spaced.body, "spaced png");
  EXPECT_EQ(get("quillop://tool-attachment/s1/c1/missing.bin").status, 404);
}

TEST_F(AttachmentSchemeApp, stalled_relays_answer_bad_gateway_and_hold_no_thread_meanwhile) {
  fake.emplace();
  // The fake holds back its answer for ten minutes, far beyond the relay's bound, so it is the
  // bound that ends each request.
  fake->configure(json::object{
      {"routes", json::object{{"GET /api/attachment/tool/s1/c1/stall.bin",
                               json::array{json::object{{"headDelayMs", 600'000}}}}}}});
  LaunchOptions options;
  options.executable = app_tree_with_resources(home.path, fake->dir()) / "bin" / "quillop";
  // 15 s for each relay: long enough for all 32 to be waiting at once, even when starting 32
  // clients on a fully loaded machine takes several seconds (4.5 s has been too short).
  options.environment = {{"QUILLOP_WORKSPACE_TIMING_SCALE", "0.5"}};
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  std::filesystem::create_directories(home.path / "project");
  auto ensured = (*client)->call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                            {"workspacePath", (home.path / "project").string()},
                                                                            {"ownerType", "tab"},
                                                                            {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
  home.write(".quillop/attachments/s1/a.png", "A");
  ASSERT_EQ(get("quillop://attachment/s1/a.png").status, 200);
  // Taken after one store request and with the sidecar up, so threads started for those are
  // already part of the baseline.
  auto const idle = thread_count(app->pid());

  auto stalled_requests = [&] {
    std::size_t count = 0;
    for (auto const& event : fake->events("request"))
      if (event.at("url") == "/api/attachment/tool/s1/c1/stall.bin") ++count;
    return count;
  };
  // get() waits for its answer, so overlapping requests need processes of their own. The numbered
  // names keep the children's output files apart.
  std::vector<IpcToolChild> relays;
  for (int i = 0; i < 32; ++i)
    relays.push_back(start_ipc_tool(home.path, "__shell.uri_request",
                                    R"({"url":"quillop://tool-attachment/s1/c1/stall.bin"})", "stall" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return stalled_requests() == 32; })) << stalled_requests();
  // One blocked thread per relay would show as about idle + 32; the check allows a drift of two
  // either way.
  auto const busy = thread_count(app->pid());
  EXPECT_LE(busy, idle + 2) << idle << " threads idle";
  // Written as a sum because the counts are unsigned and `idle - 2` could wrap around.
  EXPECT_GE(busy + 2, idle);
  // The store still answers while every relay waits: none of them has been answered yet.
  EXPECT_EQ(get("quillop://attachment/s1/a.png").body, "A");
  for (auto const& relay : relays) EXPECT_EQ(std::filesystem::file_size(relay.out), 0u) << relay.out;

  for (auto const& relay : relays) {
    auto run = finish_ipc_tool(relay);
    // A relay that times out is still a successful command: the tool exits with 0 and the failure
    // is only in the status.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto answer = answer_of(json::parse(run.out));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.headers, kOnlyOrigin);
  }
}

}  // namespace
}  // namespace quillop::integration
