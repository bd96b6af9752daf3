// The three notifiers beside the session completion take the same road: a task's status change
// (no click target, the task as badge target), a goal's end (its session as both).
#include "notification/desktop_notification.hpp"
#include "notification_fixture.hpp"
#include "session_goal/notifier.hpp"
#include "task_store/neighbours.hpp"

namespace quillop::notification {
namespace {

namespace json = boost::json;

// Sets no language, since these tests hand over titles that are already worded.
class StandIns : public testing::NotificationFixture {
 protected:
  StandIns() { testing::write_config(R"({"notificationBadge":true})"); }
};

TEST_F(StandIns, a_task_notification_names_the_task_and_queues_no_click) {
  // The sink callback returns an empty pointer; the toast and badge event are observed through the
  // app attached next.
  task_store::IdleNeighbours neighbours([] { return std::shared_ptr<log::EventSink>(); });
  neighbours.attach_app(app().downgrade());
  neighbours.show_task_notification("任务「a」已完成", "all good",
                                    {.id = "task:t-1:done:5", .source = "task-center", .task_id = "t-1", .created_at = 5});
  ASSERT_EQ(shown().size(), 1U);
  EXPECT_EQ(shown()[0].at("what"), "任务「a」已完成");
  EXPECT_EQ(events_named("notification:badge-increment"),
            (std::vector<json::value>{json::parse(
                R"({"id":"task:t-1:done:5","source":"task-center","createdAt":5,"target":{"type":"task","task_id":"t-1"}})")}));
  // False because no click target is waiting: the task id travels only in the badge target.
  EXPECT_FALSE(on_window_activated_externally(app()));

  // With system notifications off, the badge increment is withheld too, although its own setting
  // is still on. Both counts below stay at 1 from the first call, and the new id and time rule out
  // a mere duplicate.
  testing::write_config(R"({"osNotifications":false,"notificationBadge":true})");
  neighbours.show_task_notification("again", "", {.id = "i", .source = "task-center", .task_id = "t-1", .created_at = 6});
  EXPECT_EQ(shown().size(), 1U);
  EXPECT_EQ(events_named("notification:badge-increment").size(), 1U);
}

// One session id and workspace path feed both the badge target and the click event, so activating
// the window leads to the goal's session.
TEST_F(StandIns, a_goal_notification_opens_its_session) {
  session_goal::FrameworkGoalNotifier notifier;
  session_goal::GoalNotification goal;
  goal.title = "目标已完成";
  goal.body = "ship · done";
  goal.session_id = "s-goal";
  goal.workspace_path = "/work/g";
  // Passed through unchanged as the id of the badge event, just as created_at_ms becomes its
  // createdAt.
  goal.badge_id = "goal:g1:3:s-goal";
  goal.created_at_ms = 9;
  notifier.show(app(), goal);
  ASSERT_EQ(shown().size(), 1U);
  EXPECT_EQ(events_named("notification:badge-increment"),
            (std::vector<json::value>{json::parse(R"({"id":"goal:g1:3:s-goal","source":"goal","createdAt":9,)"
                                                  R"("target":{"type":"session","session_id":"s-goal","workspace_path":"/work/g"}})")}));
  EXPECT_TRUE(on_window_activated_externally(app()));
  EXPECT_EQ(events_named("notification:click"),
            (std::vector<json::value>{json::object{{"sessionId", "s-goal"}, {"workspacePath", "/work/g"}}}));
}

}  // namespace
}  // namespace quillop::notification
