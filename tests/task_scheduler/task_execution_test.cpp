// One task turn against the fake sidecar: what is posted, how the answer becomes an outcome,
// when the task keeps its owner on the session's sidecar, what ends a turn before anything is
// sent (a stop during the ensure included), the release of a task's sessions, and the
// "/task/stop" exchange and its confirmation.
#include "task_scheduler/task_execution.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/cron_execute.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_variable.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_scheduler/neighbour_services.hpp"
#include "task_scheduler/scheduler_support.hpp"
#include "worktree/registry.hpp"
#include "worktree/service.hpp"
#include "worktree/task_worktrees.hpp"

namespace quillop::task_scheduler {
namespace {

using task_center::Task;
using task_center::TaskRunMode;
using task_center::TaskStatus;

// Resolved from HOME at each call, so HOME must be set. The fixture deletes this file around each
// test.
std::filesystem::path turn_sessions_file() {
  return std::filesystem::path(std::getenv("HOME")) / ".quillop" / "sessions.json";
}

// A registered sidecar that is still starting (so it has no port for a stop), kept alive by
// a tab owner whatever the task does.
void register_starting_sidecar(sidecar::SidecarRegistry& registry, std::string const& id) {
  sidecar::SessionSidecar record(id, "/agents/" + id, test_support::sleeper_child(), 0);
  record.owners.insert(sidecar::SidecarOwner::tab("keep"));
  record.state = sidecar::SidecarState::starting;
  // The generation and the record go in under one lock, so no other holder of the mutex sees one
  // without the other. The insert names the same generation, 1, that was just stored.
  std::lock_guard lock(registry.mutex);
  registry.manager.generations[id] = 1;
  registry.manager.insert_sidecar_at_generation(id, 1, std::move(record));
}

// The reservation a turn is given.
struct TurnReservation {
  // The defaults fit a claim made with `register_claim("t1", "e1")`. `unborn` says that the turn
  // has to create its session; it arrives in the posted body as `initializeSession`.
  std::string session_id = "s1";
  std::string execution_id = "e1";
  bool unborn = false;
  std::optional<boost::json::value> activation{};
};

// Fixture for whole turns. A test opens the store with its tasks, registers a claim, sets the
// fake's answers and then runs a turn, either blocking with `run_turn` or in the background with
// `start_turn` when something must happen while it is under way.
class TaskTurn : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::remove(turn_sessions_file());
    // `execute_task` finds the session services through the application. An application without
    // them yields `kSidecarStateUnavailable`, which the tests with a bare harness rely on.
    harness.app().manage(sessions);
  }
  void TearDown() override { std::filesystem::remove(turn_sessions_file()); }

  // A running recurring task whose prompt needs no task folder, working in the fake's tree.
  Task turn_task(std::string id, std::optional<TaskRunMode> run_mode = TaskRunMode::new_session) {
    Task task = testing::running_task(std::move(id));
    task.execution_mode = task_center::TaskExecutionMode::recurring;
    // An interval without a cron expression makes the schedule kind "every".
    task.interval_minutes = 5;
    task.dispatch_origin = task_center::TaskDispatchOrigin::ai_aligned;
    task.workspace_path = resources.dir().string();
    task.run_mode = run_mode;
    return task;
  }
  void open(std::vector<Task> const& tasks) {
    harness.write_tasks(tasks);
    harness.open_store();
  }
  // Writes the entry directly instead of going through a real claim, so that the test picks the
  // execution id. It has to match the id the turn is given.
  void register_claim(std::string const& task_id, std::string const& execution_id) {
    harness.run([](CoreRef core, std::string task_id,
                   std::string execution_id) -> boost::asio::awaitable<void> {
      auto write = co_await core->executions->lock.write();
      auto& entry = core->executions->entries[task_id];
      // A fresh value clears the cancellation and state left by an earlier `withdraw`, so the same
      // task can be claimed twice in one test.
      entry = ActiveTaskExecution{};
      entry.execution_id = execution_id;
    }(harness.core(), task_id, execution_id));
  }
  // What a stop's first step does to the entry.
  void withdraw(std::string const& task_id) {
    harness.run([](CoreRef core, std::string task_id) -> boost::asio::awaitable<void> {
      auto write = co_await core->executions->lock.write();
      auto& entry = core->executions->entries.at(task_id);
      // The flag and the state change under one write lock, so a turn that reads the entry under
      // the lock sees both or neither.
      entry.canceled = true;
      entry.state = TaskExecutionState::stopping;
    }(harness.core(), task_id));
  }
  // Blocks until the session's lifecycle lock is free. The lock is given back when the last copy
  // of the shared guard goes.
  SharedLifecycleGuard hold(std::string const& session_id) {
    std::vector<std::string> keys{session_id};
    return std::make_shared<LifecycleGuard>(
        harness.run(harness.session_lifecycle().acquire(std::move(keys))));
  }
  bool lock_free(std::string const& session_id) {
    std::vector<std::string> keys{session_id};
    auto locks = harness.run(harness.session_lifecycle().locks_for(std::move(keys)));
    // The result of the attempt is a temporary, so the probe itself does not keep the lock past
    // this statement.
    return locks.at(0)->try_lock().has_value();
  }

  // `task` is held by reference and must outlive the awaitable. The session's lock is taken before
  // `execute_task` starts, as that call expects to be handed a guard.
  boost::asio::awaitable<std::expected<TaskExecutionOutcome, std::string>> turn_of(
      Task const& task, TurnReservation turn) {
    std::vector<std::string> keys{turn.session_id};
    auto guard = co_await harness.session_lifecycle().acquire(std::move(keys));
    auto held = std::make_shared<LifecycleGuard>(std::move(guard));
    // Moving `held` leaves no share in this frame. When a test later finds the lock free, it is
    // therefore `execute_task` that let go of it, not the end of this helper.
    auto work = execute_task(harness.core(), std::move(turn.activation), turn.session_id,
                             harness.app(), task, turn.execution_id, std::move(held), turn.unborn);
    co_return co_await std::move(work);
  }
  std::expected<TaskExecutionOutcome, std::string> run_turn(Task const& task,
                                                            TurnReservation turn = {}) {
    return harness.run(turn_of(task, std::move(turn)));
  }

  using TurnResult = std::expected<TaskExecutionOutcome, std::string>;
  // Starts a turn on the runtime with the default reservation; the test goes on meanwhile.
  std::future<TurnResult> start_turn(Task const& task) {
    // The promise is shared between this function and the spawned coroutine, so it outlives the
    // return from here. The task is passed as a pointer, so the caller's object must stay in place
    // until the future is ready.
    auto done = std::make_shared<std::promise<TurnResult>>();
    auto result = done->get_future();
    harness.runtime().spawn(
        [](TaskTurn* self, Task const* task,
           std::shared_ptr<std::promise<TurnResult>> done) -> boost::asio::awaitable<void> {
          TurnReservation turn;
          auto work = self->turn_of(*task, std::move(turn));
          auto outcome = co_await std::move(work);
          done->set_value(std::move(outcome));
        }(this, &task, done));
    return result;
  }

  // Sets the replies for the turn route. Several tests run more turns than they list answers, and
  // a single entry then serves them all.
  void answer_turns(boost::json::array answers) const {
    resources.configure({{"routes", {{"POST /cron/execute-sync", std::move(answers)}}}});
  }
  // Reads the fake's record anew at each call, in recorded order. Counts add up over a test: after
  // one turn has been posted, the next is awaited with a size of 2.
  std::vector<boost::json::object> posts(std::string_view url) const {
    std::vector<boost::json::object> found;
    for (auto& event : resources.events("request"))
      if (event.at("method").as_string() == "POST" && event.at("url").as_string() == url)
        found.push_back(std::move(event));
    return found;
  }
  bool task_owns(std::string const& session_id, std::string const& task_id) const {
    return live.task_owns(session_id, task_id);
  }
  // Gives sessions a stored identity. Without one, a single-session task does not keep its owner
  // after the turn.
  void write_sessions(std::string const& content) const {
    test_support::write_file(turn_sessions_file(), content);
  }

  // The order of these members matters: `live` is built on the harness's runtime, and the
  // references below it point into `live`. Destruction runs the other way, so the sidecars go
  // before the runtime they use.
  testing::SchedulerHarness harness;
  test_support::LogCapture log;
  testing::LiveSidecars live{harness.runtime()};
  test_support::FakeResources& resources = live.resources;
  sidecar::SidecarRegistryHandle& registry = live.registry;
  std::shared_ptr<session_sidecar::SessionContext>& sessions = live.sessions;
};

TEST(TurnScheduleKind, follows_the_execution_mode) {
  using task_center::TaskExecutionMode;
  // The mode decides first: a scheduled task is "at" even with a cron expression. For a recurring
  // task the presence of the expression picks "cron" over "every", and a loop task has no kind at
  // all.
  struct Case {
    TaskExecutionMode mode;
    std::optional<std::string> cron;
    std::optional<std::string> want;
  } const cases[] = {
      {TaskExecutionMode::once, std::nullopt, "at"},
      {TaskExecutionMode::scheduled, "0 * * * *", "at"},
      {TaskExecutionMode::recurring, "0 * * * *", "cron"},
      {TaskExecutionMode::recurring, std::nullopt, "every"},
      {TaskExecutionMode::loop, std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    Task task;
    task.execution_mode = c.mode;
    task.cron_expression = c.cron;
    EXPECT_EQ(schedule_kind(task), c.want) << task_center::spelling(c.mode);
  }
}

TEST_F(TaskTurn,
       the_turn_carries_the_task_and_sends_session_settings_only_when_it_creates_the_session) {
  // No run mode is set, yet the body is expected to say "new_session", so that is the default a
  // turn sends.
  Task task = turn_task("t1", std::nullopt);
  task.model = "m";
  task.provider_id = "p";
  task.runtime_config = boost::json::parse(R"({"source":"other"})");
  task.mcp_enabled_servers = std::vector<std::string>{"srv"};
  task.permission_mode = "plan";
  // The largest unsigned 32-bit value. The body must repeat it as it stands; a wrapping increment
  // would have sent 0.
  task.execution_count = 4'294'967'295u;
  open({task});
  register_claim("t1", "e1");
  answer_turns({{{"body", {{"success", true}}}}});

  ASSERT_TRUE(run_turn(task));
  auto const activation =
      boost::json::parse(R"({"event":{"id":"ev1"},"handoff":null,"reason":"r","detectedAt":1})");
  // Same task, same claim and same settings as the first turn. Only the session, `unborn` and the
  // activation differ, so they account for the extra fields in the second body.
  ASSERT_TRUE(run_turn(
      task, TurnReservation{.session_id = "s2", .unborn = true, .activation = activation}));

  auto const sent = posts("/cron/execute-sync");
  ASSERT_EQ(sent.size(), 2u);
  // The first body belongs to the session that already exists. The fake records a request body as
  // text, hence the second parse.
  auto const born = boost::json::parse(sent[0].at("body").as_string()).as_object();
  EXPECT_EQ(born.at("taskId").as_string(), "t1");
  EXPECT_EQ(born.at("queueId").as_string(), "e1");
  EXPECT_EQ(born.at("sessionId").as_string(), "s1");
  EXPECT_EQ(born.at("prompt").as_string(), "/task-implement t1");
  EXPECT_FALSE(born.at("initializeSession").as_bool());
  EXPECT_FALSE(born.at("aiCanExit").as_bool());
  EXPECT_EQ(born.at("runMode").as_string(), "new_session");
  EXPECT_EQ(born.at("permissionMode").as_string(), "plan");
  EXPECT_EQ(born.at("executionNumber").to_number<std::uint64_t>(), 4'294'967'295u);
  EXPECT_EQ(born.at("scheduleKind").as_string(), "every");
  // The keys must be absent altogether; a key present with null would fail here too.
  for (auto const* key :
       {"model", "providerId", "runtime", "runtimeConfig", "mcpEnabledServers", "activationEvent"})
    EXPECT_FALSE(born.contains(key)) << key;

  auto const created = boost::json::parse(sent[1].at("body").as_string()).as_object();
  EXPECT_TRUE(created.at("initializeSession").as_bool());
  EXPECT_EQ(created.at("sessionId").as_string(), "s2");
  EXPECT_EQ(created.at("model").as_string(), "m");
  EXPECT_EQ(created.at("providerId").as_string(), "p");
  EXPECT_EQ(created.at("runtimeConfig"), *task.runtime_config);
  EXPECT_EQ(created.at("mcpEnabledServers"), boost::json::value(boost::json::array{"srv"}));
  // The activation is passed on whole, including its null `handoff`.
  EXPECT_EQ(created.at("activationEvent"), activation);
}

TEST_F(TaskTurn, the_answer_becomes_the_outcome) {
  open({turn_task("t1")});
  register_claim("t1", "e1");
  struct Case {
    std::string name;
    boost::json::object answer;
    // An empty `exit_reason` is expected although two answers carry "finished": the reason counts
    // only when `aiRequestedExit` is true, and neither a missing nor a false flag will do.
    std::optional<std::string> error, exit_reason, output_text;
    // The session in the answer replaces the reserved one, as "s-real" does; an answer without one
    // leaves "s1".
    std::string session;
    // `dispatched` and `unconfirmed` are false when the answer leaves their fields out.
    bool success, dispatched, unconfirmed;
  } const cases[] = {
      {"exit reason without the exit request",
       {{"success", true},
        {"exitReason", "finished"},
        {"outputText", "out"},
        {"turnDispatched", true}},
       std::nullopt,
       std::nullopt,
       "out",
       "s1",
       true,
       true,
       false},
      {"exit reason with the exit request declined",
       {{"success", true}, {"exitReason", "finished"}, {"aiRequestedExit", false}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "s1",
       true,
       false,
       false},
      {"exit requested, the sidecar's session",
       {{"success", true},
        {"exitReason", "finished"},
        {"aiRequestedExit", true},
        {"sessionId", "s-real"}},
       std::nullopt,
       "finished",
       std::nullopt,
       "s-real",
       true,
       false,
       false},
      {"a failed turn",
       {{"success", false}, {"error", "model refused"}, {"terminationUnconfirmed", true}},
       "model refused",
       std::nullopt,
       std::nullopt,
       "s1",
       false,
       false,
       true},
  };
  for (auto const& c : cases) {
    answer_turns({{{"body", c.answer}}});
    auto outcome = run_turn(turn_task("t1"));
    // A turn that failed in the sidecar still yields a value, with its message in
    // `outcome->error`. The outer error is kept for turns that could not be prepared or sent.
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->error, c.error) << c.name;
    EXPECT_EQ(outcome->exit_reason, c.exit_reason) << c.name;
    EXPECT_EQ(outcome->output_text, c.output_text) << c.name;
    EXPECT_EQ(outcome->session_id, c.session) << c.name;
    EXPECT_EQ(outcome->success, c.success) << c.name;
    EXPECT_EQ(outcome->turn_dispatched, c.dispatched) << c.name;
    EXPECT_EQ(outcome->termination_unconfirmed, c.unconfirmed) << c.name;
  }
}

TEST_F(TaskTurn, the_duration_runs_on_the_scheduler_clock) {
  open({turn_task("t1")});
  register_claim("t1", "e1");
  // The delay holds the answer back in real time, so that the clock can be moved between the post
  // and the reply.
  answer_turns({{{"headDelayMs", 300}, {"body", {{"success", true}}}}});
  Task const task = turn_task("t1");
  auto finished = start_turn(task);
  ASSERT_TRUE(test_support::eventually([&] { return posts("/cron/execute-sync").size() == 1; }));
  // Must come after the post has been seen and before the answer arrives. The turn then spans this
  // one step of 4,321 ms, however long it really took; moved after the reply, the step would not
  // count.
  harness.clock().advance(std::chrono::milliseconds(4'321));
  auto outcome = finished.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->duration_ms, 4'321u);
}

TEST_F(TaskTurn, a_single_session_task_keeps_its_owner_only_while_it_goes_on_running) {
  Task keeper = turn_task("keeper", TaskRunMode::single_session);
  Task fresh = turn_task("fresh", TaskRunMode::new_session);
  Task finished = turn_task("finished", TaskRunMode::single_session);
  finished.status = TaskStatus::done;
  Task unknown = turn_task("unknown", TaskRunMode::single_session);
  open({keeper, fresh, finished, unknown});
  // `s-unknown` is left out on purpose. Its task is single-session and running like `keeper`, so
  // the missing identity alone explains why it loses its owner.
  write_sessions(R"([{"id":"s-keeper"},{"id":"s-fresh"},{"id":"s-finished"}])");
  answer_turns({{{"body", {{"success", true}}}}});
  struct Case {
    Task task;
    std::string session;
    bool keeps;
  } const cases[] = {
      {keeper, "s-keeper", true},
      {fresh, "s-fresh", false},
      {finished, "s-finished", false},
      {unknown, "s-unknown", false},  // the session has no stored identity
  };
  for (auto const& c : cases) {
    // The claim and the reservation share an id derived from the task, such as "e-keeper", since
    // each case has its own entry.
    register_claim(c.task.id, "e-" + c.task.id);
    auto outcome = run_turn(
        c.task, TurnReservation{.session_id = c.session, .execution_id = "e-" + c.task.id});
    ASSERT_TRUE(outcome) << c.task.id << ": " << outcome.error();
    EXPECT_EQ(task_owns(c.session, c.task.id), c.keeps) << c.task.id;
    EXPECT_TRUE(lock_free(c.session)) << "the run's share went with the ensure";
  }
}

TEST_F(TaskTurn, a_withdrawn_claim_releases_the_owner_and_a_lost_answer_keeps_it) {
  Task task = turn_task("t1", TaskRunMode::single_session);
  open({task});
  // With a stored identity and a running single-session task the owner would normally stay, so its
  // release below is due to the withdrawal.
  write_sessions(R"([{"id":"s1"}])");

  register_claim("t1", "e1");
  answer_turns({{{"headDelayMs", 300}, {"body", {{"success", true}, {"outputText", "done"}}}}});
  auto answered = start_turn(task);
  ASSERT_TRUE(test_support::eventually([&] { return posts("/cron/execute-sync").size() == 1; }));
  // Waiting for the post first puts the withdrawal past the point of sending; an earlier one would
  // end the turn with nothing posted.
  withdraw("t1");  // a stop while the turn runs
  auto outcome = answered.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->output_text, "done") << "the answer still comes back";
  EXPECT_FALSE(task_owns("s1", "t1"));

  // Withdrawn again during the turn, but the answer cannot be read: the turn may still run
  // in the sidecar, which must stay.
  register_claim("t1", "e1");
  // The reply is valid JSON but has no `success`, which is enough to make it unreadable as a
  // turn's answer.
  answer_turns({{{"headDelayMs", 300}, {"body", {{"accepted", true}}}}});
  auto unread = start_turn(task);
  ASSERT_TRUE(test_support::eventually([&] { return posts("/cron/execute-sync").size() == 2; }));
  withdraw("t1");
  auto lost = unread.get();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_TRUE(lost->termination_unconfirmed);
  EXPECT_FALSE(lost->success);
  EXPECT_TRUE(lost->error->starts_with("[sidecar] Failed to parse response JSON: "))
      << *lost->error;
  // Two rules meet here: a withdrawn claim gives up the owner, an unconfirmed end keeps it. The
  // second one wins.
  EXPECT_TRUE(task_owns("s1", "t1"));
}

TEST_F(TaskTurn, a_worktree_task_s_turn_runs_in_its_task_worktree) {
  // A repository of one commit, with an identity of the test's own.
  test_support::ScopedVariable no_system("GIT_CONFIG_NOSYSTEM", "1");
  test_support::ScopedVariable author("GIT_AUTHOR_NAME", "Test Author");
  test_support::ScopedVariable author_mail("GIT_AUTHOR_EMAIL", "author@example.invalid");
  test_support::ScopedVariable committer("GIT_COMMITTER_NAME", "Test Author");
  test_support::ScopedVariable committer_mail("GIT_COMMITTER_EMAIL", "author@example.invalid");
  test_support::ScratchDir scratch;
  auto const repo = scratch.path() / "repo";
  std::filesystem::create_directories(repo);
  runtime::ManualClock git_clock;
  worktree::GitRunner git{.program = "git", .timings = {}, .clock = &git_clock};
  // The empty commit gives `main` something to point at, so that a task branch can start from it.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        {"commit", "-q", "--allow-empty", "-m", "first"}})
    ASSERT_TRUE(worktree::run_git(git, repo, args));
  auto const registry = *worktree::registry_path();
  // The registry file is not part of the scratch folder, so leftovers are removed here; otherwise
  // the count of one record below could be wrong.
  std::filesystem::remove(registry);
  // This service is what makes worktrees available to the turn. The fixture does not add it, and
  // the next test shows the fallback without it.
  harness.app().manage(std::make_shared<worktree::WorktreeService>(harness.runtime(), git_clock,
                                                                   worktree::Timings{}));

  Task task = turn_task("t1");
  task.workspace_path = repo.string();
  task.worktree_mode = true;
  open({task});
  register_claim("t1", "e1");
  answer_turns({{{"body", {{"success", true}}}}});
  auto outcome = run_turn(task);
  ASSERT_TRUE(outcome) << outcome.error();

  // Read before the file is removed, so the checks work on a copy in memory and a failing one
  // leaves no registry behind.
  auto records = worktree::load_registry();
  std::filesystem::remove(registry);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].purpose, "task");
  EXPECT_EQ(records[0].branch, worktree::task_branch("t1"));
  EXPECT_TRUE(records[0].path.ends_with("/quillop_task-" + worktree::hash8("t1").substr(0, 8)));
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The folder a turn works in shows in the sidecar's start arguments, as the value after
  // `--agent-dir`. Both iterator checks come before `flag[1]`, which would otherwise read past the
  // end.
  std::vector<std::string> argv;
  for (auto const& item : starts[0].at("argv").as_array()) argv.emplace_back(item.as_string());
  auto flag = std::find(argv.begin(), argv.end(), "--agent-dir");
  ASSERT_NE(flag, argv.end());
  ASSERT_NE(flag + 1, argv.end());
  EXPECT_EQ(flag[1], records[0].path);
}

TEST_F(TaskTurn, without_worktrees_in_the_application_a_worktree_task_runs_in_its_workspace) {
  Task task = turn_task("t1");
  task.worktree_mode = true;
  open({task});
  register_claim("t1", "e1");
  answer_turns({{{"body", {{"success", true}}}}});
  auto outcome = run_turn(task);
  ASSERT_TRUE(outcome) << outcome.error();
  // Falling back is not an error for the caller. It leaves exactly one warning, and the turn goes
  // on in the plain workspace.
  EXPECT_EQ(log.count(log::LogLevel::warn, "[worktree] task t1 worktree resolve failed (" +
                                               std::string(kWorktreesUnavailable) +
                                               "); falling back"),
            1u);
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv;
  for (auto const& item : starts[0].at("argv").as_array()) argv.emplace_back(item.as_string());
  auto flag = std::find(argv.begin(), argv.end(), "--agent-dir");
  ASSERT_NE(flag, argv.end());
  ASSERT_NE(flag + 1, argv.end());
  EXPECT_EQ(flag[1], task.workspace_path);
}

TEST_F(TaskTurn, a_stop_during_the_ensure_keeps_the_turn_from_being_posted) {
  Task task = turn_task("t1", TaskRunMode::single_session);
  open({task});
  register_claim("t1", "e1");
  // The start is recorded at once but readiness takes another 600 ms, which leaves time to
  // withdraw in the middle of the ensure. The route has a good answer, so an empty list of posts
  // means that the turn was not sent.
  resources.configure(
      {{"readyDelayMs", 600},
       {"routes", {{"POST /cron/execute-sync", {{{"body", {{"success", true}}}}}}}}});
  auto ended = start_turn(task);
  // The start event proves that the ensure is under way, so the withdrawal cannot come before it.
  ASSERT_TRUE(test_support::eventually([&] { return !resources.events("start").empty(); }));
  withdraw("t1");  // the stop finds no healthy sidecar yet and would succeed
  // The ensure runs to its end, as the "ready" line in the log shows. The claim is looked at again
  // after it, and that is what stops the post.
  auto outcome = ended.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kCanceledBeforeDispatch);
  EXPECT_TRUE(log.contains("[sidecar] Background Sidecar ready for t1"));
  EXPECT_TRUE(posts("/cron/execute-sync").empty());
  EXPECT_FALSE(task_owns("s1", "t1")) << "the owner decision still ran";
  EXPECT_TRUE(log.contains("[task] execution transport failed task=t1: " +
                           std::string(kCanceledBeforeDispatch)));
}

TEST_F(TaskTurn, a_turn_that_cannot_be_prepared_sends_nothing) {
  Task molt_missing = turn_task("molt-missing");
  molt_missing.managed_kind = "memory_molt";
  molt_missing.workspace_path = "/nowhere/at/all";
  Task gardener = turn_task("gardener");
  gardener.managed_kind = "memory_gardener";
  // A workspace whose `.claude` is a plain file cannot hold the rule files.
  auto const blocked = resources.dir() / "blocked-workspace";
  std::filesystem::create_directories(blocked);
  std::ofstream(blocked / ".claude") << "not a folder";
  gardener.workspace_path = blocked.string();
  Task attached = turn_task("attached");
  attached.dispatch_origin = task_center::TaskDispatchOrigin::attached_session;
  Task gone = turn_task("gone");
  // `gone` is not written, so the turn holds a task that the store no longer has.
  open({molt_missing, gardener, attached});
  struct Case {
    Task task;
    std::string error;
  } const cases[] = {
      {molt_missing,
       "ensure memory rule substrate: Workspace path is not a directory or does not exist: "
       "/nowhere/at/all"},
      {gardener, "ensure memory rule substrate: .claude exists but is not a directory"},
      {attached,
       "attached-session task attached is already bound to a live session and cannot be "
       "dispatched"},
      {gone, "task gone disappeared before dispatch"},
  };
  for (auto const& c : cases) {
    register_claim(c.task.id, "e1");
    auto refused = run_turn(c.task);
    ASSERT_FALSE(refused) << c.task.id;
    EXPECT_EQ(refused.error(), c.error) << c.task.id;
    // All cases use session "s1", so a lock kept by one refusal would block the next turn as well
    // as fail here.
    EXPECT_TRUE(lock_free("s1")) << c.task.id;
  }

  // This application has no session services. The attached task would also be refused for its
  // origin, so the error that comes back shows which check runs first.
  test_support::CommandHarness bare(harness.runtime());
  auto held = hold("s1");
  auto unmanaged = harness.run(execute_task(harness.core(), std::nullopt, "s1", bare.app(),
                                            attached, "e1", std::move(held), false));
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error(), kSidecarStateUnavailable)
      << "looked up before the prompt is composed";
  // Covers every case above: none of the refusals got as far as starting a sidecar.
  EXPECT_TRUE(resources.events("start").empty());
  EXPECT_TRUE(resources.events("request").empty());
}

TEST_F(TaskTurn, other_managed_kinds_skip_the_rule_files) {
  Task longer = turn_task("longer");
  // The kind is compared as a whole: a longer name that begins with "memory_molt" is a different
  // kind, and an empty one counts as no maintenance kind either.
  longer.managed_kind = "memory_molt_extra";
  Task empty = turn_task("empty");
  empty.managed_kind = "";
  open({longer, empty});
  answer_turns({{{"body", {{"success", true}}}}});
  for (auto const& task : {longer, empty}) {
    register_claim(task.id, "e1");
    auto outcome = run_turn(task);
    ASSERT_TRUE(outcome) << task.id << ": " << outcome.error();
  }
  EXPECT_EQ(posts("/cron/execute-sync").size(), 2u);
}

TEST_F(TaskTurn, a_memory_maintenance_turn_makes_the_missing_rule_files_first) {
  Task molt = turn_task("molt");
  molt.managed_kind = "memory_molt";
  auto const workspace = resources.dir() / "molt-workspace";
  // The workspace exists but has no `.claude` folder, so the turn has to create the folders as
  // well as the files.
  std::filesystem::create_directories(workspace);
  molt.workspace_path = workspace.string();
  open({molt});
  answer_turns({{{"body", {{"success", true}}}}});
  register_claim("molt", "e1");
  auto outcome = run_turn(molt);
  ASSERT_TRUE(outcome) << outcome.error();
  for (auto const* name : {"02-SOUL.md", "03-USER.md", "04-MEMORY.md"})
    EXPECT_TRUE(std::filesystem::is_regular_file(workspace / ".claude/rules" / name)) << name;
  EXPECT_EQ(posts("/cron/execute-sync").size(), 1u);
}

TEST_F(TaskTurn, an_unreachable_sidecar_is_an_error_logged_with_the_same_text) {
  Task task = turn_task("t1", TaskRunMode::single_session);
  open({task});
  register_claim("t1", "e1");
  // With the update gate in shutdown the ensure is refused before any sidecar exists, so the turn
  // fails without a request.
  auto gate = sessions->sidecars->update_gate().begin_shutdown();
  ASSERT_TRUE(gate);
  auto failed = run_turn(task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ensure_sidecar failed: UPDATE_SHUTDOWN_IN_PROGRESS");
  EXPECT_TRUE(
      log.contains("[task] execution transport failed task=t1: ensure_sidecar failed: "
                   "UPDATE_SHUTDOWN_IN_PROGRESS"));
  // The failure path must give the session's lock back too.
  EXPECT_TRUE(lock_free("s1"));
}

TEST_F(TaskTurn, releasing_a_task_s_sessions_takes_each_candidate_once) {
  // Each sidecar also has a tab owner, so losing the task's ownership does not leave it without
  // owners, and one set serves all the calls below.
  for (auto const* id : {"A", "B", "C", " P "}) register_starting_sidecar(*registry, id);
  auto release = [&](std::optional<TaskRunMode> run_mode, std::optional<std::string> preselected,
                     std::vector<std::string> session_ids, std::optional<std::string> given) {
    // Ownership is restored before each call, which makes the calls independent of one another.
    for (auto const* id : {"A", "B", "C", " P "}) {
      std::lock_guard lock(registry->mutex);
      registry->manager.add_session_owner(id, sidecar::SidecarOwner::task("t1"));
    }
    Task task = turn_task("t1", run_mode);
    task.preselected_session_id = std::move(preselected);
    task.session_ids = std::move(session_ids);
    release_task_sessions(harness.app(), task, std::move(given));
    std::vector<std::string> released;
    // The list follows this fixed order of ids, not the order in which they were released.
    for (auto const* id : {"A", "B", "C", " P "})
      if (!task_owns(id, "t1")) released.push_back(id);
    return released;
  };
  using Ids = std::vector<std::string>;
  // The preselected id comes before the stored ones, so "C" keeps its owner. "A" is both
  // preselected and given, and is reported once.
  EXPECT_EQ(release(TaskRunMode::single_session, "A", {"C"}, "A"), Ids{"A"});
  // With nothing preselected the stored ids are used: "A" was not given, so it can only come from
  // there.
  EXPECT_EQ(release(TaskRunMode::single_session, std::nullopt, {"A", "B"}, "B"), (Ids{"A", "B"}));
  // Outside single-session mode the task's own ids are ignored. Only a given id is released, so
  // this call releases nothing and the next one, without a run mode, just "C".
  EXPECT_EQ(release(TaskRunMode::new_session, "A", {"A"}, std::nullopt), Ids{});
  EXPECT_EQ(release(std::nullopt, "A", {"A"}, "C"), Ids{"C"});
  // The id is used with its spaces. Trimmed to "P" it would match none of the sidecars.
  EXPECT_EQ(release(TaskRunMode::single_session, " P ", {"A"}, std::nullopt), Ids{" P "})
      << "as stored";
  EXPECT_EQ(release(TaskRunMode::single_session, "", {"A"}, "B"), Ids{"B"})
      << "an empty preselected id counts";

  test_support::CommandHarness bare(harness.runtime());
  release_task_sessions(bare.app(), turn_task("t1", TaskRunMode::single_session), "A");
  EXPECT_TRUE(task_owns("A", "t1")) << "without sidecar services nothing happens";
  // Releasing an owner from a session that has no sidecar is not a failure and logs none.
  release_task_owner(*sessions, "t1", "no-sidecar");
  EXPECT_FALSE(log.contains("[task] failed to release Task owner"));
}

TEST(TaskStopConfirmation, only_a_success_status_with_success_true_confirms) {
  // Confirmation needs both a success status and `success` as the boolean true; the string "true"
  // and `alreadyStopped` do not count. A textual `error` is passed on, even with status 503, while
  // a number such as 5 gives way to the general message.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> error;  // none: confirmed
  } const cases[] = {
      {200, R"({"success":true})", std::nullopt},
      {204, R"({"success":true,"error":"ignored"})", std::nullopt},
      {200, R"({"success":false,"error":"busy"})", "busy"},
      {500, R"({"success":true})", "SessionEngine did not confirm the Task-scoped stop"},
      {200, R"({"success":"true"})", "SessionEngine did not confirm the Task-scoped stop"},
      {200, R"({"success":false,"error":5,"alreadyStopped":true})",
       "SessionEngine did not confirm the Task-scoped stop"},
      {200, R"([true])", "SessionEngine did not confirm the Task-scoped stop"},
      {503, R"({"error":"shutting down"})", "shutting down"},
  };
  for (auto const& c : cases) {
    auto judged = validate_task_stop_confirmation(c.status, c.body);
    if (!c.error)
      EXPECT_TRUE(judged) << c.body << ": " << judged.error();
    else
      EXPECT_EQ(judged ? std::string("confirmed") : judged.error(), *c.error)
          << c.status << " " << c.body;
  }
  // The body is parsed before the status is judged, so text that is not JSON gives the parse error
  // for 200 and 500 alike.
  for (std::uint16_t status : {200, 500}) {
    auto unparsed = validate_task_stop_confirmation(status, "stopped");
    ASSERT_FALSE(unparsed);
    EXPECT_TRUE(unparsed.error().starts_with("parse /task/stop response: ")) << unparsed.error();
    // The message must go on after the prefix, so that the parser's own reason is not lost.
    EXPECT_GT(unparsed.error().size(), std::string_view("parse /task/stop response: ").size());
  }
}

TEST_F(TaskTurn, a_turn_stop_asks_the_healthy_sidecar_and_nothing_else) {
  Task task = turn_task("t1", TaskRunMode::single_session);
  open({task});
  // "q-7" is the execution id of the turn to stop; the sidecar receives it as `queueId`.
  auto stop = [&](framework::AppHandle app, std::optional<std::string> session) {
    return harness.run(
        stop_task_turn(harness.core(), std::move(app), task, std::move(session), "q-7"));
  };
  EXPECT_TRUE(stop(harness.app(), std::nullopt)) << "no session: nothing to stop";
  EXPECT_TRUE(stop(harness.app(), "s1")) << "no sidecar: no turn runs";
  register_starting_sidecar(*registry, "starting");
  EXPECT_TRUE(stop(harness.app(), "starting")) << "a sidecar that is not healthy runs no turn";
  test_support::CommandHarness bare(harness.runtime());
  // Missing services are an error, unlike a missing sidecar: there it is known that no turn runs,
  // here nothing can be looked up.
  EXPECT_EQ(stop(bare.app(), "s1").error(), kSidecarStateUnavailable);
  EXPECT_TRUE(resources.events("start").empty());

  // The four replies are used up in order by the four stops below: a refusal, a dropped
  // connection, a confirmation and an answer that takes five seconds.
  resources.configure(
      {{"routes",
        {{"POST /task/stop",
          boost::json::array{{{"body", {{"success", false}, {"error", "busy"}}}},
                             {{"close", true}},
                             {{"body", {{"success", true}}}},
                             {{"headDelayMs", 5'000}, {"body", {{"success", true}}}}}}}}});
  // A stop never starts a sidecar, so a healthy one has to be brought up first for the requests to
  // reach.
  auto ensured = harness.run(session_sidecar::session_lifecycle::
                                 ensure_session_sidecar_with_runtime_identity_override_lifecycle(
                                     *sessions, session_sidecar::session_lifecycle::EnsureRequest{
                                                    .session_id = "s1",
                                                    .workspace_path = resources.dir().string(),
                                                    .owner = sidecar::SidecarOwner::task("t1"),
                                                    .runtime_override = std::nullopt,
                                                    .runtime_source_override = std::nullopt}));
  ASSERT_TRUE(ensured) << ensured.error().text();

  auto busy = stop(harness.app(), "s1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "busy");
  auto const sent = posts("/task/stop");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("body").as_string(), R"({"queueId":"q-7","taskId":"t1"})");

  auto broken = stop(harness.app(), "s1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("request /task/stop: ")) << broken.error();

  EXPECT_TRUE(stop(harness.app(), "s1"));
  // Three stops made three posts, so the one whose connection was dropped was not tried again.
  EXPECT_EQ(posts("/task/stop").size(), 3u);

  // A sidecar that keeps the stop open past the scheduler's limit.
  auto context = harness.context();
  // 300 ms against a reply due after 5,000 ms: the limit ends the wait long before the answer
  // could confirm anything.
  context.timings.task_stop_limit = std::chrono::milliseconds(300);
  // The limit belongs to the core's context, so a second core is built from a changed copy and the
  // harness's own keeps its timings. The `stop` helper is bound to the harness's core and cannot
  // be used here.
  CoreRef const impatient = std::make_shared<SchedulerCore>(std::move(context));
  auto late = harness.run(stop_task_turn(impatient, harness.app(), task, "s1", "q-7"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("request /task/stop: ")) << late.error();
}

}  // namespace
}  // namespace quillop::task_scheduler
