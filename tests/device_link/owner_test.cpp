// The relay owner against the fake relay: the dial address, the hello, the handshake, pings,
// back-off, drops, the replaced state, the switch and revocation, and what the relay's frames
// may and may not do. Time moves only by the manual clock.
#include "device_link/owner.hpp"

#include "device_link/link_fixture.hpp"

namespace quillop::device_link {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::FakeRelay;

std::size_t count_kind(std::vector<json::object> const& frames, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(
      frames.begin(), frames.end(),
      [&](json::object const& frame) { return frame.at("kind").as_string() == kind; }));
}

TEST(DialAddress, derives_ws_or_wss_from_the_base_and_percent_encodes_the_token) {
  struct Case {
    std::string base;
    std::string token;
    std::optional<std::string> address;
  };
  std::vector<Case> const cases = {
      {"https://relay.example/", "a+b/c=d",
       "wss://relay.example/device-link?access_token=a%2Bb%2Fc%3Dd"},
      {"http://127.0.0.1:8080", "-._~Az09",
       "ws://127.0.0.1:8080/device-link?access_token=-._~Az09"},
      {"https://x.example/api//", "t", "wss://x.example/api/device-link?access_token=t"},
      {"https://x.example", "空 &", "wss://x.example/device-link?access_token=%E7%A9%BA%20%26"},
      {"ftp://x.example", "t", std::nullopt},
      {"relay.example", "t", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(dial_address(c.base, c.token), c.address) << c.base;
}

TEST(Timings, back_off_doubles_to_thirty_seconds_and_scales) {
  Timings const timings;
  std::vector<std::int64_t> waits;
  for (std::uint32_t n = 0; n < 8; ++n) waits.push_back(timings.backoff(n).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(timings.backoff(4'000'000'000u).count(), 30000);
  auto const fast = timings.scaled(0.01);
  EXPECT_EQ(fast.backoff(0).count(), 10);
  EXPECT_EQ(fast.handshake_timeout.count(), 100);
  EXPECT_EQ(fast.ping_period.count(), 200);
}

class OwnerTest : public LinkFixture {};

TEST_F(OwnerTest, shows_disabled_at_start_and_stays_idle_while_the_switch_is_off) {
  FakeRelay relay;
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::disabled, "总开关关闭"));
  EXPECT_TRUE(relay.events().empty());
  auto status = service_->snapshot();
  EXPECT_EQ(
      ::quillop::json::serialize(status, ::quillop::json::Layout::compact,
                                 ::quillop::json::KeyOrder::as_given),
      R"({"enabled":false,"phase":"disabled","detail":"总开关关闭","controllers":[],"revoked":[],)"
      R"("actions":["tasks:list","session:create","task:send","task:stop","session:detail","decision:respond"],)"
      R"("allowlistHash":"9611ff1a","pendingDecisions":0})");
}

TEST_F(OwnerTest, dials_with_the_encoded_token_says_hello_and_backs_off_when_no_ack_comes) {
  FakeRelay relay;
  relay.set_behaviour("none", true);
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  auto hello = relay.wait_for_event("frame");
  ASSERT_TRUE(hello);
  EXPECT_EQ(
      hello->at("text"),
      json::value(
          R"({"v":1,"kind":"hello","payload":{"appVersion":"9.9.9","deviceId":"dev-1",)"
          R"("deviceName":"Quillop Desktop","platform":"linux-x86_64","remoteControlEnabled":true}})"));
  auto connect = relay.events().at(0);
  EXPECT_EQ(connect.at("event"), json::value("connect"));
  EXPECT_EQ(connect.at("path"), json::value("/device-link"));
  EXPECT_EQ(connect.at("query"), json::value("access_token=tok%2B%2F%3Dx-._~"));
  // Only what the upgrade itself needs: no token in a header, no library name.
  EXPECT_EQ(::quillop::json::serialize(connect.at("headers")),
            R"(["connection","host","sec-websocket-key","sec-websocket-version","upgrade"])");
  EXPECT_EQ(service_->state()->phase(),
            std::make_pair(LinkPhase::connecting, std::string("正在拨号")));

  clock_.advance(Timings{}.handshake_timeout);
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_EQ(service_->probe().last_backoff_ms.load(), 1000);
  EXPECT_TRUE(relay.wait_for_event("gone"));

  relay.set_behaviour("hello-ack", true);
  clock_.advance(seconds(1));
  ASSERT_TRUE(wait_phase(LinkPhase::online, "隧道就绪"));
  EXPECT_TRUE(logs_.wait_for("[device-link] 中继链已建立（dev-1）"));
  EXPECT_TRUE(service_->state()->push_now.load());
  for (auto const& [level, line] : logs_.lines())
    EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

TEST_F(OwnerTest, backs_off_on_a_relay_error_during_the_handshake) {
  FakeRelay relay;
  relay.set_behaviour("relay-error", true);
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_TRUE(logs_.wait_for(log::LogLevel::warn,
                             R"([device-link] 握手期中继报错：{"code":"nope"})", seconds(10)));
}

TEST_F(OwnerTest, waits_one_two_four_eight_sixteen_then_thirty_seconds_and_a_command_ends_a_wait) {
  FakeRelay relay;
  signed_in_ = false;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  std::vector<std::int64_t> const expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t n = 0; n < expected.size(); ++n) {
    ASSERT_TRUE(wait_phase(LinkPhase::backoff, fmt::format("第 {} 次退避后重拨", n + 1)));
    EXPECT_EQ(service_->probe().last_backoff_ms.load(), expected[n]) << n;
    if (n + 1 < expected.size()) clock_.advance(milliseconds(expected[n]));
  }
  EXPECT_TRUE(logs_.contains("[device-link] 未取得拨号地址（未登录或基址不可用）"));

  // Signed in again, a command ends the wait at once; coming online keeps the count.
  signed_in_ = true;
  auto const dials = service_->probe().dials.load();
  ASSERT_TRUE(service_->set_enabled(true));
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  EXPECT_EQ(service_->probe().dials.load(), dials + 1);
  relay.act({{"cut", true}});
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 8 次"));
  EXPECT_EQ(service_->probe().last_backoff_ms.load(), 30000);

  // Off, then on again while idle: the count starts over.
  ASSERT_TRUE(service_->set_enabled(false));
  ASSERT_TRUE(wait_phase(LinkPhase::disabled, "总开关关闭"));
  signed_in_ = false;
  ASSERT_TRUE(service_->set_enabled(true));
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_EQ(service_->probe().last_backoff_ms.load(), 1000);
  // The account syncs run as tasks of their own; each is recorded when it runs.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (synced().size() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto reported = synced();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<bool>{false, true, true}));
}

TEST_F(OwnerTest,
       pings_every_period_keeps_the_link_on_pongs_and_gives_up_at_the_third_silent_tick) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);

  // Answered pings: the count goes back to 0 each time. A link-open sent after each pong
  // shows, by its accept, that the owner has read the pong.
  for (std::size_t round = 1; round <= 3; ++round) {
    clock_.advance(seconds(20));
    auto ping = relay.wait_for_frame("ping", round);
    ASSERT_TRUE(ping);
    EXPECT_TRUE(std::string(ping->at("id").as_string()).starts_with("dk-"));
    EXPECT_FALSE(ping->contains("payload"));
    link(relay, "c1", round + 1);
  }
  EXPECT_EQ(count_kind(relay.frames(), "link-close"), 0u);

  relay.set_behaviour("hello-ack", false);
  for (std::size_t round = 4; round <= 5; ++round) {
    clock_.advance(seconds(20));
    ASSERT_TRUE(relay.wait_for_frame("ping", round));
  }
  clock_.advance(seconds(20));
  auto close = relay.wait_for_frame("link-close");
  ASSERT_TRUE(close);
  EXPECT_EQ(::quillop::json::serialize(close->at("payload")), R"({"reason":"transport-timeout"})");
  EXPECT_EQ(close->at("dst"), json::value("c1"));
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_TRUE(relay.wait_for_event("gone"));
  EXPECT_TRUE(service_->state()->controller_ids().empty());
}

TEST_F(OwnerTest, redials_after_a_cut_socket_and_links_again_on_the_new_connection) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);
  EXPECT_EQ(service_->snapshot().at("controllers").as_array().size(), 1u);
  relay.act({{"cut", true}});
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_EQ(service_->snapshot().at("controllers"), json::array());
  // A frame queued while no connection is online is refused and never sent later.
  EXPECT_FALSE(service_->state()->send(protocol::Envelope::of("late")));
  clock_.advance(seconds(1));
  ASSERT_TRUE(relay.wait_for_event("connect", 2));
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c2", 2);
  EXPECT_EQ(count_kind(relay.frames(), "late"), 0u);
  auto controllers = service_->snapshot().at("controllers").as_array();
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].at("deviceId"), json::value("c2"));
}

TEST_F(OwnerTest, stays_replaced_after_a_4409_close_until_the_switch_is_set_on) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  relay.act({{"close", 4409}});
  ASSERT_TRUE(wait_phase(LinkPhase::replaced, "同一设备身份的另一条连接已接管，暂停自动重连"));
  auto const dials = service_->probe().dials.load();
  // No timer runs while replaced: moving time dials nothing.
  clock_.advance(seconds(120));
  EXPECT_EQ(service_->probe().dials.load(), dials);
  EXPECT_EQ(service_->state()->phase().first, LinkPhase::replaced);
  ASSERT_TRUE(service_->set_enabled(true));
  ASSERT_TRUE(relay.wait_for_event("connect", 2));
  ASSERT_TRUE(wait_phase(LinkPhase::online));
}

TEST_F(OwnerTest,
       turning_the_switch_off_online_tells_the_relay_and_every_controller_before_closing) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);
  link(relay, "c2", 2);
  ASSERT_TRUE(service_->set_enabled(false));
  ASSERT_TRUE(relay.wait_for_event("gone"));
  ASSERT_TRUE(wait_phase(LinkPhase::disabled, "总开关关闭"));
  auto frames = relay.frames();
  ASSERT_GE(frames.size(), 3u);
  auto const tail = std::vector<json::object>(frames.end() - 3, frames.end());
  EXPECT_EQ(::quillop::json::serialize(json::value(tail[0])),
            R"({"kind":"presence-set","payload":{"remoteControlEnabled":false},"v":1})");
  EXPECT_EQ(::quillop::json::serialize(json::value(tail[1])),
            R"({"dst":"c1","kind":"link-close","payload":{"reason":"toggle-off"},"v":1})");
  EXPECT_EQ(::quillop::json::serialize(json::value(tail[2])),
            R"({"dst":"c2","kind":"link-close","payload":{"reason":"toggle-off"},"v":1})");
  EXPECT_EQ(json::parse(test_support::read_file(config_file())).at("remoteControlEnabled"),
            json::value(false));
  EXPECT_TRUE(service_->state()->controller_ids().empty());
}

// A relay that stays connected but stops reading: more frames are queued than the connection
// can take, and the owner must still hear the switch and the ping rule, each of which ends the
// connection after a bounded last write.
class StalledRelayTest : public OwnerTest {
 protected:
  void SetUp() override { timings_.final_write = milliseconds(200); }

  void go_online_and_stall(FakeRelay& relay) {
    write_config(R"({"remoteControlEnabled":true})");
    start(relay);
    ASSERT_TRUE(wait_phase(LinkPhase::online));
    link(relay, "c1", 1);
    relay.act({{"pauseReading", true}});
    ASSERT_TRUE(relay.wait_for_event("paused"));
    // Far more than the socket's buffers and the write queue's own limit hold together.
    std::string const pad(256 * 1024, 'p');
    for (int i = 0; i < 128; ++i)
      ASSERT_TRUE(service_->state()->send(protocol::Envelope::of("bulk").with_payload(json::object{{"pad", pad}})));
  }
};

TEST_F(StalledRelayTest, the_switch_still_turns_the_link_off) {
  FakeRelay relay;
  go_online_and_stall(relay);
  ASSERT_TRUE(service_->set_enabled(false));
  ASSERT_TRUE(wait_phase(LinkPhase::disabled, "总开关关闭"));
  EXPECT_TRUE(service_->state()->controller_ids().empty());
  EXPECT_FALSE(service_->state()->send(protocol::Envelope::of("late")));
}

TEST_F(StalledRelayTest, the_ping_rule_still_gives_the_connection_up) {
  FakeRelay relay;
  go_online_and_stall(relay);
  // One period at a time, each after the ping task sleeps again: a single leap of three periods
  // would be one late tick.
  for (int tick = 0; tick < 3; ++tick) {
    auto const sleeping = clock_.sleeper_count();
    ASSERT_GE(sleeping, 1u);
    clock_.advance(seconds(20));
    auto const give_up = std::chrono::steady_clock::now() + seconds(60);
    while (clock_.sleeper_count() < sleeping && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  EXPECT_TRUE(service_->state()->controller_ids().empty());
}

TEST_F(OwnerTest, revokes_a_trimmed_controller_and_closes_its_link) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);
  auto revoked = service_->revoke_controller(" c1 ");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->at("revoked"), (json::array{"c1"}));
  EXPECT_EQ(revoked->at("controllers"), json::array());
  auto close = relay.wait_for_frame("link-close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->at("dst"), json::value("c1"));
  EXPECT_EQ(close->at("payload").at("reason"), json::value("revoked"));
  auto const file = test_support::read_file(config_file());
  ASSERT_TRUE(service_->revoke_controller("c1"));
  EXPECT_EQ(test_support::read_file(config_file()), file);
  EXPECT_EQ(service_->revoke_controller("  "), std::unexpected(std::string("控制端标识为空")));

  // The revoked controller is refused both ways now.
  relay.send(invoke("r1", "c1", json::value("tasks:list")));
  relay.send(json::object{{"v", 1},
                          {"kind", "link-open"},
                          {"src", "c1"},
                          {"payload", json::object{{"protocolVersion", 1}}}});
  auto result = relay.wait_for_frame("invoke-result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("payload").at("code"), json::value("REMOTE_DISABLED"));
  auto second_close = relay.wait_for_frame("link-close", 2);
  ASSERT_TRUE(second_close);
  EXPECT_EQ(second_close->at("payload").at("reason"), json::value("revoked"));
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(OwnerTest, drops_frames_before_the_ack_and_oversized_or_malformed_ones_after_it) {
  FakeRelay relay;
  relay.set_behaviour("none", true);
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(relay.wait_for_event("frame"));
  relay.send(json::object{{"v", 1},
                          {"kind", "link-open"},
                          {"src", "early"},
                          {"payload", json::object{{"protocolVersion", 1}}}});
  relay.send(invoke("e1", "early", json::value("tasks:list")));
  relay.send(json::object{{"v", 1}, {"kind", "hello-ack"}});
  ASSERT_TRUE(wait_phase(LinkPhase::online));

  // One byte over the bound: dropped, and the link stays; at the bound: read.
  relay.act({{"oversized", protocol::kMaxFrameBytes + 1}, {"kind", "link-open"}});
  relay.act({{"binary", 100}});
  relay.act(
      {{"sendText", R"({"v":2,"kind":"link-open","src":"v2","payload":{"protocolVersion":1}})"}});
  relay.act(
      {{"sendText", R"({"v":"1","kind":"link-open","src":"vs","payload":{"protocolVersion":1}})"}});
  relay.act(
      {{"sendText", R"({"v":1.0,"kind":"link-open","src":"vf","payload":{"protocolVersion":1}})"}});
  relay.act({{"sendText", "not json"}});
  relay.send(json::object{{"v", 1}, {"kind", "link-close"}, {"src", "c1"}});
  relay.act({{"oversized", protocol::kMaxFrameBytes}, {"kind", "link-open"}});
  auto accept = relay.wait_for_frame("link-accept");
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->at("dst"), json::value("big"));
  EXPECT_EQ(count_kind(relay.frames(), "link-accept"), 1u);
  EXPECT_EQ(count_kind(relay.frames(), "invoke-result"), 0u);
  EXPECT_EQ(service_->state()->phase().first, LinkPhase::online);
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(OwnerTest, answers_invokes_by_the_gates_and_runs_only_a_linked_controllers_new_ids) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);
  relay.send(json::object{{"v", 1},
                          {"kind", "link-open"},
                          {"src", "old"},
                          {"payload", json::object{{"protocolVersion", "1"}}}});
  ASSERT_TRUE(relay.wait_for_frame("link-close"));

  relay.send(invoke("n1", "stranger", json::value("tasks:list")));
  relay.send(invoke("n2", "old", json::value("tasks:list")));
  relay.send(invoke("n3", "c1", json::value("tasks:list"), "another-device"));
  relay.send(invoke("n4", "c1", json::value(7)));
  relay.send(invoke("n5", "c1", json::value("Tasks:list")));
  relay.send(invoke("n6", "c1", json::value("tasks:list")));
  relay.send(invoke("n6", "c1", json::value("tasks:list")));
  relay.send(invoke("n7", "c1", json::value("tasks:list")));
  std::map<std::string, json::object> results;
  auto all = relay.wait_for_frame("invoke-result", 6);
  ASSERT_TRUE(all);
  for (auto const& frame : relay.frames())
    if (frame.at("kind") == "invoke-result")
      results[std::string(frame.at("id").as_string())] = frame;
  EXPECT_EQ(results.size(), 6u);
  EXPECT_EQ(results.at("n1").at("payload").at("code"), json::value("REMOTE_DISABLED"));
  EXPECT_EQ(results.at("n2").at("payload").at("code"), json::value("REMOTE_DISABLED"));
  EXPECT_FALSE(results.contains("n3"));
  EXPECT_EQ(results.at("n4").at("payload").at("code"), json::value("BAD_REQUEST"));
  EXPECT_EQ(results.at("n5").at("payload").at("code"), json::value("BAD_REQUEST"));
  EXPECT_EQ(::quillop::json::serialize(results.at("n6").at("payload")),
            R"({"data":{"args":{"n":1},"device":"dev-1"},"ok":true})");
  EXPECT_EQ(results.at("n7").at("payload").at("ok"), json::value(true));
  EXPECT_EQ(count_kind(relay.frames(), "invoke-result"), 6u);
  // n6 and n7: n5's channel is refused before any task, the repeated n6 ran nothing.
  EXPECT_EQ(dispatched_.load(), 2);

  // The switch turned off by hand in config.json applies to the next frame.
  write_config(R"({"remoteControlEnabled":false})");
  relay.send(invoke("n8", "c1", json::value("tasks:list")));
  auto off = relay.wait_for_frame("invoke-result", 7);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->at("id"), json::value("n8"));
  EXPECT_EQ(off->at("payload").at("code"), json::value("REMOTE_DISABLED"));
}

TEST_F(OwnerTest, answers_a_burst_in_the_order_it_came_and_nothing_of_it_on_the_next_connection) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 1);

  // Answers decided where each frame is routed, interleaved, sent back to back by the relay:
  // they leave in the order of their frames, gathered or not, whether the owner or its reader
  // routed them, and a replayed id adds none. A link accepted in the middle (its accept goes
  // through the outbox) comes before the answers to its controller's next invokes.
  std::vector<std::string> expected;  // kind, id or addressee, code
  for (int group = 1; group <= 60; ++group) {
    relay.send(invoke(fmt::format("a{}", group), "c1", json::value("no:such")));
    expected.push_back(fmt::format("invoke-result a{} BAD_REQUEST", group));
    relay.send(invoke(fmt::format("b{}", group), "c1", json::value(7)));
    expected.push_back(fmt::format("invoke-result b{} BAD_REQUEST", group));
    relay.send(invoke(fmt::format("c{}", group), "stranger", json::value("no:such")));
    expected.push_back(fmt::format("invoke-result c{} REMOTE_DISABLED", group));
    relay.send(invoke(fmt::format("a{}", group), "c1", json::value("no:such")));
    if (group == 30) {
      relay.send(json::object{{"v", 1},
                              {"kind", "link-open"},
                              {"src", "c2"},
                              {"payload", json::object{{"protocolVersion", 1}}}});
      expected.push_back("link-accept c2");
      relay.send(invoke("e1", "c2", json::value("no:such")));
      expected.push_back("invoke-result e1 BAD_REQUEST");
    }
  }
  relay.send(invoke("last", "c1", json::value("no:such")));
  expected.push_back("invoke-result last BAD_REQUEST");
  ASSERT_TRUE(relay.wait_for_frame("invoke-result", expected.size() - 1));
  std::vector<std::string> answered;
  for (auto const& frame : relay.frames(1)) {
    if (frame.at("kind") == "invoke-result")
      answered.push_back(fmt::format("invoke-result {} {}", frame.at("id").as_string().c_str(),
                                     frame.at("payload").at("code").as_string().c_str()));
    else if (frame.at("kind") == "link-accept" && frame.at("dst") == "c2")
      answered.push_back("link-accept c2");
  }
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(dispatched_.load(), 0);

  // A burst cut short: what its connection did not send, no later connection sends.
  for (int i = 1; i <= 100; ++i)
    relay.send(invoke(fmt::format("d{}", i), "c1", json::value("no:such")));
  relay.act({{"cut", true}});
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  clock_.advance(seconds(1));
  ASSERT_TRUE(relay.wait_for_event("connect", 2));
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  // Written after anything the new connection could still carry of the old one.
  link(relay, "c1", 3);
  EXPECT_EQ(count_kind(relay.frames(2), "invoke-result"), 0u);
}

// The owner runs on a thread of the service's own. Whatever ends its connection while a burst
// is being read and answered there (the switch turned off, the service stopped), the next
// connection carries nothing of the burst, and a stopped service leaves nothing running.
TEST_F(OwnerTest, ends_a_connection_mid_burst_and_the_next_one_carries_nothing_of_it) {
  struct Case {
    char const* name;
    // Ends the first connection and brings up the second on the same relay.
    std::function<void(FakeRelay&)> end;
  };
  Case const cases[] = {
      // First, so that no task of an earlier case can still be counted.
      {"service stopped and started again",
       [this](FakeRelay& relay) {
         std::weak_ptr<DeviceLinkState> const state = service_->state();
         service_->stop();
         service_.reset();
         // Gone with the service: the owner's task, its coroutines and its socket.
         EXPECT_EQ(runtime_.live_task_count(), 0u);
         EXPECT_TRUE(state.expired());
         ASSERT_TRUE(relay.wait_for_event("gone"));
         start(relay);
       }},
      {"switched off and on",
       [this](FakeRelay& relay) {
         ASSERT_TRUE(service_->set_enabled(false));
         ASSERT_TRUE(wait_phase(LinkPhase::disabled));
         ASSERT_TRUE(relay.wait_for_event("gone"));
         ASSERT_TRUE(service_->set_enabled(true));
       }},
  };
  for (auto const& item : cases) {
    SCOPED_TRACE(item.name);
    FakeRelay relay;
    write_config(R"({"remoteControlEnabled":true})");
    start(relay);
    ASSERT_TRUE(wait_phase(LinkPhase::online));
    link(relay, "c1", 1);
    // A link-open just ahead of the burst: once it is linked, the burst's bytes have been sent
    // and most are still to be read and answered.
    json::object const open{{"v", 1},
                            {"kind", "link-open"},
                            {"src", "c2"},
                            {"payload", json::object{{"protocolVersion", 1}}}};
    json::object const burst{
        {"invokes", 5000}, {"src", "c1"}, {"dst", kSelf}, {"channel", "no:such-channel"}};
    relay.act_together({json::object{{"send", open}}, burst});
    ASSERT_TRUE(wait_linked("c2"));
    item.end(relay);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(relay.wait_for_event("connect", 2));
    ASSERT_TRUE(wait_phase(LinkPhase::online));
    link(relay, "c1", 2);
    // The burst's answers are not logged on its own connection; any on the next one would be.
    std::vector<std::string> kinds;
    for (auto const& frame : relay.frames(2)) kinds.emplace_back(frame.at("kind").as_string());
    EXPECT_EQ(kinds, (std::vector<std::string>{"hello", "link-accept"}));
    service_->stop();
    service_.reset();
  }
}

TEST_F(OwnerTest, logs_relay_errors_and_presence_changes_while_online) {
  FakeRelay relay;
  write_config(R"({"remoteControlEnabled":true})");
  start(relay);
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  relay.send(json::object{
      {"v", 1}, {"kind", "relay-error"}, {"payload", json::object{{"b", 1}, {"a", "x"}}}});
  relay.send(json::object{
      {"v", 1}, {"kind", "presence-changed"}, {"payload", json::object{{"online", true}}}});
  EXPECT_TRUE(logs_.wait_for(log::LogLevel::warn, R"([device-link] 中继报错：{"a":"x","b":1})",
                             seconds(30)));
  EXPECT_TRUE(logs_.wait_for(log::LogLevel::debug, R"([device-link] presence：{"online":true})",
                             seconds(30)));
  EXPECT_EQ(service_->state()->phase().first, LinkPhase::online);
}

TEST_F(OwnerTest, dials_wss_trusting_the_ca_setting_under_the_relays_host_name) {
  test_support::ScratchDir scratch;
  auto const certificates =
      test_support::TestCertificates::make(scratch.path(), "relay.quillop.test", "127.0.0.2");
  FakeRelay relay({.host = "127.0.0.2", .tls = certificates});
  ASSERT_TRUE(relay.running());
  write_config(R"({"remoteControlEnabled":true})");
  start(relay, fmt::format("https://relay.quillop.test:{}/", relay.port()),
        {.ca_file = certificates.ca.string(),
         .connect_to = {
             fmt::format("relay.quillop.test:{}:127.0.0.2:{}", relay.port(), relay.port())}});
  ASSERT_TRUE(wait_phase(LinkPhase::online, "隧道就绪"));
  auto connect = relay.wait_for_event("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->at("query"), json::value("access_token=tok%2B%2F%3Dx-._~"));
  link(relay, "c1", 1);
}

TEST_F(OwnerTest, refuses_a_relay_certificate_for_another_name_or_from_an_untrusted_authority) {
  struct Case {
    std::string name;
    std::string certified_host;
    bool trust_the_ca;
  };
  std::vector<Case> const cases = {
      {"another name", "other.quillop.test", true},
      {"an authority the system store does not hold", "relay.quillop.test", false},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    auto const& c = cases[index];
    test_support::ScratchDir scratch;
    auto const certificates =
        test_support::TestCertificates::make(scratch.path(), c.certified_host, "127.0.0.3");
    FakeRelay relay({.host = "127.0.0.2", .tls = certificates});
    ASSERT_TRUE(relay.running());
    write_config(R"({"remoteControlEnabled":true})");
    start(relay, fmt::format("https://relay.quillop.test:{}", relay.port()),
          {.ca_file = c.trust_the_ca ? certificates.ca.string() : std::string(),
           .connect_to = {
               fmt::format("relay.quillop.test:{}:127.0.0.2:{}", relay.port(), relay.port())}});
    EXPECT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次")) << c.name;
    EXPECT_TRUE(
        logs_.wait_for(log::LogLevel::warn, "[device-link] 拨号失败：", seconds(30), index + 1))
        << c.name;
    EXPECT_TRUE(relay.frames().empty()) << c.name;
    service_->stop();
    service_.reset();
  }
}

}  // namespace
}  // namespace quillop::device_link
