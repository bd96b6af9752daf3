#include "task_store/transitions.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskRunMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

constexpr std::array all_statuses = {
    TaskStatus::todo,    TaskStatus::running, TaskStatus::verifying, TaskStatus::done,
    TaskStatus::blocked, TaskStatus::stopped, TaskStatus::archived,  TaskStatus::deleted};

TaskUpdateStatusInput move_to(TaskStatus status, TransitionActor actor,
                              std::optional<TransitionSource> source = TransitionSource::ui,
                              std::optional<std::string> message = std::nullopt) {
  return {
      .id = "t", .status = status, .actor = actor, .source = source, .message = std::move(message)};
}

std::string invalid_transition_text(std::string_view from, std::string_view to) {
  return R"({"code":"invalid_transition","message":"invalid transition from )" + std::string(from) +
         " to " + std::string(to) + R"("})";
}

TEST(StatusTransitions, the_table_allows_exactly_its_fourteen_moves) {
  std::set<std::pair<TaskStatus, TaskStatus>> const legal = {
      {TaskStatus::todo, TaskStatus::running},      {TaskStatus::running, TaskStatus::verifying},
      {TaskStatus::running, TaskStatus::done},      {TaskStatus::running, TaskStatus::blocked},
      {TaskStatus::running, TaskStatus::stopped},   {TaskStatus::verifying, TaskStatus::running},
      {TaskStatus::verifying, TaskStatus::done},    {TaskStatus::verifying, TaskStatus::blocked},
      {TaskStatus::verifying, TaskStatus::stopped}, {TaskStatus::done, TaskStatus::todo},
      {TaskStatus::done, TaskStatus::archived},     {TaskStatus::blocked, TaskStatus::todo},
      {TaskStatus::stopped, TaskStatus::todo},      {TaskStatus::archived, TaskStatus::todo},
  };
  ASSERT_EQ(legal.size(), 14u);
  for (auto const from : all_statuses) {
    for (auto const to : all_statuses) {
      SCOPED_TRACE(std::string(spelling(from)) + " -> " + std::string(spelling(to)));
      bool const expected = legal.contains({from, to});
      EXPECT_EQ(is_transition_legal(from, to), expected);
      // The refusal a user's move meets for the pair; legal pairs pass the table check.
      Task task;
      task.status = from;
      auto const checked = check_status_move(task, move_to(to, TransitionActor::user));
      if (expected) {
        EXPECT_TRUE(checked) << checked.error();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), invalid_transition_text(spelling(from), spelling(to)));
      }
    }
  }
}

TEST(StatusTransitions, a_move_to_deleted_names_deleted_twice) {
  EXPECT_EQ(
      deleted_target_refusal(),
      R"({"code":"invalid_transition","message":"invalid transition from deleted to deleted"})");
}

TEST(StatusTransitions, refusals_come_in_their_fixed_order) {
  constexpr auto already_deleted =
      R"({"code":"already_deleted","message":"task has been deleted"})";
  constexpr auto agent_not_cli =
      R"j({"code":"agent_source_must_be_cli","message":"agent transitions must come through CLI (source='cli')"})j";
  constexpr auto archive_user_only =
      R"j({"code":"archive_user_only","message":"archive is user-only (PRD §9.1)"})j";
  constexpr auto attached_rerun =
      "attached-session Tasks cannot be rerun; reopen or reclaim the Space work to create a new "
      "attached Task";
  struct Case {
    char const* name;
    TaskStatus current;
    bool deleted;
    TaskDispatchOrigin origin;
    TaskStatus target;
    TransitionActor actor;
    std::optional<TransitionSource> source;
    std::string expected;  // empty: allowed
  };
  auto const direct = TaskDispatchOrigin::direct;
  auto const attached = TaskDispatchOrigin::attached_session;
  std::vector<Case> const cases = {
      {"deleted before the table", TaskStatus::todo, true, direct, TaskStatus::running,
       TransitionActor::user, TransitionSource::ui, already_deleted},
      {"deleted before an illegal pair", TaskStatus::todo, true, direct, TaskStatus::done,
       TransitionActor::agent, std::nullopt, already_deleted},
      {"the table before the agent rule", TaskStatus::done, false, direct, TaskStatus::running,
       TransitionActor::agent, TransitionSource::ui, invalid_transition_text("done", "running")},
      {"an agent through the CLI", TaskStatus::todo, false, direct, TaskStatus::running,
       TransitionActor::agent, TransitionSource::cli, ""},
      {"an agent through the interface", TaskStatus::todo, false, direct, TaskStatus::running,
       TransitionActor::agent, TransitionSource::ui, agent_not_cli},
      {"an agent without source", TaskStatus::todo, false, direct, TaskStatus::running,
       TransitionActor::agent, std::nullopt, agent_not_cli},
      {"the agent rule before the attached rerun", TaskStatus::done, false, attached,
       TaskStatus::todo, TransitionActor::agent, TransitionSource::ui, agent_not_cli},
      {"an attached-session rerun", TaskStatus::done, false, attached, TaskStatus::todo,
       TransitionActor::user, TransitionSource::ui, attached_rerun},
      {"a direct rerun", TaskStatus::done, false, direct, TaskStatus::todo, TransitionActor::system,
       TransitionSource::rerun, ""},
      {"an attached-session task may still be blocked", TaskStatus::running, false, attached,
       TaskStatus::blocked, TransitionActor::system, TransitionSource::scheduler, ""},
      {"an agent archiving through the CLI", TaskStatus::done, false, direct, TaskStatus::archived,
       TransitionActor::agent, TransitionSource::cli, archive_user_only},
      {"an agent archiving without source", TaskStatus::done, false, direct, TaskStatus::archived,
       TransitionActor::agent, std::nullopt, archive_user_only},
      {"the system archiving", TaskStatus::done, false, direct, TaskStatus::archived,
       TransitionActor::system, TransitionSource::ui, archive_user_only},
      {"the user archiving", TaskStatus::done, false, direct, TaskStatus::archived,
       TransitionActor::user, TransitionSource::ui, ""},
      {"the user archiving an attached-session task", TaskStatus::done, false, attached,
       TaskStatus::archived, TransitionActor::user, std::nullopt, ""},
      {"the table before the archive rule", TaskStatus::todo, false, direct, TaskStatus::archived,
       TransitionActor::agent, TransitionSource::cli, invalid_transition_text("todo", "archived")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    task.status = c.current;
    task.deleted = c.deleted;
    task.dispatch_origin = c.origin;
    auto const checked = check_status_move(task, move_to(c.target, c.actor, c.source));
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
}

TEST(StatusTransitions, a_move_locks_the_sessions_the_task_will_protect) {
  struct Case {
    char const* name;
    TaskDispatchOrigin origin;
    std::optional<TaskRunMode> run_mode;
    bool deleted;
    TaskStatus target;
    std::vector<std::string> expected;
  };
  std::vector<std::string> const bound = {"s-a", "s-b"};
  auto const attached = TaskDispatchOrigin::attached_session;
  auto const direct = TaskDispatchOrigin::direct;
  std::vector<Case> cases;
  for (auto const target : {TaskStatus::todo, TaskStatus::running, TaskStatus::verifying,
                            TaskStatus::blocked, TaskStatus::stopped})
    cases.push_back({"attached, holding", attached, std::nullopt, false, target, bound});
  for (auto const target : {TaskStatus::done, TaskStatus::archived})
    cases.push_back({"attached, letting go", attached, std::nullopt, false, target, {}});
  cases.push_back({"attached but deleted", attached, std::nullopt, true, TaskStatus::running, {}});
  cases.push_back({"single-session run", direct, TaskRunMode::single_session, false,
                   TaskStatus::running, bound});
  cases.push_back({"ai-aligned single-session run", TaskDispatchOrigin::ai_aligned,
                   TaskRunMode::single_session, false, TaskStatus::running, bound});
  cases.push_back({"single-session, verifying",
                   direct,
                   TaskRunMode::single_session,
                   false,
                   TaskStatus::verifying,
                   {}});
  cases.push_back(
      {"new-session run", direct, TaskRunMode::new_session, false, TaskStatus::running, {}});
  cases.push_back({"run mode unset", direct, std::nullopt, false, TaskStatus::running, {}});
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " to " + std::string(spelling(c.target)));
    Task task;
    task.status = TaskStatus::done;  // the projection looks at the target, not the current status
    task.dispatch_origin = c.origin;
    task.run_mode = c.run_mode;
    task.deleted = c.deleted;
    task.session_ids = {"s-b"};
    task.preselected_session_id = "s-a";
    EXPECT_EQ(sessions_protected_after_move(task, c.target), c.expected);
  }
}

TEST(StatusTransitions, a_move_changes_status_time_and_history_only) {
  Task task;
  task.id = "t-1";
  task.status = TaskStatus::running;
  task.updated_at = 10;
  task.execution_count = 3;
  task.session_ids = {"s"};
  task.status_history = {StatusTransition{.from = std::nullopt,
                                          .to = TaskStatus::todo,
                                          .at = 1,
                                          .actor = TransitionActor::user,
                                          .message = std::string("created"),
                                          .source = TransitionSource::ui}};
  auto const entry = status_move_entry(
      task.status, move_to(TaskStatus::done, TransitionActor::system, std::nullopt, " as given "),
      1234);
  EXPECT_EQ(entry, (StatusTransition{.from = TaskStatus::running,
                                     .to = TaskStatus::done,
                                     .at = 1234,
                                     .actor = TransitionActor::system,
                                     .message = std::string(" as given "),
                                     .source = std::nullopt}));
  auto expected = task;
  expected.status = TaskStatus::done;
  expected.updated_at = 1234;
  expected.status_history.push_back(entry);
  EXPECT_EQ(apply_status_move(task, entry), expected);
}

TEST(StatusTransitions, the_log_line_shows_the_source_as_an_optional) {
  StatusTransition entry{.from = TaskStatus::done,
                         .to = TaskStatus::todo,
                         .at = 1,
                         .actor = TransitionActor::user,
                         .message = std::nullopt,
                         .source = TransitionSource::end_condition};
  EXPECT_EQ(status_move_log_line("t-1", entry),
            "[task] status t-1: done \u2192 todo (actor=user, source=Some(\"endCondition\"))");
  entry.source = std::nullopt;
  entry.actor = TransitionActor::agent;
  EXPECT_EQ(status_move_log_line("t-1", entry),
            "[task] status t-1: done \u2192 todo (actor=agent, source=None)");
}

TEST(StatusTransitions, entering_a_status_sets_off_its_stop_and_clean_up) {
  for (auto const status : all_statuses) {
    SCOPED_TRACE(spelling(status));
    bool const stops = status == TaskStatus::done || status == TaskStatus::blocked ||
                       status == TaskStatus::stopped || status == TaskStatus::archived;
    EXPECT_EQ(status_stops_scheduler(status), stops);
    EXPECT_EQ(status_clears_pending_activation(status),
              status == TaskStatus::stopped || status == TaskStatus::archived);
  }
  EXPECT_EQ(pending_activation_cleanup_failure("disk full"),
            "Task was stopped, but pending Activation cleanup needs retry: disk full");
}

}  // namespace
}  // namespace quillop::task_store
