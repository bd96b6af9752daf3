/*
 * Runs both run-recording operations of the store, the plain one and the activation one, against a
 * store opened on real files, and compares the returned result, the task in memory, the tasks
 * file, the events and the notifications. Most tests write the tasks file, open the harness, take
 * a snapshot and go through `record`, which picks the operation by the presence of an event id.
 * The order matters: tasks are written before opening, and snapshots are taken after it, so that
 * what opening itself does is not counted as an effect of the run. Statuses that opening would
 * change are put in afterwards through an ordinary commit. The last tests use the admission
 * callback as a probe for which locks the commit holds at that moment.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "task_center/task_op_error.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskExecutionMode;
using task_center::TaskRunMode;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;
using testing::StoreHarness;
using RunRecording = TaskStore::RunRecording;
using RunTransition = TaskStore::RunTransition;

using Admission = boost::asio::awaitable<std::shared_ptr<void>>;

// Admission is told by the pointer alone: a non-null token admits, a null one refuses. The 1
// inside is not looked at.
TaskStore::RunAdmission admit_always() {
  return []() -> Admission { co_return std::make_shared<int>(1); };
}

// Counts its calls; admits as told.
struct CountingAdmission {
  // Goes up when the coroutine body runs. An asio awaitable starts suspended, so this counts
  // admissions that were really awaited, not callbacks that were merely made or called.
  int calls = 0;
  bool admit = true;
  TaskStore::RunAdmission callback() {
    // The closure holds a bare `this`, so the object must stay in place until the run has ended.
    // The tests keep it as a local and read `calls` only after the run has returned.
    return [this]() -> Admission {
      ++calls;
      if (!admit) co_return nullptr;
      co_return std::make_shared<int>(1);
    };
  }
};

// A running recurring task (start-up leaves it running) with some history.
Task running_task(std::string id) {
  Task task = testing::make_task(std::move(id));
  task.status = TaskStatus::running;
  task.execution_mode = TaskExecutionMode::recurring;
  task.interval_minutes = 5;
  // With 4 stored, a recorded run shows as 5 in the tests below. The two stamps start out equal,
  // so a run that moves just one of them can be told from a run that moves both.
  task.execution_count = 4;
  task.last_executed_at = 10;
  task.last_scheduled_at = 10;
  return task;
}

// Puts `task` into the open store as it stands (past what start-up would settle).
void put_live(StoreHarness& harness, Task const& task) {
  // The change edits a copy of the task map, and the commit puts that copy in force, file
  // included. The lambda owns its own copy of `task`, so the caller may go on changing the
  // original.
  TaskStore::Change<bool> change = [task](TaskMap& copy) -> std::expected<bool, std::string> {
    put_task(copy, task);
    return true;
  };
  // A fatal assertion leaves only the function it stands in, so after a failure here the calling
  // test still runs on, though it is marked as failed.
  ASSERT_TRUE(harness.run(harness.store().commit<bool>(change)).has_value());
}

// Either operation, by whether an activation id is given.
struct Call {
  // Empty selects the plain operation; any value, whatever its text, selects the activation
  // operation.
  std::optional<std::string> event_id;
  // Reaches the store only together with an event id, because the plain operation has no parameter
  // for it.
  std::optional<RunTransition> transition = std::nullopt;
};

// Lets one test body cover both operations. A transition in `call` is dropped without notice when
// the event id is empty, so a case that wants a status change must give an id as well.
std::expected<TaskStore::RecordedRun, std::string> record(StoreHarness& harness,
                                                          std::string const& id,
                                                          TaskStatus expected, bool manual,
                                                          Call const& call,
                                                          TaskStore::RunAdmission admit) {
  if (call.event_id) {
    return harness.run(harness.store().record_activation_execution_if_status(
        id, expected, manual, *call.event_id, call.transition, std::move(admit)));
  }
  return harness.run(
      harness.store().record_execution_if_status(id, expected, manual, std::move(admit)));
}

// Each kind of run raises the count from 4 to 5 and moves `last_executed_at` and `updated_at` to
// the time of the commit. Only a scheduled run moves `last_scheduled_at` too; a manual one leaves
// it at 10, so that running a task by hand does not pass for a scheduled run.
TEST(RunCommit, a_recorded_run_counts_and_stamps_by_its_kind) {
  struct Case {
    char const* name;
    bool manual;
    std::optional<std::string> event_id;
  };
  std::vector<Case> const cases = {
      {"scheduled", false, std::nullopt},
      {"manual", true, std::nullopt},
      {"scheduled activation", false, "ev-1"},
      {"manual activation", true, "ev-1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task const stored = running_task("rc-kind");
    harness.write_tasks({stored});
    harness.open();
    harness.clock().advance(std::chrono::seconds(5));
    // Read before the run and compared exactly afterwards, which holds because the harness clock
    // moves only when a test advances it. The step of five seconds keeps the run's stamps apart
    // from those set at opening.
    auto const now = harness.now();

    auto result = record(harness, stored.id, TaskStatus::running, c.manual,
                         {.event_id = c.event_id}, admit_always());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->recording, RunRecording::recorded);

    Task expected = stored;
    expected.execution_count = 5;
    expected.last_executed_at = now;
    expected.updated_at = now;
    if (!c.manual) expected.last_scheduled_at = now;
    // An activation leaves its id on the task, and a later call is recognised as a repeat by that
    // id. After a plain run the field is expected to be empty.
    expected.last_activation_event_id = c.event_id;
    ASSERT_TRUE(result->task.has_value());
    EXPECT_EQ(*result->task, expected);
    EXPECT_EQ(harness.get(stored.id), expected);
    // The same task must come back from the call, from memory and from the file; a commit that
    // updated only one or two of them would fail one of these three checks.
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{expected});
  }
}

// The count is an unsigned 32-bit number, so a simple increment at 4294967295 would wrap to 0 and
// make a much-used task look as if it had never run. The run is still recorded, with the count
// left at the maximum.
TEST(RunCommit, the_count_saturates_at_its_maximum) {
  for (bool const activation : {false, true}) {
    SCOPED_TRACE(activation ? "activation" : "plain");
    StoreHarness harness;
    Task stored = running_task("rc-saturate");
    stored.execution_count = std::numeric_limits<std::uint32_t>::max();
    harness.write_tasks({stored});
    harness.open();
    Call const call{.event_id = activation ? std::optional<std::string>("ev-max") : std::nullopt};
    auto result = record(harness, stored.id, TaskStatus::running, false, call, admit_always());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->task->execution_count, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(harness.read_tasks().at(0).execution_count,
              std::numeric_limits<std::uint32_t>::max());
  }
}

// A run that is turned down is a normal outcome, not an error: the call succeeds with
// `not_recorded` and carries no task. The admission is asked once in each case, even where the
// deletion or the status is the reason, so it comes before those two checks.
TEST(RunCommit, a_run_the_task_no_longer_expects_is_not_recorded_and_changes_nothing) {
  struct Case {
    char const* name;
    std::function<void(Task&)> setup;
    TaskStatus expected_status;
    bool admit;
    int admission_calls;
  };
  std::vector<Case> const cases = {
      {"deleted",
       [](Task& t) {
         // The stored status and the expected status are both `deleted` here, so comparing them
         // would let the run through. The deletion itself has to stop it.
         t.deleted = true;
         t.status = TaskStatus::deleted;
         t.deleted_at = 50;
       },
       TaskStatus::deleted, true, 1},
      {"status changed", [](Task& t) { t.status = TaskStatus::stopped; }, TaskStatus::running, true,
       1},
      {"admission refused", [](Task&) {}, TaskStatus::running, false, 1},
  };
  for (auto const& c : cases) {
    for (bool const activation : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (activation ? ", activation" : ", plain"));
      StoreHarness harness;
      Task stored = running_task("rc-not-recorded");
      c.setup(stored);
      harness.write_tasks({stored});
      harness.open();
      std::string const before = harness.read_tasks_file();
      CountingAdmission admission{.admit = c.admit};
      // The activation brings a transition along, so that a status change applied in spite of the
      // refusal would show in the file, in memory or among the events.
      Call const call{.event_id = activation ? std::optional<std::string>("ev-2") : std::nullopt,
                      .transition = activation ? std::optional(RunTransition{}) : std::nullopt};
      auto result =
          record(harness, stored.id, c.expected_status, false, call, admission.callback());
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->recording, RunRecording::not_recorded);
      EXPECT_FALSE(result->task.has_value());
      EXPECT_EQ(admission.calls, c.admission_calls);
      EXPECT_EQ(harness.read_tasks_file(), before);
      // The whole task is compared, so the count must still be 4 and `updated_at` must not have
      // moved. The deleted task is still found by its id.
      EXPECT_EQ(harness.get(stored.id), stored);
      EXPECT_TRUE(harness.neighbours().events().empty());
      EXPECT_TRUE(harness.neighbours().notifications().empty());
    }
  }
}

// With status `done` the call could go wrong in two other ways: the expected status `running` does
// not match, and a move from done to done is refused as a transition. Getting `already_recorded`
// shows that the event id is compared before both, so a caller may send the same activation again
// and get the same answer.
TEST(RunCommit, a_repeated_activation_is_already_recorded_whatever_the_status) {
  for (auto const status : {TaskStatus::running, TaskStatus::done}) {
    SCOPED_TRACE(std::string(task_center::spelling(status)));
    StoreHarness harness;
    Task stored = running_task("rc-repeat");
    stored.last_activation_event_id = "ev-3";
    harness.write_tasks({stored});
    harness.open();
    // Changed only after opening and then committed, so that start-up handling cannot replace the
    // status under test.
    stored.status = status;
    put_live(harness, stored);
    std::string const before = harness.read_tasks_file();
    // Drops what opening and the preparing commit may have sent; without this the checks for empty
    // lists below would not be about the repeat alone.
    harness.neighbours().clear();

    // The expected status is what the run read; a repeat is found before it is compared.
    auto result = harness.run(harness.store().record_activation_execution_if_status(
        stored.id, TaskStatus::running, false, "ev-3",
        RunTransition{
            .to = TaskStatus::done, .source = TransitionSource::end_condition, .message = "m"},
        admit_always()));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->recording, RunRecording::already_recorded);
    ASSERT_TRUE(result->task.has_value());
    // The stored task is handed back as it is: the count stays at 4 and the transition in the call
    // is not applied.
    EXPECT_EQ(*result->task, stored);
    EXPECT_EQ(harness.read_tasks_file(), before);
    EXPECT_TRUE(harness.neighbours().events().empty());
    EXPECT_TRUE(harness.neighbours().notifications().empty());
  }
}

TEST(RunCommit, a_terminal_transition_is_validated_against_the_stored_status) {
  struct Case {
    char const* name;
    TaskStatus stored;
    TaskStatus to;
    std::string error;  // empty: applied
  };
  std::vector<Case> const cases = {
      {"running to done", TaskStatus::running, TaskStatus::done, ""},
      {"running to blocked", TaskStatus::running, TaskStatus::blocked, ""},
      {"verifying to done", TaskStatus::verifying, TaskStatus::done, ""},
      {"running to stopped is no terminal target", TaskStatus::running, TaskStatus::stopped,
       "invalid activation terminal transition: running -> stopped"},
      {"done to done is no move", TaskStatus::done, TaskStatus::done,
       "invalid activation terminal transition: done -> done"},
      {"todo to blocked is illegal", TaskStatus::todo, TaskStatus::blocked,
       "invalid activation terminal transition: todo -> blocked"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = running_task("rc-transition");
    harness.write_tasks({stored});
    harness.open();
    stored.status = c.stored;
    put_live(harness, stored);
    std::string const before = harness.read_tasks_file();
    harness.neighbours().clear();
    harness.clock().advance(std::chrono::seconds(1));
    auto const now = harness.now();
    // The source differs between the two targets, so a commit that filled in a fixed source rather
    // than the caller's would fail in one of them.
    auto const source =
        c.to == TaskStatus::done ? TransitionSource::end_condition : TransitionSource::scheduler;

    auto result = harness.run(harness.store().record_activation_execution_if_status(
        stored.id, c.stored, true, "ev-4",
        RunTransition{.to = c.to, .source = source, .message = "why"}, admit_always()));
    // A refused transition takes the whole run with it. The file equals the snapshot, so the run
    // is not counted either; count and status change are one commit or none.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(harness.read_tasks_file(), before);
      EXPECT_EQ(harness.get(stored.id), stored);
      EXPECT_TRUE(harness.neighbours().events().empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->recording, RunRecording::recorded);
    Task const& task = *result->task;
    EXPECT_EQ(task.status, c.to);
    EXPECT_EQ(task.execution_count, 5u);
    // Stops the test unless exactly one entry was added, which also makes sure that the history is
    // not empty when `back()` is called next.
    ASSERT_EQ(task.status_history.size(), stored.status_history.size() + 1);
    // The actor is `system` although the run was marked manual: the flag decides about the
    // schedule stamp, not about who is named for the status change. `from` is the status that was
    // stored when the run was recorded.
    EXPECT_EQ(task.status_history.back(), (StatusTransition{.from = c.stored,
                                                            .to = c.to,
                                                            .at = now,
                                                            .actor = TransitionActor::system,
                                                            .message = "why",
                                                            .source = source}));
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{task});
  }
}

// Unlike a run that is turned down, these cases are errors with a text. Only its beginning is
// compared, since the read-only message goes on with the cause found at start-up.
TEST(RunCommit, refusals_of_the_store_reach_the_caller_and_change_nothing) {
  struct Case {
    char const* name;
    bool damaged_file;
    std::string id;
    std::string error;  // the beginning of the text
  };
  std::vector<Case> const cases = {
      {"read-only store", true, "rc-refused",
       "Task store is read-only because startup validation failed: "},
      {"unknown task", false, "missing", task_center::TaskOpError::not_found("missing").to_text()},
  };
  for (auto const& c : cases) {
    for (bool const activation : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (activation ? ", activation" : ", plain"));
      StoreHarness harness;
      if (c.damaged_file) {
        // Text that does not parse makes the store open read-only instead of failing to open, so
        // the refusal comes from the operation.
        harness.write_tasks_file("not json\n");
      } else {
        harness.write_tasks({running_task("rc-refused")});
      }
      harness.open();
      // Taken after opening, so the comparison below covers the damaged file too: a refused run
      // must not replace it with a valid but empty list.
      std::string const before = harness.read_tasks_file();
      CountingAdmission admission;
      Call const call{.event_id = activation ? std::optional<std::string>("ev-5") : std::nullopt};
      auto result = record(harness, c.id, TaskStatus::running, false, call, admission.callback());
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_EQ(harness.read_tasks_file(), before);
      EXPECT_TRUE(harness.neighbours().events().empty());
      // A read-only store asks nothing. An activation run fails in its session lock step,
      // before the admission; a plain run's claim is checked before the task is looked up.
      EXPECT_EQ(admission.calls, c.damaged_file || activation ? 0 : 1);
    }
  }
}

// The new state goes to the file first, and memory and events follow only when that has worked.
// Otherwise a run could be counted in memory, or announced, and be lost at the next start.
TEST(RunCommit, a_failed_write_keeps_memory_as_it_was_and_announces_nothing) {
  for (bool const activation : {false, true}) {
    SCOPED_TRACE(activation ? "activation" : "plain");
    StoreHarness harness;
    Task const stored = running_task("rc-write-fails");
    harness.write_tasks({stored});
    harness.open();
    // The snapshot and the blocking folder both come after opening, so that opening can still
    // write. The folder is given a child because a folder with content is not removed by a plain
    // delete.
    std::string const before = harness.read_tasks_file();
    // A folder where the rewrite's temporary file must go makes the rewrite fail.
    std::filesystem::create_directories(harness.temporary_path() / "blocker");
    // The activation would finish the task, which on success sends a status event and a
    // notification as well, so the empty lists below cover those two.
    Call const call{.event_id = activation ? std::optional<std::string>("ev-6") : std::nullopt,
                    .transition = activation ? std::optional(RunTransition{
                                                   .to = TaskStatus::done,
                                                   .source = TransitionSource::end_condition,
                                                   .message = "done"})
                                             : std::nullopt};
    auto result = record(harness, stored.id, TaskStatus::running, false, call, admit_always());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to open tasks tmp: ")) << result.error();
    EXPECT_EQ(harness.get(stored.id), stored);
    EXPECT_EQ(harness.read_tasks_file(), before);
    EXPECT_TRUE(harness.neighbours().events().empty());
    EXPECT_TRUE(harness.neighbours().notifications().empty());
  }
}

// Payloads are compared as text, so the order of the keys counts as well as their values. The
// completion event comes before the status event, and only the run that finishes the task also
// sends a notification.
TEST(RunCommit, events_follow_the_commit_with_sorted_keys) {
  struct Case {
    char const* name;
    Call call;
    std::vector<std::string> events;  // "<name> <payload>", {now} for the commit's time
    std::size_t notifications;
  };
  std::vector<Case> const cases = {
      {"plain run",
       {.event_id = std::nullopt},
       {R"(task:execution-complete {"executionCount":5,"lastExecutedAt":{now},"taskId":"rc-events"})"},
       0},
      {"activation without transition",
       {.event_id = "ev-7"},
       {R"(task:execution-complete {"activationEventId":"ev-7","executionCount":5,"lastExecutedAt":{now},"taskId":"rc-events"})"},
       0},
      {"activation that finishes the task",
       {.event_id = "ev-8",
        .transition = RunTransition{.to = TaskStatus::done,
                                    .source = TransitionSource::end_condition,
                                    .message = "Task execution completed"}},
       {R"(task:execution-complete {"activationEventId":"ev-8","executionCount":5,"lastExecutedAt":{now},"taskId":"rc-events"})",
        R"(task:status-changed {"actor":"system","at":{now},"from":"running","message":"Task execution completed","source":"endCondition","taskId":"rc-events","to":"done"})"},
       1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task const stored = running_task("rc-events");
    harness.write_tasks({stored});
    harness.open();
    harness.clock().advance(std::chrono::seconds(3));
    auto const now = std::to_string(harness.now());
    auto result = record(harness, stored.id, TaskStatus::running, false, c.call, admit_always());
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> expected;
    for (auto text : c.events) {
      // Searches from the start after each replacement and ends because the digits put in contain
      // no further marker. The 5 is the length of `{now}`. `text` is a copy, so the table stays
      // unchanged.
      for (auto at = text.find("{now}"); at != std::string::npos; at = text.find("{now}"))
        text.replace(at, 5, now);
      expected.push_back(std::move(text));
    }
    EXPECT_EQ(testing::event_texts(harness.neighbours()), expected);
    EXPECT_EQ(harness.neighbours().notifications().size(), c.notifications);
  }
}

// Where the commit stands while the admission is asked and while what it answered lives.
struct AdmissionProbe {
  StoreHarness* harness = nullptr;
  std::string task_id;
  // Starts as true, the value the test does not want, so an admission that was not asked at all
  // fails the check too.
  bool write_lock_free_when_asked = true;
  // Empty until a token is destroyed. If that does not happen, or the file then holds no tasks, it
  // stays empty and compares unequal to 5.
  std::optional<std::uint32_t> count_in_file_at_release;

  struct Token {
    AdmissionProbe* probe;
    // Runs when the last reference to the token goes. Released before the write, the file would
    // still say 4; released after it, 5. That number is how the test sees the order of the two
    // steps.
    ~Token() {
      auto tasks = probe->harness->read_tasks();
      if (!tasks.empty()) probe->count_in_file_at_release = tasks.front().execution_count;
    }
  };

  TaskStore::RunAdmission callback() {
    return [this]() -> Admission {
      // Only a try will do here: the commit that awaits this coroutine holds the lock, so waiting
      // for it would not end. Had the try succeeded, its guard would be a temporary and let go at
      // the end of this statement.
      write_lock_free_when_asked = harness->store().lock()->try_write().has_value();
      // The token is built in place inside the shared block. A token copied from a temporary would
      // run the destructor twice, the first time too early.
      co_return std::make_shared<Token>(this);
    };
  }
};

TEST(RunCommit, the_admission_is_asked_under_the_write_lock_and_held_until_the_file_is_written) {
  for (bool const activation : {false, true}) {
    SCOPED_TRACE(activation ? "activation" : "plain");
    StoreHarness harness;
    Task const stored = running_task("rc-admission");
    harness.write_tasks({stored});
    harness.open();
    AdmissionProbe probe{.harness = &harness,
                         .task_id = stored.id,
                         .write_lock_free_when_asked = true,
                         .count_in_file_at_release = std::nullopt};
    Call const call{.event_id = activation ? std::optional<std::string>("ev-9") : std::nullopt};
    auto result = record(harness, stored.id, TaskStatus::running, false, call, probe.callback());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(probe.write_lock_free_when_asked);
    EXPECT_EQ(probe.count_in_file_at_release, 5u);
  }
}

// A single-session task protects its session while it runs and lets it go when it ends:
// the activation commit holds the session's lifecycle lock exactly when the task will still
// protect it after the transition.
TEST(RunCommit, an_activation_commit_holds_the_sessions_the_task_will_protect) {
  struct Case {
    char const* name;
    std::optional<RunTransition> transition;
    bool session_held;
  };
  std::vector<Case> const cases = {
      {"staying running", std::nullopt, true},
      {"finishing",
       RunTransition{
           .to = TaskStatus::done, .source = TransitionSource::end_condition, .message = "done"},
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    // Running in a single session named "s-1", the task protects that session now. Whether it
    // still does after the commit depends on the transition, and that is the one thing in which
    // the two cases differ.
    Task stored = running_task("rc-sessions");
    stored.run_mode = TaskRunMode::single_session;
    stored.session_ids = {"s-1"};
    harness.write_tasks({stored});
    harness.open();

    // Notes come from the taker's coroutine and from the destructor of the admission token, which
    // may run on different threads.
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
      std::lock_guard lock(mutex);
      order.push_back(std::move(what));
    };
    auto take_session = [&]() -> boost::asio::awaitable<void> {
      std::vector<std::string> keys{"s-1"};
      // Waits while the commit holds "s-1". The guard ends with the coroutine, so the session is
      // free again right after the note.
      auto guard = co_await harness.session_lifecycle().acquire(std::move(keys));
      note("session taken");
    };
    struct Token {
      std::function<void()> on_release;
      ~Token() { on_release(); }
    };
    // Filled only once the admission is asked, when the activation commit has already taken its
    // session locks. Started earlier, the taker could win the session first and the order would
    // prove nothing.
    std::optional<runtime::JoinHandle<void>> taker;
    TaskStore::RunAdmission admit = [&]() -> Admission {
      taker.emplace(harness.runtime().spawn(take_session()));
      // Where the session is free, the taker gets it while the commit waits here.
      if (!c.session_held) {
        // Joining in the held case would hang: the taker waits for the session, the commit holds
        // the session, and the commit waits for this admission.
        auto joined = co_await taker->join();
        if (!joined) note("taker failed");
      }
      std::function<void()> on_release = [&] { note("admission released"); };
      co_return std::make_shared<Token>(std::move(on_release));
    };
    auto result = harness.run(harness.store().record_activation_execution_if_status(
        stored.id, TaskStatus::running, false, "ev-10", c.transition, std::move(admit)));
    ASSERT_TRUE(result.has_value()) << result.error();
    if (c.session_held) {
      // Lets the taker finish before `order` is read, so that its note is in and nobody else is
      // writing. In the other case the admission has already joined it.
      EXPECT_TRUE(harness.run(taker->join()).has_value());
    }
    // In the held case the taker can note its success only once the commit has let the session go,
    // so this order also shows that the admission is released before the session lock.
    std::vector<std::string> const expected =
        c.session_held ? std::vector<std::string>{"admission released", "session taken"}
                       : std::vector<std::string>{"session taken", "admission released"};
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace quillop::task_store
