// The staged application's inbox delivery as a sidecar asks for it over the management API,
// with the real sidecar server script on the other end: a running target takes the message
// into its transcript; a stopped target is woken under a transient owner, but only in the
// folder its session row records, and is then held by its background completion alone.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One POST with a JSON body on a connection of its own.
std::optional<LoopbackReply> inbox_post_json(std::uint16_t port, std::string const& target,
                                       std::vector<std::string> const& headers,
                                       std::string const& body) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n";
  for (auto const& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return exchange_on_loopback(port, text);
}

// The day logs once they hold `part`: lines reach the file through a queue, in order, so
// everything logged before `part` is there too. Empty when `part` never shows.
std::string unified_logs_with(TemporaryHome const& home, std::string const& part) {
  std::string logs;
  if (!eventually([&] {
        logs = day_logs(home);
        return logs.find(part) != std::string::npos;
      }))
    ADD_FAILURE() << "the log never showed " << part << ":\n" << logs;
  return logs;
}

std::size_t inbox_occurrences(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The parsed lines of a session's transcript; none when it does not exist yet.
std::vector<json::object> transcript_lines(TemporaryHome const& home, std::string const& session) {
  std::vector<json::object> lines;
  std::error_code ec;
  auto const file = home.data() / "sessions" / (session + ".jsonl");
  if (!std::filesystem::exists(file, ec)) return lines;
  std::istringstream text(read_text(file));
  for (std::string line; std::getline(text, line);) {
    if (line.empty()) continue;
    auto parsed = json::parse(line, ec);
    if (!ec && parsed.is_object()) lines.push_back(parsed.as_object());
  }
  return lines;
}

// The inbox lines of `session`'s transcript that took message `id`.
std::vector<json::object> inbox_lines(TemporaryHome const& home, std::string const& session,
                                      std::string const& id) {
  auto lines = transcript_lines(home, session);
  std::erase_if(lines, [&](json::object const& line) -> bool {
    auto const* role = line.if_contains("role");
    auto const* message_id = line.if_contains("messageId");
    bool const taken = role != nullptr && role->is_string() && role->get_string() == "inbox" &&
                       message_id != nullptr && message_id->is_string() &&
                       message_id->get_string() == id;
    return !taken;
  });
  return lines;
}

class InboxApp : public ::testing::Test {
 protected:
  static constexpr char const* kSession = "s-inbox";

  void SetUp() override {
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(elsewhere);
    // Production timings: the background completion's first look at the target comes a poll
    // period after it starts, long after the delivery has let its transient owner go.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client));
    // The interface asks for the global sidecar only after the management API has bound, so
    // every sidecar from here on gets the endpoint.
    ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();

    auto ensured = (*client)->call("cmd_ensure_session_sidecar",
                                   json::object{{"sessionId", kSession},
                                                {"workspacePath", workspace.string()},
                                                {"ownerType", "tab"},
                                                {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
    session_port = static_cast<std::uint16_t>(ensured["result"].as_object().at("port").as_int64());
    session_pid = sidecar_pid_on(session_port, home.path);
    ASSERT_GT(session_pid, 0);
    auto env = environment_of(session_pid);
    ASSERT_TRUE(env.contains("QUILLOP_MANAGEMENT_PORT")) << app->errors();
    management_port = static_cast<std::uint16_t>(std::stoul(env["QUILLOP_MANAGEMENT_PORT"]));
    token = env["QUILLOP_MANAGEMENT_TOKEN"];
    ASSERT_FALSE(token.empty());
  }

  // POST "/api/inbox/deliver" as a sidecar sends it; the raw answer body.
  std::string deliver(std::string const& message_id,
                      std::optional<std::string> const& resume_workspace = std::nullopt) {
    json::object body{{"message", json::object{{"messageId", message_id},
                                               {"fromSessionId", "s-sender"},
                                               {"toSessionId", kSession},
                                               {"text", "please look at " + message_id},
                                               {"replyBack", false},
                                               {"kind", "request"}}}};
    if (resume_workspace) body["resumeWorkspacePath"] = *resume_workspace;
    auto reply = inbox_post_json(management_port, "/api/inbox/deliver",
                           {"Authorization: Bearer " + token}, json::serialize(body));
    EXPECT_TRUE(reply) << "no answer to the delivery of " << message_id << app->errors();
    if (!reply) return "";
    EXPECT_EQ(reply->status, 200u) << reply->body;
    return reply->body;
  }

  static std::string delivered(std::string const& message_id) {
    return R"({"ok":true,"outcome":{"message_id":")" + message_id + R"(","status":"delivered"}})";
  }

  json::value has_sidecar() {
    return (*client)->call("cmd_has_session_sidecar",
                           json::object{{"sessionId", kSession}})["result"];
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::filesystem::path elsewhere = home.path / "other-project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::uint16_t session_port = 0;
  int session_pid = -1;
  std::uint16_t management_port = 0;
  std::string token;
};

TEST_F(InboxApp, a_running_session_takes_the_message_into_its_transcript) {
  EXPECT_EQ(deliver("m1"), delivered("m1"));
  // The sidecar writes and flushes the line before it answers the drain.
  auto lines = inbox_lines(home, kSession, "m1");
  ASSERT_EQ(lines.size(), 1u) << read_text(home.data() / "sessions" / "s-inbox.jsonl");
  auto const& message = lines[0].at("message").as_object();
  EXPECT_EQ(message.at("fromSessionId"), "s-sender");
  EXPECT_EQ(message.at("toSessionId"), kSession);
  EXPECT_EQ(message.at("text"), "please look at m1");

  // A second delivery of the same message (a sender trying again) is taken once.
  EXPECT_EQ(deliver("m1"), delivered("m1"));
  EXPECT_EQ(inbox_lines(home, kSession, "m1").size(), 1u);

  // Without a folder to wake it in, the running target is not held any longer than its tab.
  auto logs = unified_logs_with(
      home, "[inbox] delivered msg_id=m1 (port " + std::to_string(session_port) + ")");
  EXPECT_EQ(logs.find("resuming target session"), std::string::npos) << logs;
  EXPECT_EQ(json::serialize((*client)->call("cmd_get_background_sessions")["result"]), "[]");
}

TEST_F(InboxApp, a_stopped_session_is_woken_only_in_its_recorded_folder) {
  // A session's row, with its folder, is written by its first turn; an inbox message alone
  // records none. One chat message on the target's sidecar gives it its row (written again
  // with its preview once the turn has ended).
  json::object const message{{"text", "keep going"}, {"sessionId", kSession}};
  auto ran = inbox_post_json(session_port, "/api/chat/send", {caller_secret_line(session_port, home.path)},
                       json::serialize(message));
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->status, 202u) << ran->body;
  auto const rows_file = home.data() / "sessions.json";
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(rows_file) &&
           read_text(rows_file).find("lastMessagePreview") != std::string::npos;
  })) << app->errors();
  auto const rows = json::parse(read_text(rows_file));
  auto const& row = rows.as_array().at(0).as_object();
  ASSERT_EQ(row.at("id"), kSession);
  std::string const recorded(row.at("agentDir").as_string());
  ASSERT_EQ(std::filesystem::weakly_canonical(recorded),
            std::filesystem::weakly_canonical(workspace));

  auto released = (*client)->call(
      "cmd_release_session_sidecar",
      json::object{{"sessionId", kSession}, {"ownerType", "tab"}, {"ownerId", "t1"}});
  ASSERT_EQ(released["result"], true) << json::serialize(released);
  ASSERT_TRUE(eventually([&] { return !alive(session_pid); })) << app->errors();
  ASSERT_EQ(has_sidecar(), false);

  // Another folder: refused before anything starts.
  auto const processes_before = our_processes(home.path);
  EXPECT_EQ(deliver("m-elsewhere", elsewhere.string()),
            R"({"ok":true,"outcome":{"reason":"resume failed: resumeWorkspacePath does not name )"
            R"(the target session's workspace","status":"delivery_failed"}})");
  EXPECT_EQ(has_sidecar(), false);
  EXPECT_EQ(our_processes(home.path), processes_before);
  EXPECT_TRUE(inbox_lines(home, kSession, "m-elsewhere").empty());
  auto logs = unified_logs_with(
      home, "[inbox] resume failed for s-inbox: resumeWorkspacePath does not name");
  EXPECT_EQ(logs.find("resuming target session"), std::string::npos) << logs;

  // The recorded folder: the target is woken, takes the message, and keeps its sidecar
  // through its background completion once the transient owner has gone.
  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->call("cmd_get_platform")["ok"], true);  // registered for events from here on
  EXPECT_EQ(deliver("m2", recorded), delivered("m2"));
  EXPECT_EQ(inbox_lines(home, kSession, "m2").size(), 1u);
  logs = unified_logs_with(home, "[inbox] released transient owner for s-inbox;");
  std::smatch resumed;
  std::regex const resuming(
      "\\[inbox\\] resuming target session s-inbox for inbox delivery \\(transient "
      "owner=([^)]*)\\)");
  ASSERT_TRUE(std::regex_search(logs, resumed, resuming)) << logs;
  std::string const owner = resumed[1];
  EXPECT_EQ(owner.size(), 50u) << owner;
  EXPECT_TRUE(std::regex_match(
      owner,
      std::regex(
          "inbox-deliver-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << owner;
  EXPECT_EQ(inbox_occurrences(logs, "[inbox] resuming target session"), 1u) << logs;
  // The background owner came before the transient one went, and outlived it.
  auto const added =
      logs.find("[bg-completion] Added headless BackgroundCompletion owner to session s-inbox");
  auto const let_go =
      logs.find("[inbox] released transient owner for s-inbox; sidecar_stopped=false");
  ASSERT_NE(added, std::string::npos) << logs;
  ASSERT_NE(let_go, std::string::npos) << logs;
  EXPECT_LT(added, let_go);

  // The target's turn is not running, so the completion ends at its first look; its owner was
  // the last one, so the sidecar stops with it.
  auto complete = listener->wait_for_event("session:background-complete");
  ASSERT_TRUE(complete) << app->errors();
  EXPECT_EQ(complete->at("payload").at("sessionId"), kSession);
  EXPECT_EQ(complete->at("payload").at("sidecarStopped"), true);
  EXPECT_TRUE(eventually([&] { return our_processes(home.path) == processes_before; }))
      << "the woken sidecar outlived its background completion";
  EXPECT_EQ(has_sidecar(), false);
}

}  // namespace
}  // namespace quillop::integration
