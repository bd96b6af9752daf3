// The staged application's device link against the fake relay, whose plain HTTP requests go on
// to the fake account service (one base address serves both, as the product's does): signed in,
// the switch dials the relay with the access token, says hello, links a controller, answers
// its invokes by the gates, revokes it, reports the switch to the account and turns off again;
// the token reaches no log.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "device_link/sign.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_object_store.hpp"
#include "support/fake_relay.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeAccountService;
using test_support::FakeObjectStore;
using test_support::FakeRelay;

// Builds the form in which the token must appear in the relay's URL: the characters kept are
// letters, digits and "-._~", the rest become "%" and two upper-case hex digits. For example
// "a+b/c" becomes "a%2Bb%2Fc".
std::string percent_encoded(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum must not be given a negative value, and because a byte such as
  // 0xE4 has to format as "E4".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Checks the reply on each call, so a status command that fails during a polling loop is reported
// along with its text.
json::object status_of(BridgeClient& client) {
  auto answer = client.call("cmd_device_link_status");
  EXPECT_TRUE(answer.at("ok").as_bool()) << json::serialize(answer);
  return answer.at("result").as_object();
}

// Polls until the phase is equal and the detail contains the given text. The default, an empty
// string, is found in any detail, so leaving it out checks the phase alone.
bool wait_for_phase(BridgeClient& client, std::string const& phase,
                    std::string const& detail = "") {
  return eventually([&] {
    // Both fields come from one reply, so the phase and the detail belong to the same moment.
    auto status = status_of(client);
    return status.at("phase") == json::value(phase) &&
           std::string(status.at("detail").as_string()).find(detail) != std::string::npos;
  });
}

// The order of the members matters: the relay needs the account service's address when it is
// constructed. Both are held by pointer so that a test can drop the account service while the
// relay keeps running.
struct Relayed {
  std::unique_ptr<FakeAccountService> account = std::make_unique<FakeAccountService>();
  std::unique_ptr<FakeRelay> relay =
      std::make_unique<FakeRelay>(FakeRelay::Options{.upstream = account->base_url()});
  // This is the relay's address; requests for the account service pass through it to the upstream
  // given above.
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", relay->port()); }
};

// A function of its own because ASSERT needs a void return. A failure here is recorded, but it
// returns only from this function, and the calling test goes on.
void sign_in(BridgeClient& client) {
  auto signed_in =
      client.call("cmd_quillop_password_login",
                  json::object{{"email", "user@example.com"}, {"password", "pass-word-1"}});
  ASSERT_TRUE(signed_in.at("ok").as_bool()) << json::serialize(signed_in);
}

// One connection is followed from the switch turning on to it turning off, and the frame and
// request counts add up along the way, so added steps can shift the later expectations.
TEST(DeviceLinkApp, links_a_controller_through_the_relay_under_the_switch_and_revocation) {
  Relayed fakes;
  ASSERT_TRUE(fakes.account->running());
  ASSERT_TRUE(fakes.relay->running());
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> bridge;
  LaunchOptions options;
  options.environment = {{"QUILLOP_API_BASE_URL", fakes.base_url()}};
  launch_app(home, app, bridge, std::move(options));
  auto& client = **bridge;

  // In a new home the switch is off, and the status says so before anybody has signed in.
  auto status = status_of(client);
  EXPECT_EQ(status.at("enabled"), json::value(false));
  EXPECT_TRUE(wait_for_phase(client, "disabled", "总开关关闭"));
  // The id is chosen by the application, so the fake account's device list can be written only
  // after asking for it.
  auto const identity = client.call("cmd_get_device_identity").at("result").as_object();
  std::string const device_id(identity.at("deviceId").as_string());
  // Ties this device's id to the row "row-9", which is why the later PATCH requests carry that row
  // in their path. It has to be in place before the switch is turned on.
  fakes.account->script(
      {{"devices", json::array{json::object{{"id", "row-9"}, {"deviceId", device_id}}}}});

  sign_in(client);
  // The token is taken from a request made after the sign-in; the first 7 characters of the header
  // are "Bearer " with its space.
  auto const token =
      std::string(fakes.account->requests_to("GET /v1/me").at(0).at("authorization").as_string())
          .substr(7);

  // The reply states the new setting; the connection itself is established afterwards and is
  // awaited through the relay's events.
  auto enabled = client.call("cmd_device_link_set_enabled", json::object{{"value", true}});
  ASSERT_TRUE(enabled.at("ok").as_bool()) << json::serialize(enabled);
  EXPECT_EQ(enabled.at("result").at("enabled"), json::value(true));
  auto connect = fakes.relay->wait_for_event("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->at("path"), json::value("/device-link"));
  // The token travels in the query and not in a header, so it has to be percent-encoded there.
  EXPECT_EQ(connect->at("query"), json::value("access_token=" + percent_encoded(token)));
  // The first frame on the new connection must be the hello.
  auto hello = fakes.relay->wait_for_event("frame");
  ASSERT_TRUE(hello);
  // The identity may have no device name, and the hello then carries a fixed one.
  std::string const name = identity.at("deviceName").is_string()
                               ? std::string(identity.at("deviceName").as_string())
                               : "Quillop Desktop";
  // Compared as text, so the order of the members and the lack of spaces count too. The doubled
  // braces are fmt's escape for single ones, and json::serialize adds the quotes and escapes
  // around the values.
  EXPECT_EQ(
      hello->at("text"),
      json::value(fmt::format(
          R"({{"v":1,"kind":"hello","payload":{{"appVersion":{},"deviceId":{},"deviceName":{},"platform":"linux-x86_64","remoteControlEnabled":true}}}})",
          json::serialize(identity.at("appVersion")), json::serialize(json::value(device_id)),
          json::serialize(json::value(name)))));
  ASSERT_TRUE(wait_for_phase(client, "online", "隧道就绪"));

  // The account learnt of the switch on this device's row.
  ASSERT_TRUE(eventually([&] {
    // Polled, because the report to the account travels separately from the relay connection and
    // may arrive later than the online phase.
    return !fakes.account->requests_to("PATCH /v1/devices/row-9/remote-control").empty();
  }));
  // The device list was fetched as well; it is where the application finds which row is its own.
  EXPECT_FALSE(fakes.account->requests_to("GET /v1/devices").empty());
  EXPECT_EQ(FakeAccountService::body_of(
                fakes.account->requests_to("PATCH /v1/devices/row-9/remote-control").at(0)),
            json::parse(R"({"enabled":true})"));

  // A linked controller's invokes reach the remote actions; others are refused.
  for (auto controller : {"c1", "c2"})
    fakes.relay->send(json::object{{"v", 1},
                                   {"kind", "link-open"},
                                   {"src", controller},
                                   {"payload", json::object{{"protocolVersion", 1}}}});
  // Waits for the second accept, so both controllers are linked before the first invoke is sent.
  // Otherwise a refusal could come from a link that was not open yet.
  auto accept = fakes.relay->wait_for_frame("link-accept", 2);
  ASSERT_TRUE(accept);
  EXPECT_EQ(
      json::serialize(accept->at("payload").at("channels")),
      R"(["tasks:list","session:create","task:send","task:stop","session:detail","decision:respond"])");
  // Sends without waiting for an answer. The channel is a json::value and not a string so that a
  // case can send a wrong type.
  auto invoke = [&](std::string id, std::string src, json::value channel, json::object args = {}) {
    fakes.relay->send(json::object{{"v", 1},
                                   {"kind", "invoke"},
                                   {"id", std::move(id)},
                                   {"src", std::move(src)},
                                   {"dst", device_id},
                                   {"payload", json::object{{"channel", std::move(channel)}, {"args", std::move(args)}}}});
  };
  // The first three differ in one respect each: a valid call, the same channel in another letter
  // case, and the same call from a sender that never opened a link.
  invoke("i1", "c1", json::value("tasks:list"));
  invoke("i2", "c1", json::value("Tasks:list"));
  invoke("i3", "stranger", json::value("tasks:list"));
  // A number in place of the channel's name is answered like an unknown name, and it does not
  // break the connection for the invokes after it.
  invoke("i4", "c1", json::value(3));
  // No sidecar runs for the session: nothing to stop, nothing to read, and none is started.
  invoke("i5", "c2", json::value("task:stop"), {{"sessionId", "s-idle"}});
  invoke("i6", "c2", json::value("session:detail"), {{"sessionId", "s-idle"}});
  // All six are awaited together and then looked up by id, so the test makes no demand on the
  // order of the answers.
  ASSERT_TRUE(fakes.relay->wait_for_frame("invoke-result", 6));
  std::map<std::string, json::value> payloads;
  for (auto const& frame : fakes.relay->frames())
    if (frame.at("kind") == "invoke-result") payloads[std::string(frame.at("id").as_string())] = frame.at("payload");
  // Throws when the payload has no code, which is how an unexpected success would show.
  auto code = [&](std::string const& id) { return payloads.at(id).at("code"); };
  // No session sidecar runs: the activity list is empty.
  EXPECT_EQ(payloads.at("i1"), json::parse(R"({"data":{"items":[],"pendingDecision":0,"running":0},"ok":true})"));
  // The known name in the wrong case and the non-string channel are bad requests, while the
  // unlinked sender is refused as such, although its channel is valid.
  EXPECT_EQ(code("i2"), json::value("BAD_REQUEST"));
  EXPECT_EQ(code("i3"), json::value("REMOTE_DISABLED"));
  EXPECT_EQ(code("i4"), json::value("BAD_REQUEST"));
  // Stopping an idle session succeeds and says that nothing was running; reading its detail does
  // need a sidecar and therefore fails.
  EXPECT_EQ(payloads.at("i5"),
            json::parse(R"({"data":{"alreadyStopped":true,"sessionId":"s-idle","stopped":false},"ok":true})"));
  EXPECT_EQ(code("i6"), json::value("DEVICE_OFFLINE"));
  // The linked controllers get the activity pushed though nothing changed.
  auto pushed = fakes.relay->wait_for_frame("push");
  ASSERT_TRUE(pushed);
  // The same content as the answer to "tasks:list", with the topic added.
  EXPECT_EQ(pushed->at("payload"),
            json::parse(R"({"items":[],"pendingDecision":0,"running":0,"topic":"tasks:activity"})"));

  // The spaces around the id are dropped: " c1 " revokes "c1", and the reply lists the id without
  // them.
  auto revoked =
      client.call("cmd_device_link_revoke_controller", json::object{{"deviceId", " c1 "}});
  ASSERT_TRUE(revoked.at("ok").as_bool()) << json::serialize(revoked);
  EXPECT_EQ(revoked.at("result").at("revoked"), (json::array{"c1"}));
  auto revoke_close = fakes.relay->wait_for_frame("link-close");
  ASSERT_TRUE(revoke_close);
  // The controller is told why its link ends, and c2 stays linked, which the end of this test
  // relies on.
  EXPECT_EQ(revoke_close->at("dst"), json::value("c1"));
  EXPECT_EQ(revoke_close->at("payload").at("reason"), json::value("revoked"));

  auto off = client.call("cmd_device_link_set_enabled", json::object{{"value", false}});
  ASSERT_TRUE(off.at("ok").as_bool());
  // The frames are read after the connection has ended, so the list is complete when its last two
  // are examined.
  ASSERT_TRUE(fakes.relay->wait_for_event("gone"));
  ASSERT_TRUE(wait_for_phase(client, "disabled", "总开关关闭"));
  // The activity pushes run on their own period; the switch's frames are the last of the rest.
  auto frames = fakes.relay->frames();
  std::erase_if(frames, [](json::object const& frame) { return frame.at("kind") == json::value("push"); });
  // Guards the index size() - 2 below.
  ASSERT_GE(frames.size(), 2u);
  // First the presence changes, then the remaining link is closed. Only c2 is left to be told,
  // because c1's link already ended with the revocation.
  EXPECT_EQ(frames[frames.size() - 2].at("kind"), json::value("presence-set"));
  EXPECT_EQ(frames.back().at("kind"), json::value("link-close"));
  EXPECT_EQ(frames.back().at("dst"), json::value("c2"));
  EXPECT_EQ(frames.back().at("payload").at("reason"), json::value("toggle-off"));
  // Two requests in all: one for turning on, one for turning off.
  ASSERT_TRUE(eventually([&] {
    return fakes.account->requests_to("PATCH /v1/devices/row-9/remote-control").size() == 2;
  }));

  // With the account service down the switch still answers; the sync leaves one warning.
  fakes.account.reset();
  // The relay is still running but has nothing behind it, so the setting must not depend on the
  // account's answer.
  auto again = client.call("cmd_device_link_set_enabled", json::object{{"value", true}});
  ASSERT_TRUE(again.at("ok").as_bool()) << json::serialize(again);
  EXPECT_EQ(again.at("result").at("enabled"), json::value(true));
  // The reply above reports success, so the failed sync can be seen only in the day log, where it
  // appears some time later.
  EXPECT_TRUE(eventually([&] {
    return day_logs(home).find("[device-link] 服务端远程控制同步失败（本地闸门仍为事实源）：") !=
           std::string::npos;
  }));

  // Stopping first lets the last lines reach the logs before the search for the token.
  app->stop();
  auto const logs = day_logs(home) + app->output() + app->errors();
  // Proves that the device link's lines are in the collected text; without this, the two searches
  // below would also pass on empty logs.
  EXPECT_NE(logs.find("[device-link] 中继链已建立"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
  // The encoded form is the one in the dialled URL, and it need not contain the plain token, so it
  // is searched for separately.
  EXPECT_EQ(logs.find(percent_encoded(token)), std::string::npos);
}

// The JSON lines of a file; none when it is missing.
std::vector<json::object> json_lines(std::filesystem::path const& file) {
  // Lines that do not parse are left out without an error. The tests poll transcripts while a
  // sidecar may be writing them, and a half-written last line is simply picked up at the next
  // poll.
  std::vector<json::object> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // With an error code, parse reports bad text here instead of throwing.
    boost::system::error_code error;
    auto parsed = json::parse(line, error);
    if (!error && parsed.is_object()) lines.push_back(parsed.as_object());
  }
  return lines;
}

// The "push" frames of `topic` the relay has received, in order.
std::vector<json::object> pushes(FakeRelay const& relay, std::string_view topic) {
  // Holds copies of the frames, so the result stays valid while the relay goes on receiving.
  std::vector<json::object> found;
  for (auto const& frame : relay.frames())
    if (frame.at("kind") == "push" && frame.at("payload").at("topic") == json::value(topic)) found.push_back(frame);
  return found;
}

// A linked controller drives the sessions of the staged application through its real sidecars:
// it lists their activity, sends a message that waits for its decision and answers it, creates
// a session in the newest workspace and sends an image that comes from the object store.
TEST(DeviceLinkApp, a_controller_runs_turns_answers_decisions_and_lands_images_in_real_sidecars) {
  // The name has to agree in four places: the certificate, the host suffix given to the
  // application, the redirection to the local port and the download URL in the ticket.
  constexpr char const* kStoreHost = "bucket.oss-x.store.test";
  Relayed fakes;
  ASSERT_TRUE(fakes.account->running());
  ASSERT_TRUE(fakes.relay->running());
  test_support::ScratchDir certs;
  // Made before the store, which presents the certificate, and before the launch, which hands over
  // the CA file.
  auto const tls = test_support::TestCertificates::make(certs.path(), kStoreHost, "127.0.0.1");
  FakeObjectStore store(tls);
  ASSERT_TRUE(store.running());
  TemporaryHome home;
  auto const project = home.path / "project";
  // The directory has to exist before the session below names it as its workspace.
  std::filesystem::create_directories(project);
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> bridge;
  LaunchOptions options;
  // Lets the download run as real HTTPS without leaving the machine: hosts under the suffix count
  // as the object store, the CA file vouches for the test certificate, and connections to port 443
  // of the host go to the fake store's port.
  options.environment = {{"QUILLOP_API_BASE_URL", fakes.base_url()},
                         {"QUILLOP_OBJECT_STORE_HOST_SUFFIX", ".store.test"},
                         {"QUILLOP_NET_CA_FILE", tls.ca.string()},
                         {"QUILLOP_NET_CONNECT_TO", fmt::format("{}:443:127.0.0.1:{}", kStoreHost, store.port())}};
  launch_app(home, app, bridge, std::move(options));
  auto& client = **bridge;

  // An image the controller has uploaded, and the ticket the account service gives for it.
  std::string const png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::string const key = "qp-oss-attach/u1/k7f2";
  // The store knows the object by its request path, hence the slash in front of the key.
  store.put("/" + key, {.bytes = png});
  auto const identity = client.call("cmd_get_device_identity").at("result").as_object();
  std::string const device_id(identity.at("deviceId").as_string());
  // The ticket leads from the key, which is all the controller sends along with a hash, to a URL,
  // a content type and a size.
  fakes.account->script(
      {{"devices", json::array{json::object{{"id", "row-9"}, {"deviceId", device_id}}}},
       {"mediaTickets", json::object{{key, json::object{{"downloadUrl", fmt::format("https://{}/{}", kStoreHost, key)},
                                                       {"contentType", "image/png"},
                                                       {"size", png.size()}}}}}});
  sign_in(client);
  auto enabled = client.call("cmd_device_link_set_enabled", json::object{{"value", true}});
  ASSERT_TRUE(enabled.at("ok").as_bool()) << json::serialize(enabled);
  // The link must be online before link-open is sent, as the relay can pass on a frame only over
  // an established connection.
  ASSERT_TRUE(wait_for_phase(client, "online", "隧道就绪"));
  fakes.relay->send(json::object{{"v", 1},
                                 {"kind", "link-open"},
                                 {"src", "c1"},
                                 {"payload", json::object{{"protocolVersion", 1}}}});
  ASSERT_TRUE(fakes.relay->wait_for_frame("link-accept"));

  // Each invoke waits for its own result, so results arrive in the order sent.
  std::size_t sent = 0;
  // Sends one invoke and waits until as many results have arrived as were sent, then checks the
  // id. Use this for each invoke in the test: one sent past it would put the count out of step.
  auto call = [&](std::string channel, json::object args = {}) -> json::object {
    std::string const id = fmt::format("i{}", ++sent);
    fakes.relay->send(json::object{{"v", 1},
                                   {"kind", "invoke"},
                                   {"id", id},
                                   {"src", "c1"},
                                   {"dst", device_id},
                                   {"payload", json::object{{"channel", std::move(channel)}, {"args", std::move(args)}}}});
    auto frame = fakes.relay->wait_for_frame("invoke-result", sent);
    // ADD_FAILURE and not ASSERT, because the lambda returns a value. The empty object makes the
    // caller's lookup fail next.
    if (!frame) {
      ADD_FAILURE() << "no result for " << id;
      return {};
    }
    EXPECT_EQ(frame->at("id"), json::value(id));
    return frame->at("payload").as_object();
  };
  // Gives null when there is no data, so comparing with the expected JSON fails visibly.
  auto data_of = [](json::object const& payload) {
    EXPECT_EQ(payload.at("ok"), json::value(true)) << json::serialize(payload);
    return payload.contains("data") ? payload.at("data") : json::value();
  };
  // Gives null for an answer without a code, so a call that succeeds unexpectedly does not pass
  // for a refusal.
  auto code_of = [](json::object const& payload) {
    return payload.contains("code") ? payload.at("code") : json::value();
  };

  // A newly linked controller gets the activity once though nothing has changed.
  ASSERT_TRUE(eventually([&] { return !pushes(*fakes.relay, "tasks:activity").empty(); }));
  auto const first = pushes(*fakes.relay, "tasks:activity").front();
  // A push is addressed to a linked controller and has no id, since no invoke asked for it.
  EXPECT_EQ(first.at("dst"), json::value("c1"));
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(first.at("payload"),
            json::parse(R"({"items":[],"pendingDecision":0,"running":0,"topic":"tasks:activity"})"));
  EXPECT_EQ(data_of(call("tasks:list")), json::parse(R"({"items":[],"pendingDecision":0,"running":0})"));
  // No session row names a workspace yet.
  EXPECT_EQ(code_of(call("session:create", {{"prompt", "hello"}})), json::value("BAD_REQUEST"));
  // Sending does not start a sidecar for an unknown session; it is refused.
  EXPECT_EQ(code_of(call("task:send", {{"sessionId", "s-none"}, {"text", "hi"}})), json::value("DEVICE_OFFLINE"));

  // Starts the sidecar the following messages go to, and holds it for the owner "t1". It also
  // creates the session row whose workspace session:create uses later.
  auto session = client.call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s-1"},
                                                                         {"workspacePath", project.string()},
                                                                         {"ownerType", "tab"},
                                                                         {"ownerId", "t1"}});
  ASSERT_EQ(session.at("ok"), json::value(true)) << json::serialize(session);

  // A message that asks for a confirmation: the turn waits, and the controller gets the card.
  EXPECT_EQ(data_of(call("task:send", {{"sessionId", "s-1"}, {"text", "/confirm deploy"}})),
            json::parse(R"({"queued":true,"sessionId":"s-1"})"));
  ASSERT_TRUE(eventually([&] { return !pushes(*fakes.relay, "decision:request").empty(); }));
  // A copy, since the list it is taken from is a temporary.
  auto const card = pushes(*fakes.relay, "decision:request").front();
  EXPECT_EQ(card.at("dst"), json::value("c1"));
  // Parsed and compared as values, so the order of the members is free. The card names the session
  // as its task.
  EXPECT_EQ(card.at("payload"), json::parse(R"({"decisionId":"dec-1","kind":"confirm","options":["approve","reject"],)"
                                            R"("summary":"deploy","taskId":"s-1","title":"Confirm","topic":"decision:request"})"));
  // Searched for repeatedly, because the line can reach the day log later than the card reaches
  // the relay.
  EXPECT_TRUE(eventually([&] {
    return day_logs(home).find("[device-link] 决策卡 dec-1 已下发（会话 s-1）") != std::string::npos;
  }));
  auto const waiting = data_of(call("tasks:list"));
  EXPECT_EQ(waiting.at("pendingDecision"), json::value(1));
  ASSERT_EQ(waiting.at("items").as_array().size(), 1u);
  // Refers into `waiting`, which therefore has to stay in scope.
  auto const& item = waiting.at("items").at(0).as_object();
  EXPECT_EQ(item.at("sessionId"), json::value("s-1"));
  EXPECT_EQ(item.at("taskId"), json::value("s-1"));
  EXPECT_EQ(item.at("deviceId"), json::value(device_id));
  // The waiting turn shows as its own status, and the message that started it serves as the title.
  EXPECT_EQ(item.at("status"), json::value("awaiting_decision"));
  EXPECT_EQ(item.at("title"), json::value("/confirm deploy"));

  // A choice must match an option exactly: "Approve" is not "approve". The refusal does not use up
  // the decision, as the correct answer two calls later still succeeds.
  EXPECT_EQ(code_of(call("decision:respond", {{"decisionId", "dec-1"}, {"choice", "Approve"}})), json::value("BAD_REQUEST"));
  // An id that was never handed out gets the same code as a decision that is over.
  EXPECT_EQ(code_of(call("decision:respond", {{"decisionId", "dec-9"}, {"choice", "approve"}})),
            json::value("DECISION_EXPIRED"));
  EXPECT_EQ(data_of(call("decision:respond", {{"decisionId", "dec-1"}, {"choice", "approve"}})),
            json::parse(R"({"status":"approved"})"));
  // Answered once: the same answer again, without asking the sidecar.
  EXPECT_EQ(data_of(call("decision:respond", {{"decisionId", "dec-1"}, {"choice", "reject"}})),
            json::parse(R"({"status":"approved"})"));
  auto const transcript = home.path / ".quillop" / "sessions" / "s-1.jsonl";
  // Waits for the assistant's line to be the last, so the turn has ended before the next message
  // is sent.
  ASSERT_TRUE(eventually([&] {
    auto const lines = json_lines(transcript);
    return !lines.empty() && lines.back().at("role") == "assistant";
  })) << app->errors();
  // The turn went on with the first answer; the later "reject" had no effect on it.
  EXPECT_EQ(json_lines(transcript).back().at("content"), json::value("approved"));

  // An image from the object store lands in the session's sidecar and goes with the message.
  auto const sent_image = data_of(call(
      "task:send", {{"sessionId", "s-1"},
                    {"text", "look"},
                    {"attachments", json::array{json::object{{"key", key}, {"sha256", device_link::sign::hex_sha256(png)}}}}}));
  // "queued" confirms that the message was taken; its line in the transcript is awaited separately
  // below.
  EXPECT_EQ(sent_image, json::parse(R"({"queued":true,"sessionId":"s-1"})"));
  ASSERT_TRUE(eventually([&] {
    auto const lines = json_lines(transcript);
    return std::any_of(lines.begin(), lines.end(), [](json::object const& line) {
      return line.at("role") == "user" && line.at("content") == "look";
    });
  }));
  // Stays empty if no line matches, and the check for attachments then fails and prints it.
  json::object user_line;
  for (auto const& line : json_lines(transcript))
    if (line.at("role") == "user" && line.at("content") == "look") user_line = line;
  // Fatal, since the record is read from this member next.
  ASSERT_TRUE(user_line.contains("attachments")) << json::serialize(user_line);
  auto const& record = user_line.at("attachments").at(0).as_object();
  EXPECT_EQ(record.at("mimeType"), json::value("image/png"));
  // Made from the last part of the key, "k7f2", and the extension that goes with a PNG.
  EXPECT_EQ(record.at("name"), json::value("k7f2.png"));
  EXPECT_EQ(record.at("sizeBytes"), json::value(png.size()));
  // The record's path is relative to the attachments directory, and the file lies in a folder
  // named after its session.
  auto const stored = home.path / ".quillop" / "attachments" / std::string(record.at("relativePath").as_string());
  EXPECT_EQ(stored.parent_path().filename(), "s-1");
  // Binary mode keeps the bytes as they are, so the comparison covers the whole image including
  // its zero bytes.
  std::ifstream in(stored, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  // The image was fetched exactly once, under the path of its key.
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests().at(0).at("path"), json::value("/" + key));

  // A new session goes to the newest workspace; its sidecar is started for the first message
  // and handed over to a background completion.
  auto const created = data_of(call("session:create", {{"prompt", "  hello there  "}}));
  // Fatal, because the fields are read from the object directly.
  ASSERT_TRUE(created.is_object()) << json::serialize(created);
  ASSERT_TRUE(created.at("sessionId").is_string());
  std::string const new_id(created.at("sessionId").as_string());
  EXPECT_FALSE(new_id.empty());
  EXPECT_EQ(created.at("queued"), json::value(true));
  // The day log is written a moment after the lines are logged.
  EXPECT_TRUE(eventually([&] {
    // Both lines are looked for in the same reading of the log: the sidecar was started for the
    // new session, and the temporary owner was released without stopping it.
    auto const logs = day_logs(home);
    return logs.find(fmt::format("[device-link] 为 {} 唤起本地实例（端口 ", new_id)) != std::string::npos &&
           logs.find(fmt::format("[device-link] 释放临时 owner（{}，实例停止=false）", new_id)) != std::string::npos;
  })) << day_logs(home);
  std::ifstream index(home.path / ".quillop" / "sessions.json");
  auto const rows = json::parse(std::string(std::istreambuf_iterator<char>(index), {}));
  auto const& listed = rows.as_array();
  // Found by id, because the index also holds the row of s-1.
  auto const row = std::find_if(listed.begin(), listed.end(),
                                [&](json::value const& r) { return r.at("id") == json::value(new_id); });
  ASSERT_NE(row, listed.end());
  // The prompt named no workspace; the directory comes from s-1, whose row was the only source for
  // one.
  EXPECT_EQ(row->at("agentDir"), json::value(project.string()));
  auto const new_transcript = home.path / ".quillop" / "sessions" / (new_id + ".jsonl");
  ASSERT_TRUE(eventually([&] {
    auto const lines = json_lines(new_transcript);
    return !lines.empty() && lines.front().at("role") == "user";
  })) << app->errors();
  // The spaces around the prompt are gone: "  hello there  " was sent, "hello there" is stored.
  EXPECT_EQ(json_lines(new_transcript).front().at("content"), json::value("hello there"));

  app->stop();
  auto const all = day_logs(home) + app->output() + app->errors();
  // Looks through everything the application wrote for its message about a failed local execution;
  // none of the refusals above may have caused one.
  EXPECT_EQ(all.find("本地执行失败"), std::string::npos) << all;
}

// The relay's behaviour is changed while the application runs, and each change has to come before
// the dial that is meant to meet it.
TEST(DeviceLinkApp, backs_off_at_the_scaled_handshake_time_out_and_redials) {
  Relayed fakes;
  // The relay accepts connections but does not acknowledge the hello, so the first handshake has
  // to run into its time limit.
  fakes.relay->set_behaviour("none", true);
  TemporaryHome home;
  // Written before the launch, so the application starts with the switch already on and no command
  // is needed to make it dial.
  home.write(".quillop/config.json", R"({"remoteControlEnabled":true})");
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> bridge;
  LaunchOptions options;
  // A scale of 0.05 shortens the handshake limit of 10 s to 0.5 s, which lets the test wait for
  // real time-outs.
  options.environment = {{"QUILLOP_API_BASE_URL", fakes.base_url()},
                         {"QUILLOP_DEVICE_LINK_TIMING_SCALE", "0.05"}};
  launch_app(home, app, bridge, std::move(options));
  auto& client = **bridge;
  // Signed out, every dial finds no address and backs off.
  ASSERT_TRUE(wait_for_phase(client, "backoff", "次退避后重拨"));
  // While signed out, no attempt got as far as the relay.
  EXPECT_TRUE(fakes.relay->events().empty());

  // Nothing else is triggered here: the redialling that is already going on finds its address once
  // the sign-in is done.
  sign_in(client);
  ASSERT_TRUE(fakes.relay->wait_for_event("frame"));
  // No ack: the handshake gives up after its scaled 10 s, and the owner dials again.
  ASSERT_TRUE(fakes.relay->wait_for_event("connect", 2));
  // From now on the hello is acknowledged, so a later attempt can get through without a restart.
  fakes.relay->set_behaviour("hello-ack", true);
  ASSERT_TRUE(wait_for_phase(client, "online", "隧道就绪"));
  // The close code 4409 tells the device that another connection has taken its place. Unlike the
  // time-out before, this must not lead to a redial by itself.
  fakes.relay->act({{"close", 4409}});
  ASSERT_TRUE(wait_for_phase(client, "replaced", "同一设备身份的另一条连接已接管，暂停自动重连"));
  // Counts the connections seen so far; how many attempts the earlier time-outs caused depends on
  // timing and cannot be written down as a number.
  auto count_connects = [&] {
    auto const events = fakes.relay->events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(),
                      [](json::object const& event) { return event.at("event") == "connect"; }));
  };
  // Taken before the command, so that the connection it causes is counted as new.
  auto const before = count_connects();
  // The switch was on already. Setting it again is what ends the pause and makes the application
  // dial once more.
  auto const replaced = client.call("cmd_device_link_set_enabled", json::object{{"value", true}});
  ASSERT_TRUE(replaced.at("ok").as_bool());
  ASSERT_TRUE(fakes.relay->wait_for_event("connect", before + 1));
  ASSERT_TRUE(wait_for_phase(client, "online", "隧道就绪"));
}

}  // namespace
}  // namespace quillop::integration
