// The staged application's relays with the real sidecar server script on the other end, driven
// through the bridge as the interface drives them: a chat message's round trip (the event
// stream opened per tab, the message relayed, the turn's events re-emitted in order, one
// hand-off of the finished turn, nothing after a stop, a restart after an error event), a large
// answer spilled to a reference file that the sidecar then serves, and a spill cut short by a
// SIGKILL of the app, whose leftovers the next start removes.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/child.hpp"

#include "framework/unix_socket.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace unix_socket = framework::unix_socket;
using namespace std::chrono_literals;

std::size_t relay_occurrences(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The day logs once they hold `part`; empty (and a failure) when it never shows.
std::string logs_with(TemporaryHome const& home, std::string const& part) {
  std::string logs;
  if (!eventually([&] {
        logs = day_logs(home);
        return logs.find(part) != std::string::npos;
      }))
    ADD_FAILURE() << "the log never showed " << part << ":\n" << logs;
  return logs;
}

// A bridge connection that keeps every "sse:" event in arrival order, so a test can check the
// order and what did not come.
class EventTap {
 public:
  explicit EventTap(std::filesystem::path const& home) {
    auto connected = unix_socket::connect_to(home / ".quillop" / "ipc.sock");
    if (!connected) return;
    fd_ = *connected;
    // Answered once the bridge has taken the connection in; events reach it from then on.
    unix_socket::write_all(fd_, R"({"id":1,"cmd":"cmd_get_platform","args":{}})"
                                "\n");
    read_until([](json::object const& frame) { return frame.contains("id"); }, 60s);
  }
  ~EventTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventTap(EventTap const&) = delete;
  EventTap& operator=(EventTap const&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Reads frames until an "sse:" or "notification:" event named `name` has come; false when none did in time.
  bool wait_for(std::string const& name, std::chrono::milliseconds patience = 60s) {
    for (auto const& event : events_)
      if (event.first == name) return true;
    for (auto const& event : notifications_)
      if (event.first == name) return true;
    return read_until(
        [&](json::object const& frame) {
          auto const* event = frame.if_contains("event");
          return event && event->is_string() && event->get_string() == name;
        },
        patience);
  }
  // Everything that comes within `patience`.
  void drain(std::chrono::milliseconds patience) {
    read_until([](json::object const&) { return false; }, patience);
  }
  // (name, payload) of every "notification:" event so far.
  std::vector<std::pair<std::string, json::value>> const& notifications() const { return notifications_; }
  // (name, payload) of every "sse:" event so far.
  std::vector<std::pair<std::string, json::value>> const& events() const { return events_; }
  std::vector<std::string> names_with_prefix(std::string const& prefix) const {
    std::vector<std::string> names;
    for (auto const& [name, payload] : events_)
      if (name.starts_with(prefix)) names.push_back(name);
    return names;
  }

 private:
  bool read_until(std::function<bool(json::object const&)> const& done,
                  std::chrono::milliseconds patience) {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string line;
      if (!unix_socket::read_line(fd_, line, left)) return false;
      boost::system::error_code ec;
      auto frame = json::parse(line, ec);
      if (ec || !frame.is_object()) continue;
      auto const& object = frame.as_object();
      if (auto const* event = object.if_contains("event"); event && event->is_string()) {
        std::string name(event->get_string());
        if (name.starts_with("sse:"))
          events_.emplace_back(name,
                               object.contains("payload") ? object.at("payload") : json::value());
        else if (name.starts_with("notification:"))
          notifications_.emplace_back(name, object.contains("payload") ? object.at("payload") : json::value());
      }
      if (done(object)) return true;
    }
  }

  int fd_ = -1;
  std::vector<std::pair<std::string, json::value>> events_;
  std::vector<std::pair<std::string, json::value>> notifications_;
};

// The relays' lines of the day logs, for failure messages.
std::string relay_lines(TemporaryHome const& home) {
  std::string lines;
  std::istringstream logs(day_logs(home));
  for (std::string line; std::getline(logs, line);)
    if (line.find("[sse-proxy]") != std::string::npos || line.find("[proxy]") != std::string::npos)
      lines += line + "\n";
  return lines;
}

std::string hex_id(char digit) {
  return std::string(32, digit);
}

class RelayApp : public ::testing::Test {
 protected:
  static constexpr char const* kSession = "s-relay";

  void SetUp() override {
    std::filesystem::create_directories(workspace);
    start_app();
    auto ensured = (*client)->call("cmd_ensure_session_sidecar",
                                   json::object{{"sessionId", kSession},
                                                {"workspacePath", workspace.string()},
                                                {"ownerType", "tab"},
                                                {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
    port = static_cast<std::uint16_t>(ensured["result"].as_object().at("port").as_int64());
  }

  void start_app() {
    LaunchOptions options;
    // The sidecar's keep-alive every 1.5 s instead of 15 s, against the relay's 6 s of
    // silence: a stream is seen to be alive on a loaded machine too.
    options.environment = {{"QUILLOP_NET_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  json::object relay(std::string const& method, std::string const& url,
                     std::optional<std::string> body = std::nullopt) {
    json::object request{{"url", url}, {"method", method}, {"headers", json::object()}};
    if (body) request["body"] = *body;
    return (*client)->call("proxy_http_request", json::object{{"request", request}});
  }

  // The relayed chat message's answer, checked to be an acceptance; its turn id.
  std::string send_chat(std::string const& text) {
    auto answer =
        relay("POST", base() + "/api/chat/send", json::serialize(json::object{{"text", text}}));
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
    if (answer["ok"] != true) return "";
    auto const& result = answer["result"].as_object();
    EXPECT_EQ(result.at("status"), 202);
    auto body = json::parse(result.at("body").as_string());
    EXPECT_EQ(body.at("accepted"), true) << body;
    return std::string(body.at("turnId").as_string());
  }

  json::object start_sse(std::string const& url, std::string const& tab) {
    return (*client)->call("start_sse_proxy", json::object{{"url", url}, {"tabId", tab}});
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::uint16_t port = 0;
};

TEST_F(RelayApp, a_foreign_caller_is_refused_at_the_head_and_starts_no_turn) {
  std::string const secret = caller_secret_line(port, home.path);
  std::string const own_host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    char const* name;
    std::string lines;
  } const cases[] = {
      {"no secret", own_host},
      {"a foreign Host", "Host: evil.example\r\n" + secret + "\r\n"},
      {"an Origin", own_host + secret + "\r\nOrigin: http://evil.example\r\n"},
  };
  for (auto const& c : cases) {
    // A 50 MiB body is announced and never sent: only an answer from the head can come back.
    auto refused = exchange_on_loopback(
        port, "POST /api/chat/send HTTP/1.1\r\n" + c.lines +
                  "Content-Type: text/plain\r\nContent-Length: 52428800\r\n\r\n{\"text\":");
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, 403u) << c.name;
    EXPECT_EQ(refused->body, "Forbidden: unknown caller") << c.name;
  }
  // No turn runs: the app's own message is accepted at once, not refused as a second turn.
  EXPECT_FALSE(send_chat("after the refusals").empty());
}

TEST_F(RelayApp, a_chat_message_makes_the_round_trip_through_both_relays) {
  EventTap tap(home.path);
  ASSERT_TRUE(tap.ok());
  auto started = start_sse(base() + "/api/events", "tab-1");
  ASSERT_EQ(started["ok"], true) << json::serialize(started);
  EXPECT_TRUE(started["result"].is_null());
  logs_with(home, "[sse-proxy] Tab tab-1 connected, status: 200");
  // A second start while the first runs opens no second connection.
  ASSERT_EQ(start_sse(base() + "/api/events", "tab-1")["ok"], true);
  logs_with(home, "[sse-proxy] Tab tab-1 already has an active connection");

  auto answer = relay("POST", base() + "/api/chat/send", R"({"text":"hello relay"})");
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
  auto const& result = answer["result"].as_object();
  std::vector<std::string> keys;
  for (auto const& member : result) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "body", "headers", "is_base64"}));
  EXPECT_EQ(result.at("status"), 202);
  EXPECT_EQ(result.at("is_base64"), false);
  EXPECT_EQ(result.at("headers").at("content-type"), "application/json");
  auto accepted = json::parse(result.at("body").as_string());
  EXPECT_EQ(accepted.at("accepted"), true);
  EXPECT_EQ(accepted.at("sessionId"), kSession);
  std::string const turn(accepted.at("turnId").as_string());

  ASSERT_TRUE(tap.wait_for("sse:tab-1:chat:message-complete")) << relay_lines(home);
  auto const names = tap.names_with_prefix("sse:tab-1:");
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "sse:tab-1:chat:message-start");
  EXPECT_EQ(names.back(), "sse:tab-1:chat:message-complete");
  for (std::size_t i = 1; i + 1 < names.size(); ++i)
    EXPECT_EQ(names[i], "sse:tab-1:chat:message-delta");
  std::string text;
  for (auto const& [name, payload] : tap.events()) {
    // The payload is the event's data text; the turn id is the one the answer named.
    ASSERT_TRUE(payload.is_string()) << name;
    auto data = json::parse(payload.as_string());
    EXPECT_EQ(data.at("turnId"), json::value(turn)) << name;
    if (name == "sse:tab-1:chat:message-delta") text += data.at("delta").as_string();
    if (name == "sse:tab-1:chat:message-complete") {
      auto const& terminal = data.at("completionTerminal");
      EXPECT_EQ(terminal.at("turnOwner"), nullptr);
      EXPECT_EQ(terminal.at("origin"),
                json::value(json::object{{"kind", "user"}, {"surface", "chat"}}));
      EXPECT_EQ(terminal.at("status"), "complete");
      EXPECT_EQ(data.at("text"), json::value(text));
    }
  }
  // One hand-off to the completion notifier; the headless main window has the focus, so the
  // turn is claimed and shows no toast.
  auto const suppressed = "[Notification] Session completion toast suppressed while main window is focused: session=" +
                          std::string(kSession) + " turn=" + turn;
  auto logs = logs_with(home, suppressed);
  EXPECT_EQ(relay_occurrences(logs, suppressed), 1u) << logs;
  EXPECT_EQ(relay_occurrences(logs, "[Notification] Showing toast"), 0u) << logs;

  // After a stop the tab gets nothing more; a second tab still sees the next turn.
  ASSERT_EQ((*client)->call("stop_sse_proxy", json::object{{"tabId", "tab-1"}})["ok"], true);
  ASSERT_EQ(start_sse(base() + "/api/events", "tab-2")["ok"], true);
  logs_with(home, "[sse-proxy] Tab tab-2 connected, status: 200");
  send_chat("once more");
  ASSERT_TRUE(tap.wait_for("sse:tab-2:chat:message-complete")) << relay_lines(home);
  tap.drain(300ms);
  EXPECT_EQ(tap.names_with_prefix("sse:tab-1:").size(), names.size());
  ASSERT_EQ((*client)->call("stop_all_sse_proxies")["ok"], true);
  logs_with(home, "[sse-proxy] Stopped connection for tab tab-2");
}

TEST_F(RelayApp, a_finished_chat_turn_raises_one_toast_and_a_second_launch_opens_its_session) {
  {
    std::ofstream config(home.path / ".quillop" / "config.json");
    config << R"({"uiLanguage":"en-US","notificationBadge":true})";
  }
  // The user is elsewhere: the main window has lost the focus.
  ASSERT_EQ((*client)->call("__shell.window_focus", json::object{{"label", "main"}, {"focused", false}})["ok"], true);
  EventTap tap(home.path);
  ASSERT_TRUE(tap.ok());
  ASSERT_EQ(start_sse(base() + "/api/events", "tab-1")["ok"], true);
  logs_with(home, "[sse-proxy] Tab tab-1 connected, status: 200");
  auto const turn = send_chat("notify me");
  ASSERT_FALSE(turn.empty());
  ASSERT_TRUE(tap.wait_for("sse:tab-1:chat:message-complete")) << relay_lines(home);
  json::value shown;
  ASSERT_TRUE(eventually([&] {
    shown = (*client)->call("__shell.notifications", json::object())["result"];
    return shown.is_array() && !shown.as_array().empty();
  })) << json::serialize(shown);
  ASSERT_EQ(shown.as_array().size(), 1u) << json::serialize(shown);
  EXPECT_EQ(shown.as_array()[0].at("what"), "Quillop - Task Complete");
  EXPECT_EQ(shown.as_array()[0].at("sound"), "default");
  // The increment goes out before the toast is handed over.
  ASSERT_TRUE(tap.wait_for("notification:badge-increment"));
  auto const& payload = tap.notifications().front().second;
  EXPECT_EQ(tap.notifications().front().first, "notification:badge-increment");
  EXPECT_EQ(payload.at("id"), json::value("session-completion:" + std::string(kSession) + ":" + turn));
  EXPECT_EQ(payload.at("source"), "session-completion");
  EXPECT_TRUE(payload.at("createdAt").is_int64());
  EXPECT_EQ(payload.at("target"), json::value(json::object{{"type", "session"},
                                                           {"session_id", kSession},
                                                           {"workspace_path", workspace.string()}}));

  // A second launch with the same home is the click on the toast.
  auto second = AppProcess::start(LaunchOptions{.home = home.path, .arguments = {}, .environment = {}, .output_prefix = "second-"});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait_for_exit(), 0) << second->errors();
  ASSERT_TRUE(tap.wait_for("notification:click")) << day_logs(home);
  auto const click = std::find_if(tap.notifications().begin(), tap.notifications().end(),
                                  [](auto const& event) { return event.first == "notification:click"; });
  ASSERT_NE(click, tap.notifications().end());
  EXPECT_EQ(click->second, json::value(json::object{{"sessionId", kSession}, {"workspacePath", workspace.string()}}));
  // The interface finds nothing left to consume.
  EXPECT_EQ((*client)->call("cmd_consume_notification_click", json::object())["result"], false);
}

TEST_F(RelayApp, an_interface_restarting_on_the_error_event_gets_a_new_connection) {
  EventTap tap(home.path);
  ASSERT_TRUE(tap.ok());
  ASSERT_EQ(start_sse(base() + "/api/no-such-stream", "tab-e")["ok"], true);
  ASSERT_TRUE(tap.wait_for("sse:tab-e:error")) << app->errors();
  auto const error = tap.events().back().second;
  EXPECT_EQ(error, "[sse-proxy] Tab tab-e connection failed: 404 Not Found");
  // At once on the error: the failed connection has already left its entry.
  ASSERT_EQ(start_sse(base() + "/api/events", "tab-e")["ok"], true);
  logs_with(home, "[sse-proxy] Tab tab-e connected, status: 200");
  EXPECT_EQ(relay_occurrences(day_logs(home), "[sse-proxy] Tab tab-e already has an active connection"),
            0u);
  send_chat("after the error");
  EXPECT_TRUE(tap.wait_for("sse:tab-e:chat:message-complete")) << relay_lines(home);
  EXPECT_EQ(tap.names_with_prefix("sse:tab-e:error").size(), 1u);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// A published pair as the spill store leaves it, for the sidecar to serve.
void publish(std::filesystem::path const& refs, std::string const& id, std::string const& body,
             std::string const& mimetype) {
  std::filesystem::create_directories(refs);
  std::ofstream(refs / id, std::ios::binary) << body;
  auto const expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3'600'000;
  std::ofstream(refs / (id + ".meta.json"))
      << json::serialize(json::object{{"expiresAt", expires},
                                      {"id", id},
                                      {"kind", "ref"},
                                      {"mimetype", mimetype},
                                      {"preview", ""},
                                      {"sizeBytes", body.size()}});
}

std::vector<std::string> relay_names_in(std::filesystem::path const& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto const& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RelayApp, an_announced_answer_over_the_inline_limit_is_spilled_and_served_by_the_sidecar) {
  auto const refs = home.data() / "refs";
  logs_with(home, "[proxy] startup spill inventory complete: removed 0");
  // One byte over the inline limit, announced: the sidecar serves it from a pair of its own.
  auto const body = pattern(1'048'577);
  publish(refs, hex_id('a'), body, "application/octet-stream");
  auto answer = relay("GET", base() + "/refs/" + hex_id('a'));
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
  auto const& result = answer["result"].as_object();
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_EQ(result.at("body"), "");
  EXPECT_EQ(result.at("ref_size_bytes"), 1'048'577);
  EXPECT_EQ(result.at("ref_mimetype"), "application/octet-stream");
  std::string const ref_url(result.at("ref_url").as_string());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(ref_url, match,
                               std::regex("http://127\\.0\\.0\\.1:([0-9]+)/refs/([0-9a-f]{32})")))
      << ref_url;
  EXPECT_EQ(std::stoi(match[1]), port);
  std::string const id = match[2];

  // Published whole, without parts, with its metadata in its fixed form.
  for (auto const& name : relay_names_in(refs)) EXPECT_FALSE(name.ends_with(".part")) << name;
  EXPECT_EQ(read_text(refs / id), body);
  auto const meta = read_text(refs / (id + ".meta.json"));
  EXPECT_TRUE(std::regex_match(
      meta,
      std::regex(
          R"(\{"expiresAt":[0-9]+,"id":")" + id +
          R"(","kind":"ref","mimetype":"application/octet-stream","preview":"AAECAwQF[A-Za-z0-9+/=]+","sizeBytes":1048577\})")))
      << meta;

  // The reference the interface got is the sidecar's to serve: the same bytes.
  auto served = exchange_on_loopback(
      port, "GET /refs/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                caller_secret_line(port, home.path) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  EXPECT_TRUE(served->body == body) << "served " << served->body.size() << " bytes";

  // Exactly the inline limit stays inline (binary, so base64).
  publish(refs, hex_id('b'), pattern(1'048'576), "application/octet-stream");
  auto inline_answer = relay("GET", base() + "/refs/" + hex_id('b'));
  ASSERT_EQ(inline_answer["ok"], true);
  EXPECT_FALSE(inline_answer["result"].as_object().contains("ref_url"));
  EXPECT_EQ(inline_answer["result"].at("is_base64"), true);

  // Unknown and non-hex ids are not found.
  for (auto const& other : {hex_id('c'), std::string("not-hex"), id.substr(0, 31)}) {
    auto missing = relay("GET", base() + "/refs/" + other);
    ASSERT_EQ(missing["ok"], true);
    EXPECT_EQ(missing["result"].at("status"), 404) << other;
  }
}

// A loopback HTTP server of its own (a Node.js child) whose every request runs `handler`, a
// function body over `request` and `response`; ended with the object.
struct LoopbackOrigin {
  LoopbackOrigin(std::filesystem::path const& port_file, std::string const& handler) {
    pid = test_support::start_node_module_script(
        "import http from 'node:http'; import fs from 'node:fs';"
        "const server = http.createServer((request, response) => {" +
        handler +
        "});"
        "server.listen(0, '127.0.0.1', () => fs.writeFileSync('" +
        port_file.string() + "', String(server.address().port)));");
    if (pid <= 0) return;
    if (eventually(
            [&] { return std::filesystem::exists(port_file) && !read_text(port_file).empty(); }))
      port = static_cast<std::uint16_t>(std::stoul(read_text(port_file)));
  }
  ~LoopbackOrigin() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    test_support::wait_for_exit(pid);
  }
  LoopbackOrigin(LoopbackOrigin const&) = delete;
  LoopbackOrigin& operator=(LoopbackOrigin const&) = delete;
  std::string url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  pid_t pid = -1;
  std::uint16_t port = 0;
};

TEST_F(RelayApp, a_chunked_answer_over_the_inline_limit_is_spilled_and_served_by_the_sidecar) {
  logs_with(home, "[proxy] startup spill inventory complete: removed 0");
  // 1,048,577 bytes of the pattern, in chunks of 4,096 and without a length.
  LoopbackOrigin origin(
      home.path / "origin.port",
      "const bytes = Buffer.alloc(1048577); for (let i = 0; i < bytes.length; i++) "
      "bytes[i] = i % 251;"
      "response.writeHead(200, {'content-type': 'application/x-test'});"
      "for (let at = 0; at < bytes.length; at += 4096) response.write(bytes.subarray(at, at + "
      "4096));"
      "response.end();");
  ASSERT_TRUE(origin.port) << "the origin did not start";
  auto answer = relay("GET", origin.url("/stream"));
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
  auto const& result = answer["result"].as_object();
  EXPECT_EQ(result.at("body"), "");
  EXPECT_EQ(result.at("ref_size_bytes"), 1'048'577);
  EXPECT_EQ(result.at("ref_mimetype"), "application/x-test");
  std::string const ref_url(result.at("ref_url").as_string());
  std::string const prefix = origin.url("/refs/");
  ASSERT_TRUE(ref_url.starts_with(prefix)) << ref_url;
  std::string const id = ref_url.substr(prefix.size());
  // The reference names the origin; the refs folder is the same for the session's sidecar.
  auto served = exchange_on_loopback(
      port, "GET /refs/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                caller_secret_line(port, home.path) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  EXPECT_TRUE(served->body == pattern(1'048'577)) << "served " << served->body.size() << " bytes";
  for (auto const& name : relay_names_in(home.data() / "refs"))
    EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(RelayApp, a_spill_cut_short_by_sigkill_leaves_no_part_after_the_next_start) {
  auto const refs = home.data() / "refs";
  logs_with(home, "[proxy] startup spill inventory complete: removed 0");
  // An origin that announces 2 MiB, sends half and then waits.
  LoopbackOrigin origin(home.path / "origin.port",
                        "response.writeHead(200, {'content-type': 'application/octet-stream', "
                        "'content-length': String(2 * 1048576)});"
                        "response.write(Buffer.alloc(1048576, 7));");
  ASSERT_TRUE(origin.port) << "the origin did not start";
  std::string const origin_url = origin.url("/big");

  // The call is never answered: the app dies under it.
  auto bridge = unix_socket::connect_to(home.data() / "ipc.sock");
  ASSERT_TRUE(bridge);
  json::object request{
      {"id", 1},
      {"cmd", "proxy_http_request"},
      {"args", json::object{{"request", json::object{{"url", origin_url}, {"method", "GET"}}}}}};
  ASSERT_TRUE(unix_socket::write_all(*bridge, json::serialize(request) + "\n"));
  auto has_part = [&] {
    auto names = relay_names_in(refs);
    return std::any_of(names.begin(), names.end(),
                       [](std::string const& name) { return name.ends_with(".part"); });
  };
  ASSERT_TRUE(eventually(has_part)) << app->errors();
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  app->wait_for_exit();
  ::close(*bridge);
  ASSERT_TRUE(has_part());

  client.reset();
  start_app();
  auto logs = logs_with(home, "[proxy] startup spill inventory complete: removed 1");
  EXPECT_FALSE(has_part()) << ::testing::PrintToString(relay_names_in(refs));
  EXPECT_TRUE(relay_names_in(refs).empty()) << ::testing::PrintToString(relay_names_in(refs));
}

}  // namespace
}  // namespace quillop::integration
