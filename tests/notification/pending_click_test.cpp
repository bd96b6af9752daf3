/*
 * Checks the click target that NotificationService keeps between showing a toast and the window
 * being activated. Queueing stores a target with the time of a manual clock, and taking it returns
 * it at most once and empties the state. A target lasts thirty seconds; a second one queued within
 * that time makes the click ambiguous, and then nothing is returned. The last test covers claims
 * on completed sessions.
 */
#include "notification/notification_service.hpp"

#include "runtime/clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quillop::notification {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

// The id must not be blank, because make() then gives no target and there is nothing to
// dereference.
NotificationNavigation tab(std::string id) { return *NotificationNavigation::make(std::move(id), {}, {}); }

class PendingClick : public ::testing::Test {
 protected:
  runtime::ManualClock clock_;
  NotificationService service_{clock_};
};

TEST_F(PendingClick, a_fresh_target_is_taken_once) {
  service_.queue_pending_click(tab("t1"));
  clock_.advance(30s);  // exactly the expiry is still fresh
  auto taken = service_.take_pending_click();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->tab_id(), "t1");
  EXPECT_FALSE(service_.take_pending_click());
}

// The age is judged at the take, not by a timer, so the debug line appears only then.
TEST_F(PendingClick, an_old_target_expires_with_a_debug_line) {
  LogCapture log;
  service_.queue_pending_click(tab("t1"));
  clock_.advance(31s);
  EXPECT_FALSE(service_.take_pending_click());
  EXPECT_EQ(log.count(log::LogLevel::debug, R"([Notification] Pending click for tab_id=Some("t1") session_id=None workspace_path=None expired)"), 1U);
  EXPECT_EQ(log.count(log::LogLevel::info, "[Notification] Pending click queued tab_id=Some(\"t1\")"), 1U);
}

TEST_F(PendingClick, two_close_targets_make_the_click_ambiguous) {
  LogCapture log;
  service_.queue_pending_click(tab("t1"));
  clock_.advance(5s);
  service_.queue_pending_click(tab("t2"));
  EXPECT_FALSE(service_.take_pending_click());
  EXPECT_EQ(log.count(log::LogLevel::debug, "[Notification] Pending click was Ambiguous; raising window without deep-link"), 1U);
  // The take emptied the state: the next target stands alone.
  service_.queue_pending_click(tab("t3"));
  EXPECT_EQ(service_.take_pending_click()->tab_id(), "t3");
}

// At 40 s the earlier targets are 40 and 35 s old, both past the limit, so t3 stands alone. At 20
// s the ambiguity still holds and swallows t3 too. At exactly 30 s it holds as well, since the
// limit itself is still fresh.
TEST_F(PendingClick, the_ambiguity_lasts_from_its_first_target) {
  struct Case {
    char const* name;
    std::chrono::milliseconds third_after_first;
    std::optional<std::string> taken;
  };
  Case const cases[] = {
      {"third toast 40 s after the first", 40s, "t3"},
      {"third toast 20 s after the first", 20s, std::nullopt},
      {"third toast exactly 30 s after the first", 30s, std::nullopt},
  };
  for (auto const& c : cases) {
    runtime::ManualClock clock;
    NotificationService service(clock);
    service.queue_pending_click(tab("t1"));
    clock.advance(5s);
    service.queue_pending_click(tab("t2"));
    // The clock has already moved 5 s, so the 40 s case advances by 35.
    clock.advance(c.third_after_first - 5s);
    service.queue_pending_click(tab("t3"));
    auto taken = service.take_pending_click();
    EXPECT_EQ(taken ? taken->tab_id() : std::nullopt, c.taken) << c.name;
  }
}

// Only a fresh target can clash with a new one, so t2 is not ambiguous here.
TEST_F(PendingClick, a_target_after_an_expired_one_replaces_it) {
  service_.queue_pending_click(tab("t1"));
  clock_.advance(31s);
  service_.queue_pending_click(tab("t2"));
  EXPECT_EQ(service_.take_pending_click()->tab_id(), "t2");
}

// The key is the session and the turn together, and case matters: "S" with "u1" is a new claim
// after "s" with "u1".
TEST(SessionCompletionClaims, are_taken_once_per_session_and_turn) {
  runtime::ManualClock clock;
  NotificationService service(clock);
  EXPECT_TRUE(service.claim_session_completion("s", "u1"));
  EXPECT_FALSE(service.claim_session_completion("s", "u1"));
  EXPECT_TRUE(service.claim_session_completion("s", "u2"));
  EXPECT_TRUE(service.claim_session_completion("S", "u1"));
}

}  // namespace
}  // namespace quillop::notification
