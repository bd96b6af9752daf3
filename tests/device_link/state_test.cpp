#include "device_link/state.hpp"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts what is live (their runtime exports it; the header is clang's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <boost/json.hpp>

namespace quillop::device_link {
namespace {

struct StateFixture {
  std::pair<runtime::Sender<OwnerEvent>, runtime::Receiver<OwnerEvent>> channel =
      runtime::channel<OwnerEvent>(1024);
  DeviceLinkState state{channel.first};

  std::vector<OwnerEvent> drain() {
    std::vector<OwnerEvent> events;
    while (auto event = channel.second.try_recv()) events.push_back(std::move(*event));
    return events;
  }
};

ControllerLink link_of(std::string id) {
  return {.device_id = std::move(id), .linked_at = "2026-01-01T00:00:00+00:00"};
}

TEST(DeviceLinkState, starts_disabled_with_an_empty_detail) {
  StateFixture f;
  EXPECT_EQ(f.state.phase(), std::make_pair(LinkPhase::disabled, std::string()));
  EXPECT_FALSE(f.state.push_pending.load());
  EXPECT_FALSE(f.state.push_now.load());
}

TEST(DeviceLinkState,
     refuses_frames_while_no_outbox_is_open_and_tags_the_rest_with_the_connection) {
  StateFixture f;
  EXPECT_FALSE(f.state.send(protocol::Envelope::of("ping")));
  f.state.attach_outbox(7);
  EXPECT_TRUE(f.state.send(protocol::Envelope::of("a")));
  f.state.detach_outbox();
  EXPECT_FALSE(f.state.send(protocol::Envelope::of("b")));
  f.state.attach_outbox(8);
  EXPECT_TRUE(f.state.send(protocol::Envelope::of("c")));
  auto events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].connection, 7u);
  EXPECT_EQ(events[0].frame.kind, "a");
  EXPECT_EQ(events[1].connection, 8u);
  EXPECT_EQ(events[1].frame.kind, "c");
}

TEST(DeviceLinkState, sorts_controller_links_and_forgets_their_used_ids_with_them) {
  StateFixture f;
  f.state.remember_controller(link_of("b"));
  f.state.remember_controller(link_of("a"));
  auto links = f.state.controller_links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].device_id, "a");
  EXPECT_EQ(links[1].device_id, "b");

  EXPECT_TRUE(f.state.take_invoke_id("a", "1"));
  EXPECT_FALSE(f.state.take_invoke_id("a", "1"));
  EXPECT_TRUE(f.state.take_invoke_id("b", "1"));
  EXPECT_FALSE(f.state.take_invoke_id("nobody", "1"));
  f.state.forget_controller("a");
  EXPECT_FALSE(f.state.is_linked("a"));
  f.state.remember_controller(link_of("a"));
  EXPECT_TRUE(f.state.take_invoke_id("a", "1"));
  f.state.forget_all_controllers();
  EXPECT_TRUE(f.state.controller_ids().empty());
}

TEST(DeviceLinkState, remembers_the_last_window_of_invoke_ids_per_controller) {
  StateFixture f;
  f.state.remember_controller(link_of("c"));
  for (std::size_t i = 0; i < kInvokeIdWindow + 1; ++i)
    ASSERT_TRUE(f.state.take_invoke_id("c", std::to_string(i)));
  // "0" fell out of the window; "1" is still in it.
  EXPECT_TRUE(f.state.take_invoke_id("c", "0"));
  EXPECT_FALSE(f.state.take_invoke_id("c", std::to_string(kInvokeIdWindow)));
  EXPECT_FALSE(f.state.take_invoke_id("c", "2"));
}

// An id can be as long as a frame. Long ids are told apart as exactly as short ones, and a
// window of them costs little: as given, 4,096 ids of 16 KiB held 128 MiB.
TEST(DeviceLinkState, tells_long_invoke_ids_apart_and_keeps_a_window_of_them_small) {
  StateFixture f;
  f.state.remember_controller(link_of("c"));
  std::string const long_id(16 * 1024, 'x');
  EXPECT_TRUE(f.state.take_invoke_id("c", long_id));
  EXPECT_FALSE(f.state.take_invoke_id("c", long_id));
  EXPECT_TRUE(f.state.take_invoke_id("c", long_id + "y"));
  EXPECT_TRUE(f.state.take_invoke_id("c", long_id.substr(1)));
  // A short id that reads like the way a long one is kept is an id of its own.
  EXPECT_TRUE(f.state.take_invoke_id("c", std::string(64, 'x')));
  EXPECT_FALSE(f.state.take_invoke_id("c", std::string(64, 'x')));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  auto const before = __sanitizer_get_current_allocated_bytes();
  for (std::size_t i = 0; i < kInvokeIdWindow; ++i) {
    auto id = long_id;
    auto const number = std::to_string(i);
    id.replace(0, number.size(), number);
    ASSERT_TRUE(f.state.take_invoke_id("c", id));
  }
  auto const after = __sanitizer_get_current_allocated_bytes();
  EXPECT_LT(after - std::min(after, before), std::size_t{4} << 20);
#endif
}

TEST(DeviceLinkState, keeps_decision_statuses_once_they_leave_pending) {
  StateFixture f;
  EXPECT_EQ(f.state.next_decision_id(), "dec-1");
  EXPECT_EQ(f.state.next_decision_id(), "dec-2");
  for (auto id : {"d1", "d2", "d3"}) f.state.insert_decision({.id = id, .task_id = "t"});
  EXPECT_EQ(f.state.resolve_decision("d1", true), DecisionStatus::approved);
  EXPECT_EQ(f.state.resolve_decision("d1", false), DecisionStatus::approved);
  EXPECT_EQ(f.state.resolve_decision("zz", true), std::nullopt);
  EXPECT_EQ(f.state.resolve_decision("d2", false), DecisionStatus::rejected);
  f.state.mark_decision_expired("d2");
  EXPECT_EQ(f.state.decision_record("d2")->status, DecisionStatus::rejected);
  f.state.mark_decision_expired("d3");
  EXPECT_EQ(f.state.decision_record("d3")->status, DecisionStatus::expired);
  f.state.insert_decision({.id = "d4"});
  auto pending = f.state.pending_decisions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "d4");
}

TEST(DeviceLinkState, hands_commands_to_the_owner_channel) {
  StateFixture f;
  EXPECT_TRUE(f.state.command(OwnerCommand::disable));
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OwnerEvent::Kind::command);
  EXPECT_EQ(events[0].command, OwnerCommand::disable);
}

TEST(ControllerLink, writes_its_keys_in_order) {
  auto link = link_of("c1");
  EXPECT_EQ(
      boost::json::serialize(to_json(link)),
      R"({"deviceId":"c1","deviceName":"","platform":"","appVersion":"","linkedAt":"2026-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace quillop::device_link
