// The activity push: decision records from the sidecars' reports, the activity frames, and the
// loop on a manual clock over the fake relay with a linked controller and fake session
// sidecars, which shows the throttle, the forced pushes and the decision cards.
#include "device_link/push.hpp"

#include "net/http_client.hpp"
#include "support/fake_session_sidecars.hpp"
#include "support/sidecar_fixture.hpp"

#include "link_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillop::device_link {
namespace {

using activity::SidecarActivity;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using std::chrono::milliseconds;

struct PushStateFixture {
  std::pair<runtime::Sender<OwnerEvent>, runtime::Receiver<OwnerEvent>> channel = runtime::channel<OwnerEvent>(1024);
  DeviceLinkState state{channel.first};

  std::vector<protocol::Envelope> drain() {
    std::vector<protocol::Envelope> frames;
    while (auto event = channel.second.try_recv())
      if (event->kind == OwnerEvent::Kind::frame) frames.push_back(std::move(event->frame));
    return frames;
  }
};

object raised_decision(std::string request_id) {
  return {{"requestId", std::move(request_id)}, {"kind", "confirm"}, {"title", "Confirm"}, {"summary", "deploy"}};
}

SidecarActivity reporting_activity(std::string session_id, uint16_t port, array decisions) {
  return {.session_id = std::move(session_id), .port = port, .status = "awaiting_decision", .decisions = std::move(decisions)};
}

std::vector<std::string> decision_statuses(DeviceLinkState const& state, std::size_t count) {
  std::vector<std::string> seen;
  for (std::size_t n = 1; n <= count; ++n) {
    auto record = state.decision_record("dec-" + std::to_string(n));
    seen.emplace_back(record ? decision_status_text(record->status) : "none");
  }
  return seen;
}

TEST(DeviceLinkPush, raises_one_decision_per_port_and_request_and_expires_the_vanished) {
  PushStateFixture f;
  test_support::LogCapture logs;
  // The same request on two ports gives two records; twice on one port, one.
  push::sync_decisions(f.state, {reporting_activity("s1", 5001, array{raised_decision("r1"), raised_decision("r1"), object{{"requestId", 7}}, value("x")}),
                                 reporting_activity("s2", 5002, array{raised_decision("r1")})});
  EXPECT_EQ(decision_statuses(f.state, 3), (std::vector<std::string>{"pending", "pending", "none"}));
  auto first = f.state.decision_record("dec-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, "s1");
  EXPECT_EQ(first->request_id, "r1");
  EXPECT_EQ(first->kind, "confirm");
  EXPECT_EQ(first->title, "Confirm");
  EXPECT_EQ(first->summary, "deploy");
  EXPECT_EQ(first->port, 5001);
  EXPECT_FALSE(first->expires_at);
  EXPECT_EQ(f.state.decision_record("dec-2")->port, 5002);
  EXPECT_EQ(logs.count(log::LogLevel::info, "[device-link] 决策卡 dec-1 已下发（会话 s1）"), 1u);
  EXPECT_EQ(logs.count(log::LogLevel::info, "[device-link] 决策卡 dec-2 已下发（会话 s2）"), 1u);

  // Reported again: nothing new. The answered one stays answered and is not raised again.
  ASSERT_EQ(f.state.resolve_decision("dec-1", true), DecisionStatus::approved);
  push::sync_decisions(f.state, {reporting_activity("s1", 5001, array{raised_decision("r1")}), reporting_activity("s2", 5002, array{raised_decision("r1")})});
  EXPECT_EQ(decision_statuses(f.state, 3), (std::vector<std::string>{"approved", "pending", "none"}));

  // s2 does not answer this cycle: its pending decision expires; the approved one stays.
  push::sync_decisions(f.state, {reporting_activity("s1", 5001, array{raised_decision("r1")})});
  EXPECT_EQ(decision_statuses(f.state, 3), (std::vector<std::string>{"approved", "expired", "none"}));

  // Still reported after expiry: never raised again on that port. On a new port: a new card.
  push::sync_decisions(f.state, {reporting_activity("s2", 5002, array{raised_decision("r1")}), reporting_activity("s2", 5003, array{raised_decision("r1")})});
  EXPECT_EQ(decision_statuses(f.state, 4), (std::vector<std::string>{"approved", "expired", "pending", "none"}));
  EXPECT_EQ(f.state.decision_record("dec-3")->port, 5003);

  // Fields that are not strings are empty.
  push::sync_decisions(f.state, {reporting_activity("s3", 5004, array{object{{"requestId", "r9"}, {"kind", 1}, {"title", nullptr}}})});
  auto bare = f.state.decision_record("dec-4");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, "");
  EXPECT_EQ(bare->title, "");
  EXPECT_EQ(bare->summary, "");
  // dec-3 was not reported in that cycle.
  EXPECT_EQ(decision_statuses(f.state, 4), (std::vector<std::string>{"approved", "expired", "expired", "pending"}));
}

TEST(DeviceLinkPush, queues_activity_and_decision_frames_to_every_linked_controller) {
  PushStateFixture f;
  auto const snapshot = value(object{{"items", array{}}, {"pendingDecision", 0}, {"running", 0}});
  // No outbox, or no controller: nothing is queued and the push is not done.
  f.state.remember_controller({.device_id = "c1"});
  EXPECT_FALSE(push::emit_activity(f.state, snapshot));
  f.state.forget_all_controllers();
  f.state.attach_outbox(1);
  EXPECT_FALSE(push::emit_activity(f.state, snapshot));
  EXPECT_TRUE(f.drain().empty());

  f.state.remember_controller({.device_id = "c1"});
  f.state.remember_controller({.device_id = "c2"});
  EXPECT_TRUE(push::emit_activity(f.state, snapshot));
  push::sync_decisions(f.state, {reporting_activity("s1", 5001, array{raised_decision("r1")})});
  auto frames = f.drain();
  ASSERT_EQ(frames.size(), 4u);
  std::vector<std::string> targets;
  for (auto const& frame : frames) {
    EXPECT_EQ(frame.kind, "push");
    EXPECT_FALSE(frame.id);
    targets.push_back(frame.dst.value_or(""));
  }
  std::sort(targets.begin(), targets.begin() + 2);
  std::sort(targets.begin() + 2, targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"c1", "c2", "c1", "c2"}));
  EXPECT_EQ(*frames[0].payload, boost::json::parse(R"({"items":[],"pendingDecision":0,"running":0,"topic":"tasks:activity"})"));
  EXPECT_EQ(*frames[2].payload,
            boost::json::parse(R"({"topic":"decision:request","decisionId":"dec-1","taskId":"s1","kind":"confirm",
                                   "title":"Confirm","summary":"deploy","options":["approve","reject"]})"));
}

// Only a hang reaches these on a loaded machine.
constexpr activity::SignedTimeouts kPushPatient{.get = std::chrono::seconds(60), .post = std::chrono::seconds(60)};

class PushLoopTest : public LinkFixture {
 protected:
  void SetUp() override {
    // Pings would only add frames to wait past; the push does not depend on them.
    timings_.ping_period = std::chrono::hours(10);
    activity_source_ = activity::ActivitySource{.registry = registry_, .http = &http_, .runtime = &runtime_,
                                                .timeouts = kPushPatient,
                                                .home = [this]() -> std::optional<std::filesystem::path> {
                                                  return home_.path();
                                                }};
  }

  std::uint64_t ticks() const { return service_->push_probe().ticks.load(); }

  // Moves the clock to `at` (ms) and waits until every tick due by then has been handled.
  void advance_to(std::int64_t at) {
    ASSERT_GE(at, clock_.now().count());
    clock_.advance(milliseconds(at) - clock_.now());
    auto const due = static_cast<std::uint64_t>(at / Timings{}.push_period.count()) + 1;
    ASSERT_TRUE(test_support::eventually([&] { return ticks() >= due; }, std::chrono::seconds(180)))
        << "tick " << due << " never ended";
    EXPECT_EQ(ticks(), due);
  }

  std::vector<std::int64_t> pushes() const {
    std::vector<std::int64_t> at;
    for (auto const time : service_->push_probe().pushes()) at.push_back(time.count());
    return at;
  }

  static object tasks(std::string status, std::string updated, array decisions = {}) {
    return {{"activity", object{{"status", std::move(status)}, {"updatedAt", std::move(updated)}, {"decisions", std::move(decisions)}}}};
  }

  // Starts the service over `relay` with the switch on and one controller "c1" linked after
  // the first tick.
  void start_linked(test_support::FakeRelay& relay) {
    write_config(R"({"remoteControlEnabled":true})");
    start(relay);
    ASSERT_TRUE(test_support::eventually([&] { return ticks() >= 1; }));
    ASSERT_TRUE(wait_phase(LinkPhase::online));
    link(relay, "c1", 1);
  }

  static std::vector<object> pushed(test_support::FakeRelay const& relay, std::string_view topic) {
    std::vector<object> found;
    for (auto const& frame : relay.frames())
      if (frame.at("kind") == value("push") && frame.at("payload").at("topic") == value(topic)) found.push_back(frame);
    return found;
  }

  net::HttpClient http_{runtime_.io_context()};
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
};

TEST_F(PushLoopTest, does_no_network_work_while_the_link_is_not_online) {
  test_support::FakeSessionSidecars sidecars(1);
  sidecars.register_all(*registry_, {"s1"});
  test_support::FakeRelay relay;
  write_config(R"({"remoteControlEnabled":false})");
  start(relay);
  ASSERT_TRUE(test_support::eventually([&] { return ticks() >= 1; }));
  ASSERT_TRUE(wait_phase(LinkPhase::disabled));
  for (std::int64_t at = 3000; at <= 12000; at += 3000) advance_to(at);
  EXPECT_EQ(service_->push_probe().cycles.load(), 0u);
  EXPECT_TRUE(sidecars.requests().empty());
}

TEST_F(PushLoopTest, a_new_link_gets_the_activity_at_once_then_changes_wait_out_the_throttle) {
  test_support::FakeSessionSidecars sidecars(1);
  sidecars.script({{"tasks", object{{"0", tasks("running", "1")}}}});
  sidecars.register_all(*registry_, {"s1"});
  test_support::FakeRelay relay;
  start_linked(relay);

  // Nothing changed, yet the new link gets the snapshot on the next cycle.
  advance_to(3000);
  EXPECT_EQ(pushes(), (std::vector<std::int64_t>{3000}));
  auto first = relay.wait_for_frame("push", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("dst"), value("c1"));
  EXPECT_EQ(first->at("payload"),
            boost::json::parse(R"({"items":[{"currentStep":"","deviceId":"dev-1","doneTasks":0,"sessionId":"s1","status":"running",
                                   "taskId":"s1","title":"","totalTasks":0,"updatedAt":"1"}],
                                   "pendingDecision":0,"running":1,"topic":"tasks:activity"})"));

  // Unchanged: no push, however long it runs.
  for (std::int64_t at = 6000; at <= 12000; at += 3000) advance_to(at);
  EXPECT_EQ(pushes(), (std::vector<std::int64_t>{3000}));

  // A change made 10 s after the push goes out on the first cycle 30 s after it.
  advance_to(13000);
  sidecars.script({{"tasks", object{{"0", tasks("idle", "2")}}}});
  for (std::int64_t at = 15000; at <= 30000; at += 3000) advance_to(at);
  EXPECT_EQ(pushes(), (std::vector<std::int64_t>{3000}));
  advance_to(33000);
  EXPECT_EQ(pushes(), (std::vector<std::int64_t>{3000, 33000}));
  auto second = relay.wait_for_frame("push", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("payload").at("running"), value(0));
  EXPECT_EQ(second->at("payload").at("items").as_array()[0].at("updatedAt"), value("2"));
  // Frames leave in queue order: the second push frame is the changed snapshot, so none came
  // between them.
  EXPECT_EQ(pushed(relay, "tasks:activity").size(), 2u);
}

TEST_F(PushLoopTest, comes_online_again_with_one_push_to_the_controller_linked_anew) {
  test_support::FakeSessionSidecars sidecars(1);
  sidecars.script({{"tasks", object{{"0", tasks("running", "1")}}}});
  sidecars.register_all(*registry_, {"s1"});
  test_support::FakeRelay relay;
  start_linked(relay);
  advance_to(3000);
  ASSERT_EQ(pushes(), (std::vector<std::int64_t>{3000}));
  // Queued is not yet received: cut before the relay has the first push, and it would never
  // count it.
  ASSERT_TRUE(relay.wait_for_frame("push", 1));

  relay.act({{"cut", true}});
  ASSERT_TRUE(wait_phase(LinkPhase::backoff, "第 1 次"));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(relay.wait_for_event("connect", 2));
  ASSERT_TRUE(wait_phase(LinkPhase::online));
  link(relay, "c1", 2);
  // The snapshot has not changed, yet the new connection gets it on the next cycle, once.
  for (std::int64_t at = 6000; at <= 15000; at += 3000) advance_to(at);
  EXPECT_EQ(pushes(), (std::vector<std::int64_t>{3000, 6000}));
  ASSERT_TRUE(relay.wait_for_frame("push", 2));
  auto const frames = relay.frames(2);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](object const& frame) { return frame.at("kind") == value("push"); }), 1);
}

TEST_F(PushLoopTest, announces_a_reported_decision_once_and_expires_it_when_no_longer_reported) {
  test_support::FakeSessionSidecars sidecars(1);
  sidecars.script({{"tasks", object{{"0", tasks("awaiting_decision", "1", array{raised_decision("r1")})}}}});
  sidecars.register_all(*registry_, {"s1"});
  test_support::FakeRelay relay;
  start_linked(relay);
  advance_to(3000);
  advance_to(6000);
  ASSERT_TRUE(logs_.wait_for(log::LogLevel::info, "[device-link] 决策卡 dec-1 已下发（会话 s1）", std::chrono::seconds(60)));
  EXPECT_EQ(logs_.count("决策卡"), 1u);
  auto state = service_->state();
  EXPECT_EQ(decision_statuses(*state, 2), (std::vector<std::string>{"pending", "none"}));

  sidecars.script({{"tasks", object{{"0", tasks("running", "2")}}}});
  advance_to(9000);
  EXPECT_EQ(decision_statuses(*state, 2), (std::vector<std::string>{"expired", "none"}));
  // The card leaves before the activity of its cycle; nothing else was pushed since.
  ASSERT_TRUE(relay.wait_for_frame("push", 2));
  EXPECT_EQ(pushed(relay, "tasks:activity").size(), 1u);
  auto const cards = pushed(relay, "decision:request");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].at("dst"), value("c1"));
  EXPECT_EQ(cards[0].at("payload").at("decisionId"), value("dec-1"));
  EXPECT_EQ(cards[0].at("payload").at("taskId"), value("s1"));
}

// Fifty sidecars, the last of which stops answering after the first cycle. The GET time-out is
// the whole bound of a cycle's fan-out; it is widened here from its 2.5 s so that the forty-nine
// that answer do so within it on a loaded machine, and the cycle's length is checked against
// the bound actually in force.
TEST_F(PushLoopTest, fifty_sidecars_with_a_silent_one_keep_cycles_bounded_and_apart) {
  constexpr std::size_t kCount = 50;
  constexpr auto kGetTimeout = std::chrono::seconds(15);
  activity_source_->timeouts.get = kGetTimeout;
  test_support::FakeSessionSidecars sidecars(kCount);
  object answers;
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < kCount; ++n) {
    answers[std::to_string(n)] = tasks("awaiting_decision", std::to_string(n), array{raised_decision("r-" + std::to_string(n))});
    ids.push_back("s" + std::to_string(n));
  }
  sidecars.script({{"tasks", answers}, {"logTasks", false}});
  sidecars.register_all(*registry_, ids);
  test_support::FakeRelay relay;
  start_linked(relay);
  advance_to(3000);
  auto state = service_->state();
  ASSERT_EQ(state->pending_decisions().size(), kCount);
  auto const silent = std::to_string(sidecars.ports()[kCount - 1]);

  sidecars.script({{"tasks", answers}, {"logTasks", false}, {"silent", array{kCount - 1}}});
  // Two ticks are due at once: they run one after the other, each waiting out the silent one.
  advance_to(9000);
  auto all = service_->push_probe().spans();
  ASSERT_GE(all.size(), 3u);
  // The cycles of 3, 6 and 9 s (the one at 0 s ran before the link was up).
  std::vector<push::PushProbe::Span> const spans(all.end() - 3, all.end());
  for (std::size_t n = 1; n < spans.size(); ++n) {
    EXPECT_GE(spans[n].first, spans[n - 1].second) << "cycle " << n << " began before the one before it ended";
  }
  for (std::size_t n = 1; n < spans.size(); ++n) {
    auto const took = spans[n].second - spans[n].first;
    // It cannot end before the silent sidecar's GET gives up, and the time-out is what ends it:
    // only a fan-out that does not stop at the time-out reaches the slack.
    EXPECT_GE(took, kGetTimeout - std::chrono::milliseconds(50)) << "cycle " << n;
    EXPECT_LT(took, kGetTimeout + std::chrono::seconds(30)) << "cycle " << n;
  }
  // The silent one's decision expired in the first cycle it missed; every other one stands.
  std::size_t pending = 0;
  for (std::size_t n = 1; n <= kCount; ++n) {
    auto record = state->decision_record("dec-" + std::to_string(n));
    ASSERT_TRUE(record);
    bool const is_silent = std::to_string(record->port) == silent;
    EXPECT_EQ(record->status, is_silent ? DecisionStatus::expired : DecisionStatus::pending) << record->task_id;
    if (record->status == DecisionStatus::pending) ++pending;
  }
  EXPECT_EQ(pending, kCount - 1);
  EXPECT_FALSE(state->decision_record("dec-51"));
}

}  // namespace
}  // namespace quillop::device_link
