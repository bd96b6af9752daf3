/*
 * Checks the rules for changing a task's status in two layers. The StatusTransitions tests call
 * the rule functions directly on Task values, from the table of legal moves to the effects of
 * entering a status. The TaskStatusChange tests send requests through update_status on a
 * StoreHarness, then look at the answer, the stored task, the tasks file, the locks and what the
 * neighbours recorded. There the tasks file has to be written before the store is opened, and the
 * store opened before a move. The stop and the clean-up follow the commit, so their failure is
 * reported without undoing the move.
 */
#include "task_store/transitions.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskRunMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

// The loops take this array for the whole enumeration, so a status left out here would go untested
// without any failure. A new status has to be added by hand.
constexpr std::array all_statuses = {
    TaskStatus::todo,    TaskStatus::running, TaskStatus::verifying, TaskStatus::done,
    TaskStatus::blocked, TaskStatus::stopped, TaskStatus::archived,  TaskStatus::deleted};

// Builds a request for checks that are handed the Task itself; the fixed id plays no part there,
// since the table test sets no id on its tasks. The default source is ui, so an agent's move has
// to pass cli explicitly or it meets the source rule.
TaskUpdateStatusInput move_to(TaskStatus status, TransitionActor actor,
                              std::optional<TransitionSource> source = TransitionSource::ui,
                              std::optional<std::string> message = std::nullopt) {
  return {
      .id = "t", .status = status, .actor = actor, .source = source, .message = std::move(message)};
}

// Puts the names into the JSON text without escaping, which is enough for plain status spellings.
// For "done" and "running" the message reads "invalid transition from done to running".
std::string invalid_transition_text(std::string_view from, std::string_view to) {
  return R"({"code":"invalid_transition","message":"invalid transition from )" + std::string(from) +
         " to " + std::string(to) + R"("})";
}

// Goes through all 64 ordered pairs of the eight statuses: 14 are legal and the other 50 are
// refused, among them every move from a status to itself and every move into or out of deleted.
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
  // A set drops a repeated pair silently, so the size check catches a duplicated or missing row
  // before the table is used.
  ASSERT_EQ(legal.size(), 14u);
  for (auto const from : all_statuses) {
    for (auto const to : all_statuses) {
      SCOPED_TRACE(std::string(spelling(from)) + " -> " + std::string(spelling(to)));
      bool const expected = legal.contains({from, to});
      EXPECT_EQ(is_transition_legal(from, to), expected);
      // The refusal a user's move meets for the pair; legal pairs pass the table check.
      Task task;
      task.status = from;
      // A user's move leaves the table as the only rule in play: an agent or the system would
      // still be refused on done to archived. For the same reason the task is neither deleted nor
      // from an attached session.
      auto const checked = check_status_move(task, move_to(to, TransitionActor::user));
      if (expected) {
        // The text after << is evaluated only when the expectation fails, so error() is not read
        // from a result that holds success.
        EXPECT_TRUE(checked) << checked.error();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), invalid_transition_text(spelling(from), spelling(to)));
      }
    }
  }
}

// The text has deleted in both places and takes no argument for the task's own status, so the
// refusal can be given before any task is looked up.
TEST(StatusTransitions, a_move_to_deleted_names_deleted_twice) {
  EXPECT_EQ(
      deleted_target_refusal(),
      R"({"code":"invalid_transition","message":"invalid transition from deleted to deleted"})");
}

// Several rows break more than one rule, and the text they expect shows which check comes first.
// Together they give the order: deleted task, table of moves, user-only archive, agent source,
// attached-session rerun. An agent archiving without a source breaks both the archive and the
// source rule, and the archive text wins.
TEST(StatusTransitions, refusals_come_in_their_fixed_order) {
  constexpr auto already_deleted =
      R"({"code":"already_deleted","message":"task has been deleted"})";
  // The delimiter j is needed because the message contains a closing parenthesis followed by a
  // quote, which would end a raw string without a delimiter too early.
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

// Origin, run mode and target decide which sessions are locked. An attached-session task keeps
// them for the five targets other than done and archived, unless it is deleted. A single_session
// task keeps them for running but already not for verifying, and with new_session or no run mode a
// direct task locks none.
TEST(StatusTransitions, a_move_locks_the_sessions_the_task_will_protect) {
  struct Case {
    char const* name;
    TaskDispatchOrigin origin;
    std::optional<TaskRunMode> run_mode;
    bool deleted;
    TaskStatus target;
    std::vector<std::string> expected;
  };
  // The preselected id stands ahead of the one from session_ids, and vectors compare in order, so
  // a result with the right ids the other way round fails.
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

// Fields such as execution_count and session_ids get recognisable values, so a move that reset or
// counted up one of them would show in the whole-task comparison at the end.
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
  // The message keeps its outer blanks and the missing source stays missing; neither is tidied or
  // given a default. The time is passed in, so the entry and the task's updated_at both end up as
  // 1234.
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

// Stopping the scheduler and clearing the activation cover different sets: done and blocked only
// stop, while stopped and archived do both. The remaining four statuses, deleted included, do
// neither.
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

// The status change as the store runs it.

using testing::make_task;
using testing::StoreHarness;

// The reason follows this text, so a test joins the prefix with read_only_reason() to get the
// whole error.
constexpr std::string_view read_only_prefix =
    "Task store is read-only because startup validation failed: ";

// Unlike move_to, takes the task id, because the store has to find the task itself. Given only an
// id and a status it is a user's move from ui, which meets neither the agent rule nor the archive
// rule.
TaskUpdateStatusInput request(std::string id, TaskStatus status,
                              TransitionActor actor = TransitionActor::user,
                              std::optional<TransitionSource> source = TransitionSource::ui,
                              std::optional<std::string> message = std::nullopt) {
  return {.id = std::move(id),
          .status = status,
          .actor = actor,
          .source = source,
          .message = std::move(message)};
}

// Gives a task the command detector on which the clean-up depends: in the tests below a stopped or
// archived task loses its pending activation only when it has this trigger.
task_center::TaskTrigger command_trigger() {
  task_center::TaskTrigger trigger;
  trigger.detector = task_center::CommandDetector{
      task_center::TaskTriggerCommand{"probe", {}, std::nullopt}, 5000};
  return trigger;
}

std::expected<Task, std::string> move(StoreHarness& harness, TaskUpdateStatusInput input) {
  return harness.run(harness.store().update_status(std::move(input)));
}

// The unreadable file makes the store read-only on opening. A move to deleted is still answered
// with the deleted-target text, even for a missing or empty id, so that check has to come before
// both the lookup and the read-only check.
TEST(TaskStatusChange, a_move_to_deleted_is_refused_before_the_task_or_the_store) {
  StoreHarness harness;
  harness.write_tasks_file("not a task\n");
  harness.open();
  ASSERT_TRUE(harness.store().read_only_reason());
  for (auto const* id : {"t", "missing", ""}) {
    SCOPED_TRACE(id);
    auto const moved = move(harness, request(id, TaskStatus::deleted));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), deleted_target_refusal());
  }
  // A legal move meets the read-only refusal, and the control lock it took is free again.
  auto const moved = move(harness, request("t", TaskStatus::running));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::string(read_only_prefix) + *harness.store().read_only_reason());
  auto const control = harness.run(harness.task_control().acquire({"t"}));
  EXPECT_EQ(control.size(), 1u);
  // The file must keep its bytes, since a refused move may not overwrite data that the store could
  // not read.
  EXPECT_EQ(harness.read_tasks_file(), "not a task\n");
}

TEST(TaskStatusChange, refusals_change_nothing_and_free_every_lock) {
  auto deleted = make_task("gone");
  deleted.deleted = true;
  deleted.deleted_at = 5;
  auto attached = make_task("attached");
  attached.status = TaskStatus::done;
  attached.dispatch_origin = TaskDispatchOrigin::attached_session;
  attached.session_ids = {"s-1"};
  auto done = make_task("done");
  done.status = TaskStatus::done;

  struct Case {
    char const* name;
    TaskUpdateStatusInput input;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"no such task", request("missing", TaskStatus::running),
       R"({"code":"not_found","message":"task not found: missing"})"},
      {"soft-deleted", request("gone", TaskStatus::running),
       R"({"code":"already_deleted","message":"task has been deleted"})"},
      {"outside the table", request("done", TaskStatus::running),
       invalid_transition_text("done", "running")},
      {"an agent through the interface", request("done", TaskStatus::todo, TransitionActor::agent),
       R"j({"code":"agent_source_must_be_cli","message":"agent transitions must come through CLI (source='cli')"})j"},
      {"an attached-session rerun", request("attached", TaskStatus::todo),
       "attached-session Tasks cannot be rerun; reopen or reclaim the Space work to create a new "
       "attached Task"},
      {"the system archiving", request("done", TaskStatus::archived, TransitionActor::system),
       R"j({"code":"archive_user_only","message":"archive is user-only (PRD §9.1)"})j"},
  };
  StoreHarness harness;
  harness.write_tasks({deleted, attached, done});
  harness.open();
  // Read after opening, so anything the opening itself writes does not count. Comparing bytes also
  // shows a refused move that rewrote the same tasks in another form.
  auto const file = harness.read_tasks_file();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const moved = move(harness, c.input);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.expected);
    EXPECT_EQ(harness.read_tasks_file(), file);
  }
  EXPECT_TRUE(harness.neighbours().events().empty());
  EXPECT_TRUE(harness.neighbours().stopped().empty());
  // Nothing is left locked: the sessions the refused moves protect, and the store itself.
  EXPECT_EQ(harness.run(harness.session_lifecycle().acquire({"s-1"})).size(), 1u);
  auto const archived = move(harness, request("attached", TaskStatus::archived));
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->status, TaskStatus::archived);
}

TEST(TaskStatusChange, a_committed_move_records_one_entry_and_announces_it) {
  StoreHarness harness;
  auto task = make_task("t");
  task.status_history = {StatusTransition{.from = std::nullopt,
                                          .to = TaskStatus::todo,
                                          .at = 1000,
                                          .actor = TransitionActor::user,
                                          .message = std::string("created"),
                                          .source = TransitionSource::ui}};
  task.session_ids = {"s-1"};
  task.execution_count = 4;
  harness.write_tasks({task});
  harness.open();
  // The history entry, updated_at and the event must all carry the time after this step. The
  // assertions read harness.now() again for each of them, so the clock must not be advanced once
  // the move is made.
  harness.clock().advance(std::chrono::milliseconds(250));
  test_support::LogCapture log;

  auto const moved = move(harness, request("t", TaskStatus::running, TransitionActor::agent,
                                           TransitionSource::cli, std::string(" dispatched ")));
  ASSERT_TRUE(moved) << moved.error();
  StatusTransition const entry{.from = TaskStatus::todo,
                               .to = TaskStatus::running,
                               .at = harness.now(),
                               .actor = TransitionActor::agent,
                               .message = std::string(" dispatched "),
                               .source = TransitionSource::cli};
  auto expected = task;
  expected.status = TaskStatus::running;
  expected.updated_at = harness.now();
  expected.status_history.push_back(entry);
  // One expected task is compared with the answer, with what the store returns afterwards and with
  // what the file holds, so a change that reached only some of them fails.
  EXPECT_EQ(*moved, expected);
  EXPECT_EQ(harness.get("t"), expected);
  EXPECT_EQ(harness.read_tasks(), std::vector<Task>{expected});

  auto const events = harness.neighbours().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "task:status-changed");
  // The payload is compared as text, so the order of the keys counts too; here it is alphabetical.
  // The message keeps its outer blanks, and the time is the one in the history entry.
  EXPECT_EQ(
      json::serialize(events[0].payload),
      R"({"actor":"agent","at":)" + std::to_string(harness.now()) +
          R"(,"from":"todo","message":" dispatched ","source":"cli","taskId":"t","to":"running"})");
  EXPECT_EQ(log.count(log::LogLevel::info,
                      "[task] status t: todo \u2192 running (actor=agent, source=Some(\"cli\"))"),
            1u);
  // Running is armed by the caller, never here.
  EXPECT_TRUE(harness.neighbours().started().empty());
  EXPECT_TRUE(harness.neighbours().stopped().empty());
}

TEST(TaskStatusChange, entering_a_status_stops_and_clears_what_it_must) {
  struct Case {
    char const* name;
    bool command_detector;
    // The path has to consist of legal moves: archived, for example, can be reached only by way of
    // done. The last status must not occur earlier in the path, because the loop recognises the
    // last move by comparing statuses.
    std::vector<TaskStatus> path;  // from "todo"; only the last move is looked at
    // The two flags are separate because stopping does not depend on the detector: a stopped task
    // without one still stops the scheduler but keeps its activation.
    bool stops;
    bool clears;
  };
  std::vector<Case> const cases = {
      {"to running", true, {TaskStatus::running}, false, false},
      {"to verifying", true, {TaskStatus::running, TaskStatus::verifying}, false, false},
      {"to done", true, {TaskStatus::running, TaskStatus::done}, true, false},
      {"to blocked", true, {TaskStatus::running, TaskStatus::blocked}, true, false},
      {"to stopped", true, {TaskStatus::running, TaskStatus::stopped}, true, true},
      {"to stopped, no detector", false, {TaskStatus::running, TaskStatus::stopped}, true, false},
      {"to archived",
       true,
       {TaskStatus::running, TaskStatus::done, TaskStatus::archived},
       true,
       true},
      {"to archived, no detector",
       false,
       {TaskStatus::running, TaskStatus::done, TaskStatus::archived},
       true,
       false},
      {"back to todo",
       true,
       {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo},
       false,
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    auto task = make_task("t");
    if (c.command_detector) task.trigger = command_trigger();
    harness.write_tasks({task});
    harness.open();
    for (auto const status : c.path) {
      // Forgets what earlier moves recorded, so the checks after the loop see the last one alone.
      // Without this the path to archived would show two stops, one for done and one for archived,
      // and three events.
      harness.neighbours().clear();
      // The activation is stored for the last move alone.
      if (status == c.path.back()) harness.put_pending_activation("t");
      auto const moved =
          move(harness, request("t", status, TransitionActor::user, TransitionSource::ui));
      ASSERT_TRUE(moved) << moved.error();
    }
    EXPECT_EQ(harness.neighbours().stopped(),
              c.stops ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    if (c.stops) {
      // The stop has to be made while control of the task is still held, not after it has been
      // released.
      EXPECT_TRUE(harness.neighbours().last_control_held());
    }
    EXPECT_EQ(harness.has_pending_activation("t"), !c.clears);
    EXPECT_EQ(harness.neighbours().events_named("task:status-changed").size(), 1u);
  }
}

// The stop and the clean-up run after the new status is committed. Their errors come back as the
// answer, yet the task stays stopped, in the file as well, and the event is sent once. A caller
// that gets such an error must not take the move as undone.
TEST(TaskStatusChange, failures_after_the_commit_are_answered_but_the_move_stays) {
  struct Case {
    char const* name;
    std::optional<std::string> stop_error;
    bool damaged_trigger_state;  // the clean-up cannot read it
    std::string expected_prefix;
  };
  std::vector<Case> const cases = {
      {"the stop fails", "turn still running", false, "turn still running"},
      {"the clean-up fails", std::nullopt, true,
       "Task was stopped, but pending Activation cleanup needs retry: parse "},
      {"both fail: the stop is answered", "turn still running", true, "turn still running"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    auto task = make_task("t");
    task.trigger = command_trigger();
    harness.write_tasks({task});
    harness.open();
    ASSERT_TRUE(move(harness, request("t", TaskStatus::running)));
    harness.neighbours().clear();
    if (c.stop_error) harness.neighbours().set_stop_result(std::unexpected(*c.stop_error));
    if (c.damaged_trigger_state)
      testing::put_file(harness.trigger_state_path("t"), "not json");
    else
      harness.put_pending_activation("t");

    auto const moved = move(harness, request("t", TaskStatus::stopped));
    ASSERT_FALSE(moved);
    // Only the start is compared, because the clean-up error goes on after "parse " with text that
    // the table does not spell out.
    EXPECT_TRUE(moved.error().starts_with(c.expected_prefix)) << moved.error();
    EXPECT_EQ(harness.get("t")->status, TaskStatus::stopped);
    EXPECT_EQ(harness.read_tasks().at(0).status, TaskStatus::stopped);
    EXPECT_EQ(harness.neighbours().events_named("task:status-changed").size(), 1u);
    // A failed stop leaves the activation pending; a damaged file is left as it was.
    if (c.damaged_trigger_state)
      EXPECT_EQ(test_support::read_file(harness.trigger_state_path("t")), "not json");
    else
      EXPECT_EQ(harness.has_pending_activation("t"), true);
  }
}

TEST(TaskStatusChange, a_failed_write_leaves_the_task_and_sends_nothing) {
  StoreHarness harness;
  harness.write_tasks({make_task("t")});
  harness.open();
  ASSERT_TRUE(move(harness, request("t", TaskStatus::running)));
  // Both copies are taken after the first move, so they show the task as running, and a
  // half-applied move to done would differ from one of them.
  auto const before = harness.get("t");
  auto const file = harness.read_tasks_file();
  harness.neighbours().clear();
  // A folder where the rewrite must create its temporary file makes the write fail.
  std::filesystem::create_directories(harness.temporary_path() / "blocker");
  test_support::LogCapture log;

  // A committed move to done would send an event and stop the scheduler, so the empty lists below
  // show that these effects wait for the write to succeed.
  auto const moved = move(harness, request("t", TaskStatus::done, TransitionActor::system,
                                           TransitionSource::scheduler));
  ASSERT_FALSE(moved);
  EXPECT_FALSE(moved.error().empty());
  EXPECT_EQ(harness.get("t"), before);
  EXPECT_EQ(harness.read_tasks_file(), file);
  EXPECT_TRUE(harness.neighbours().events().empty());
  EXPECT_TRUE(harness.neighbours().stopped().empty());
  EXPECT_TRUE(harness.neighbours().notifications().empty());
  EXPECT_EQ(log.count("[task] status t:"), 0u);
  EXPECT_EQ(log.count("[task] notification skipped"), 0u);
}

TEST(TaskStatusChange, a_notifying_move_reaches_the_notification_step) {
  // Before setup has stored the application handle nothing can be shown: the step says so
  // once instead of showing anything.
  for (bool const handle : {true, false}) {
    SCOPED_TRACE(handle ? "with the application handle" : "before the application handle");
    StoreHarness harness;
    harness.neighbours().set_app_handle_present(handle);
    harness.write_tasks({make_task("t")});
    harness.open();
    ASSERT_TRUE(move(harness, request("t", TaskStatus::running)));
    // Starts after the move to running, so the warning counted below belongs to the move to
    // blocked.
    test_support::LogCapture log;
    ASSERT_TRUE(move(harness, request("t", TaskStatus::blocked, TransitionActor::system,
                                      TransitionSource::scheduler, std::string("no workspace"))));
    auto const warned =
        log.count(log::LogLevel::warn, "[task] notification skipped \u2014 no app handle");
    auto const shown = harness.neighbours().notifications();
    if (handle) {
      EXPECT_EQ(warned, 0u);
      // The list has not been cleared since the store was opened, so a single entry also shows
      // that the earlier move to running sent no notification.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, "任务「Task t」已阻塞");
      EXPECT_EQ(shown[0].body, "no workspace");
    } else {
      EXPECT_EQ(warned, 1u);
      EXPECT_TRUE(shown.empty());
    }
    // Counts both moves of the test, to running and to blocked, and expects the same number with
    // and without the handle.
    EXPECT_EQ(harness.neighbours().events_named("task:status-changed").size(), 2u)
        << "the event does not wait for the notification";
  }
}

}  // namespace
}  // namespace quillop::task_store
