/*
 * Passes hand-built tasks and status changes to dispatch_notification and checks what reaches a
 * recording set of neighbours. The small builders fix the task id, the time and the message, and
 * the assertions on badges and bodies rely on those values. The tables cover which changes notify
 * and under which title, what the badge holds, and what happens with desktop notifications off or
 * no application handle. Each case gets a new recorder, so nothing carries over from one case to
 * the next.
 */
#include "task_store/notifications.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "task_center/notification_config.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::NotificationConfig;
using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

constexpr auto skipped_warning = "[task] notification skipped \u2014 no app handle";

// Records the notifications it is asked to show, with or without an application handle.
class NotificationRecordingNeighbours final : public testing::QuietNeighbours {
 public:
  struct Shown {
    std::string title;
    std::string body;
    NotificationBadgeIncrement badge;
  };
  // True by default, because without a handle nothing is shown; only the handle cases change it.
  bool handle = true;
  std::vector<Shown> shown;

  // A plain notification is stored with a default badge, so the badge test would fail if dispatch
  // took this path for a task.
  void show_notification(std::string title, std::string body) override {
    shown.push_back({std::move(title), std::move(body), {}});
  }
  void show_task_notification(std::string title, std::string body,
                              NotificationBadgeIncrement badge) override {
    shown.push_back({std::move(title), std::move(body), std::move(badge)});
  }
  bool has_app_handle() const override { return handle; }
};

// The id is the same for every task, which is why the badge expectations can spell out "t-1".
// Without a notification argument the task has no settings of its own and the default events
// apply.
Task task_named(std::string name, std::optional<NotificationConfig> notification = std::nullopt) {
  Task task;
  task.id = "t-1";
  task.name = std::move(name);
  task.notification = std::move(notification);
  return task;
}

// The time is constant because it reappears in the badge id and in created_at. The origin is
// running for every target, even when the target is running too.
StatusTransition change_to(TaskStatus to,
                           std::optional<TransitionSource> source = TransitionSource::ui,
                           std::optional<std::string> message = std::string("all good")) {
  return {.from = TaskStatus::running,
          .to = to,
          .at = 1700000000123,
          .actor = TransitionActor::system,
          .message = std::move(message),
          .source = source};
}

// The list is present even when empty: listing({}) means no events at all, whereas an absent list
// (nullopt) means the defaults.
NotificationConfig listing(std::vector<std::string> events, bool desktop = true) {
  return {.desktop = desktop, .events = std::move(events)};
}

TEST(TaskNotifications, the_event_key_and_list_decide_the_title) {
  struct Case {
    char const* name;
    std::optional<NotificationConfig> settings;
    StatusTransition change;
    std::optional<std::string> title;  // none: no notification
  };
  auto const end_condition = TransitionSource::end_condition;
  std::vector<Case> const cases = {
      {"done with the defaults", std::nullopt, change_to(TaskStatus::done), "任务「日报」已完成"},
      {"blocked with the defaults", std::nullopt, change_to(TaskStatus::blocked),
       "任务「日报」已阻塞"},
      {"end condition with the defaults", std::nullopt, change_to(TaskStatus::done, end_condition),
       "任务「日报」循环收敛"},
      {"stopped is not a default", std::nullopt, change_to(TaskStatus::stopped), std::nullopt},
      {"verifying is not a default", std::nullopt, change_to(TaskStatus::verifying), std::nullopt},
      {"settings without a list use the defaults",
       NotificationConfig{.desktop = true, .events = std::nullopt}, change_to(TaskStatus::done),
       "任务「日报」已完成"},
      {"an empty list never notifies", listing({}), change_to(TaskStatus::done), std::nullopt},
      {"a listed stop", listing({"stopped", "verifying"}), change_to(TaskStatus::stopped),
       "任务「日报」已暂停"},
      {"a listed verification", listing({"stopped", "verifying"}), change_to(TaskStatus::verifying),
       "任务「日报」进入验证"},
      {"done when not listed", listing({"stopped", "verifying"}), change_to(TaskStatus::done),
       std::nullopt},
      {"blocked when not listed", listing({"stopped", "verifying"}), change_to(TaskStatus::blocked),
       std::nullopt},
      {"the end condition outranks done", listing({"done"}),
       change_to(TaskStatus::done, end_condition), std::nullopt},
      {"the end condition on any target", listing({"endCondition"}),
       change_to(TaskStatus::todo, end_condition), "任务「日报」循环收敛"},
      {"archived never notifies", listing({"archived", "done"}), change_to(TaskStatus::archived),
       std::nullopt},
      {"todo never notifies", listing({"todo"}), change_to(TaskStatus::todo), std::nullopt},
      {"running never notifies", listing({"running"}), change_to(TaskStatus::running, std::nullopt),
       std::nullopt},
      {"letter case matters", listing({"Done"}), change_to(TaskStatus::done), std::nullopt},
      {"no trimming", listing({" done"}), change_to(TaskStatus::done), std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationRecordingNeighbours neighbours;
    dispatch_notification(neighbours, task_named("日报", c.settings), c.change);
    // Cases without a title end here, since the checks below read the first recorded entry.
    if (!c.title) {
      EXPECT_TRUE(neighbours.shown.empty());
      continue;
    }
    // ASSERT leaves the test on a mismatch, which keeps the index below from reading an empty
    // vector.
    ASSERT_EQ(neighbours.shown.size(), 1u);
    EXPECT_EQ(neighbours.shown[0].title, *c.title);
    EXPECT_EQ(neighbours.shown[0].body, "all good");
  }
}

TEST(TaskNotifications, a_key_listed_twice_notifies_once) {
  NotificationRecordingNeighbours neighbours;
  // The list is a membership check, not a loop that sends one notification per matching entry.
  dispatch_notification(neighbours, task_named("x", listing({"done", "blocked", "done"})),
                        change_to(TaskStatus::done));
  EXPECT_EQ(neighbours.shown.size(), 1u);
}

TEST(TaskNotifications, a_change_without_message_has_an_empty_body) {
  NotificationRecordingNeighbours neighbours;
  dispatch_notification(neighbours, task_named("x"),
                        change_to(TaskStatus::done, TransitionSource::ui, std::nullopt));
  // A missing message does not suppress the notification; it only leaves the body empty.
  ASSERT_EQ(neighbours.shown.size(), 1u);
  EXPECT_EQ(neighbours.shown[0].body, "");
}

TEST(TaskNotifications, the_badge_counts_the_change_for_the_task) {
  struct Case {
    StatusTransition change;
    std::string id;
  };
  // The id joins "task", the task id, the event key and the time of the change with colons. Both
  // cases go to done at the same time, yet the second yields "endCondition" in the third place, so
  // their ids differ.
  std::vector<Case> const cases = {
      {change_to(TaskStatus::done), "task:t-1:done:1700000000123"},
      {change_to(TaskStatus::done, TransitionSource::end_condition),
       "task:t-1:endCondition:1700000000123"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    NotificationRecordingNeighbours neighbours;
    dispatch_notification(neighbours, task_named("x"), c.change);
    ASSERT_EQ(neighbours.shown.size(), 1u);
    auto const& badge = neighbours.shown[0].badge;
    EXPECT_EQ(badge.id, c.id);
    EXPECT_EQ(badge.source, "task-center");
    EXPECT_EQ(badge.task_id, "t-1");
    // The time comes from the change itself, not from a clock read at dispatch.
    EXPECT_EQ(badge.created_at, 1700000000123);
  }
}

TEST(TaskNotifications, desktop_off_and_a_missing_handle) {
  struct Case {
    char const* name;
    bool handle;
    std::optional<NotificationConfig> settings;
    StatusTransition change;
    bool shown;
    bool warned;
  };
  // The last two cases fix the order of the checks. A listed event with no handle warns although
  // desktop is off, so the handle is checked before the desktop switch. An unlisted stop with no
  // handle stays quiet, so the event list is checked before the handle.
  std::vector<Case> const cases = {
      {"shown", true, std::nullopt, change_to(TaskStatus::done), true, false},
      {"desktop off, silently", true, listing({"done"}, false), change_to(TaskStatus::done), false,
       false},
      {"desktop off without the list", true,
       NotificationConfig{.desktop = false, .events = std::nullopt}, change_to(TaskStatus::done),
       false, false},
      {"no handle", false, std::nullopt, change_to(TaskStatus::done), false, true},
      {"no handle warns even with desktop off", false, listing({"done"}, false),
       change_to(TaskStatus::done), false, true},
      {"no handle, but nothing to notify", false, std::nullopt, change_to(TaskStatus::stopped),
       false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the dispatch to see its warning, and a new one per case
    // starts the count at zero.
    test_support::LogCapture capture;
    NotificationRecordingNeighbours neighbours;
    neighbours.handle = c.handle;
    dispatch_notification(neighbours, task_named("x", c.settings), c.change);
    EXPECT_EQ(neighbours.shown.size(), c.shown ? 1u : 0u);
    EXPECT_EQ(capture.count(log::LogLevel::warn, skipped_warning), c.warned ? 1u : 0u);
  }
}

// Only show_notification is overridden here, so the inherited show_task_notification has to pass
// the title and body on to it.
TEST(TaskNotifications, the_badge_is_dropped_by_neighbours_that_cannot_show_it) {
  // A neighbour that only knows plain notifications still shows the title and body.
  class PlainNeighbours final : public testing::QuietNeighbours {
   public:
    std::vector<std::pair<std::string, std::string>> shown;
    void show_notification(std::string title, std::string body) override {
      shown.emplace_back(title, body);
    }
    // Needed for anything to be shown: without a handle, dispatch stops at the warning.
    bool has_app_handle() const override { return true; }
    void emit_event(std::string_view, boost::json::value const&) override {}
  };
  PlainNeighbours neighbours;
  dispatch_notification(neighbours, task_named("x"), change_to(TaskStatus::blocked));
  ASSERT_EQ(neighbours.shown.size(), 1u);
  EXPECT_EQ(neighbours.shown[0].first, "任务「x」已阻塞");
  EXPECT_EQ(neighbours.shown[0].second, "all good");
}

}  // namespace
}  // namespace quillop::task_store
