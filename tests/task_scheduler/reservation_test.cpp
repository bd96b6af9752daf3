// The session a claimed run reserves: which one, what the store records, what the executions
// entry keeps, when the session's lifecycle lock goes, and the watcher that waits for a new
// session's stored data on the manual clock.
#include "task_scheduler/reservation.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"
#include "time/uuid.hpp"

namespace quillop::task_scheduler {
namespace {

using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskRunMode;
using task_center::TaskStatus;

// The store's events, recorded; everything else as an application without a scheduler.
class ReservationEvents final : public task_store::IdleNeighbours {
 public:
  // The base class gets a provider that returns a null sink, so this object records events without
  // a log sink behind it.
  ReservationEvents() : IdleNeighbours([] { return std::shared_ptr<log::EventSink>(); }) {}
  void emit_event(std::string_view name, boost::json::value const& payload) override {
    // The store may emit from a runtime worker while the test thread reads the list, so both sides
    // take the mutex.
    std::lock_guard lock(mutex_);
    texts_.push_back(std::string(name) + " " + boost::json::serialize(payload));
  }
  // Returns a copy made under the lock, which the caller can compare without holding it.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// HOME must be set, since a path cannot be built from a null pointer. The file lies outside the
// scratch directory, which is why the fixture removes it itself.
std::filesystem::path sessions_file() {
  return std::filesystem::path(std::getenv("HOME")) / ".quillop" / "sessions.json";
}

Task reservation_task(std::string id, std::optional<TaskRunMode> run_mode) {
  Task task;
  // The name is built before the next line moves the id away.
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = 1'000;
  // A fixed old time stamp, so a write that updates the task shows up as a changed value.
  task.updated_at = 1'000;
  task.status = TaskStatus::running;
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 5;
  task.run_mode = run_mode;
  return task;
}

// Requires a version 4 UUID in exactly the form the library prints. The round trip through
// to_string rejects text that parses but is spelled differently, for example with capital letters.
bool is_fresh_id(std::string const& id) {
  auto parsed = time::Uuid::parse(id);
  return time::is_hyphenated_uuid(id) && parsed && parsed->version() == 4 &&
         parsed->to_string() == id;
}

// Runs reservations against a real task store in a scratch directory, with real lifecycle locks
// and a real runtime; time alone is manual. Tests open a store, register a claim and then reserve,
// because a reservation without a matching claim is refused.
class Reservation : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(sessions_file()); }
  // The core and the store were given raw pointers to the runtime, so they are dropped before it.
  // Shutting the runtime down here also ends what still runs on it before the session file is
  // removed for the next test.
  void TearDown() override {
    core.reset();
    store.reset();
    runtime.reset();
    std::filesystem::remove(sessions_file());
  }

  void open(std::vector<Task> const& tasks) {
    std::string lines;
    for (auto const& task : tasks) lines += task.to_json_text() + "\n";
    open_text(lines);
  }
  // Takes raw lines so that a test can include one that does not parse. Calling it again replaces
  // store and core but keeps the runtime, the clock and both lock registries.
  void open_text(std::string const& lines) {
    test_support::write_file(scratch.path() / "tasks.jsonl", lines);
    store = task_store::TaskStore::open(
        scratch.path(), task_store::StoreContext{.runtime = runtime.get(),
                                                 .task_control = &task_control,
                                                 .session_lifecycle = &session_lifecycle,
                                                 .neighbours = events,
                                                 .clock = &clock});
    SchedulerContext context;
    context.runtime = runtime.get();
    context.clock = &clock;
    context.task_control = &task_control;
    context.session_lifecycle = &session_lifecycle;
    // Looked up through the fixture at each call, so a test that resets its store pointer makes
    // the scheduler see no store.
    context.store = [this] { return store; };
    core = std::make_shared<SchedulerCore>(std::move(context));
  }

  // A registered run's entry, as a claim leaves it.
  void register_claim(std::string const& task_id, std::string const& execution_id,
                      bool canceled = false) {
    runtime->block_on([](std::shared_ptr<SchedulerCore> core, std::string task_id,
                         std::string execution_id, bool canceled) -> boost::asio::awaitable<void> {
      auto write = co_await core->executions->lock.write();
      auto& entry = core->executions->entries[task_id];
      // Starts from an empty entry, so a second claim of the same task keeps neither the session
      // nor the pending birth of the first, nor that birth's share of the session lock.
      entry = ActiveTaskExecution{};
      entry.execution_id = execution_id;
      entry.canceled = canceled;
    }(core, task_id, execution_id, canceled));
  }
  // Returns a copy taken under the read lock. A copy with a pending birth also shares its
  // lifecycle hold, so keeping one alive keeps the session locked; tests that check for a free
  // lock use the copy as a temporary.
  std::optional<ActiveTaskExecution> entry(std::string const& task_id) {
    return runtime->block_on(
        [](std::shared_ptr<SchedulerCore> core,
           std::string task_id) -> boost::asio::awaitable<std::optional<ActiveTaskExecution>> {
          auto read = co_await core->executions->lock.read();
          auto found = core->executions->entries.find(task_id);
          if (found == core->executions->entries.end()) co_return std::nullopt;
          co_return found->second;
        }(core, task_id));
  }

  // Three outcomes: an error when the reservation is refused, success with no value for a run that
  // has no session, and otherwise the reserved session with the run's share of its lock.
  std::expected<std::optional<ReservedExecutionSession>, std::string> reserve(
      Task const& task, std::string execution_id) {
    return runtime->block_on(
        reserve_claimed_execution_session(core, *store, task, std::move(execution_id)));
  }
  Task stored(std::string const& id) { return runtime->block_on(store->get(id)).value(); }

  // Whether the session's lifecycle lock is free right now.
  bool lock_free(std::string const& session_id) {
    std::vector<std::string> keys{session_id};
    auto locks = runtime->block_on(session_lifecycle.locks_for(std::move(keys)));
    // The result of try_lock is a temporary, so a lock taken by this probe lasts no longer than
    // the statement.
    return locks.at(0)->try_lock().has_value();
  }
  // Waits (in real time, as long as a fault would need) for the watcher to sleep again.
  bool sleeping(std::size_t count = 1) {
    return test_support::eventually([&] { return clock.sleeper_count() == count; });
  }
  // The detached watcher holds the only other reference to the core.
  bool watcher_ended() {
    // The fixture's own pointer is the one reference left. This holds only while the test keeps no
    // other copy of the core.
    return test_support::eventually([&] { return core.use_count() == 1; });
  }
  void write_sessions(std::string const& content) {
    test_support::write_file(sessions_file(), content);
  }

  test_support::ScratchDir scratch;
  // The clock and the registries are declared before the runtime and thus destroyed after it,
  // because work on its threads uses them.
  runtime::ManualClock clock;
  LifecycleRegistry task_control;
  LifecycleRegistry session_lifecycle;
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>(
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "tres"});
  std::shared_ptr<ReservationEvents> events = std::make_shared<ReservationEvents>();
  std::shared_ptr<task_store::TaskStore> store;
  std::shared_ptr<SchedulerCore> core;
};

// Preselected text is trimmed and counts if anything is left; then comes the first listed session,
// taken as it stands (" a" keeps its blank); then a new id. Modes other than single-session skip
// both and get a new id.
TEST(SessionSelection, picks_the_task_session_or_a_fresh_one) {
  struct Case {
    std::string name;
    std::optional<TaskRunMode> run_mode;
    std::optional<std::string> preselected;
    std::vector<std::string> session_ids;
    std::optional<std::string> want;  // none: a fresh id
  } const cases[] = {
      {"preselected is trimmed", TaskRunMode::single_session, " s1 ", {"s0"}, "s1"},
      {"blank preselected falls to the first listed",
       TaskRunMode::single_session,
       " \t",
       {" a", "b"},
       " a"},
      {"nothing bound", TaskRunMode::single_session, std::nullopt, {}, std::nullopt},
      {"new-session ignores its sessions", TaskRunMode::new_session, "s1", {"s1"}, std::nullopt},
      {"no run mode is new-session", std::nullopt, "s1", {"s1"}, std::nullopt},
  };
  for (auto const& c : cases) {
    Task task = reservation_task("t", c.run_mode);
    task.preselected_session_id = c.preselected;
    task.session_ids = c.session_ids;
    auto const chosen = select_execution_session(task);
    if (c.want)
      EXPECT_EQ(chosen, *c.want) << c.name;
    else
      EXPECT_TRUE(is_fresh_id(chosen)) << c.name << ": " << chosen;
  }
  auto task = reservation_task("t", std::nullopt);
  // For a task with nothing to reuse, two calls give two different ids, so the choice has to be
  // made once and carried along, not asked for again.
  EXPECT_NE(select_execution_session(task), select_execution_session(task));
}

// The new id goes to the end of the task's session list and leaves the preselection empty. The
// second claim shows that a later run does not pick up the first one's session.
TEST_F(Reservation, a_new_session_run_gets_a_fresh_unborn_session_appended_but_never_preselected) {
  open({reservation_task("t1", TaskRunMode::new_session)});
  register_claim("t1", "e1");
  auto first = reserve(stored("t1"), "e1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  auto const& reserved = **first;
  EXPECT_TRUE(is_fresh_id(reserved.session_id)) << reserved.session_id;
  EXPECT_TRUE(reserved.unborn);
  ASSERT_TRUE(reserved.lifecycle_hold);
  EXPECT_FALSE(lock_free(reserved.session_id));

  auto const registered = entry("t1").value();
  EXPECT_EQ(registered.session_id, reserved.session_id);
  ASSERT_TRUE(registered.pending_session_birth);
  EXPECT_EQ(registered.pending_session_birth->session_id, reserved.session_id);
  // The same guard object, not a second lock: the run and the entry share it, and the session
  // stays locked until both have let go.
  EXPECT_EQ(registered.pending_session_birth->lifecycle_hold, reserved.lifecycle_hold);
  EXPECT_TRUE(sleeping()) << "an unborn session is watched";

  auto task = stored("t1");
  EXPECT_EQ(task.session_ids, std::vector<std::string>{reserved.session_id});
  EXPECT_FALSE(task.preselected_session_id);
  // A single append event and no rebind, since no earlier session was replaced.
  EXPECT_EQ(events->texts(),
            std::vector<std::string>{"task:session-appended {\"sessionId\":\"" +
                                     reserved.session_id + "\",\"taskId\":\"t1\"}"});

  register_claim("t1", "e2");
  auto second = reserve(stored("t1"), "e2");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*second)->session_id, reserved.session_id);
  EXPECT_EQ(stored("t1").session_ids,
            (std::vector<std::string>{reserved.session_id, (*second)->session_id}));
}

// The blank preselection is passed over and "a" is taken as the first in the task's own list,
// although the session file names "b" first. Since "a" has stored data and is already listed,
// there is nothing to record.
TEST_F(Reservation, a_single_session_run_reuses_a_born_session_without_writing) {
  Task task = reservation_task("t1", TaskRunMode::single_session);
  task.preselected_session_id = "  ";
  task.session_ids = {"a", "b"};
  open({task});
  write_sessions("[{\"id\":\"b\"},{\"id\":\"a\",\"runtime\":\"codex\"}]");
  auto const before = stored("t1");
  register_claim("t1", "e1");
  auto reserved = reserve(before, "e1");
  ASSERT_TRUE(reserved && reserved->has_value()) << (reserved ? "none" : reserved.error());
  EXPECT_EQ((*reserved)->session_id, "a");
  EXPECT_FALSE((*reserved)->unborn);
  EXPECT_TRUE(events->texts().empty());
  EXPECT_EQ(stored("t1").updated_at, before.updated_at) << "nothing written";
  auto const registered = entry("t1").value();
  EXPECT_EQ(registered.session_id, "a");
  EXPECT_FALSE(registered.pending_session_birth);
  EXPECT_EQ(clock.sleeper_count(), 0u) << "a born session has no watcher";

  EXPECT_FALSE(lock_free("a"));
  // For a born session the entry keeps no share of the lock, so dropping the run's reservation is
  // enough to free it.
  reserved->reset();
  EXPECT_TRUE(lock_free("a")) << "the run's share was the only one";
}

// Two tasks whose chosen session is not yet in their list. Both get it appended, but the
// preselection stays as it was: " s1 " keeps its blanks and the unbound task still has none.
TEST_F(Reservation, a_single_session_run_records_the_trimmed_or_a_fresh_session) {
  Task padded = reservation_task("padded", TaskRunMode::single_session);
  padded.preselected_session_id = " s1 ";
  Task unbound = reservation_task("unbound", TaskRunMode::single_session);
  open({padded, unbound});
  write_sessions(R"([{"id":"s1"}])");

  register_claim("padded", "e1");
  auto trimmed = reserve(stored("padded"), "e1");
  ASSERT_TRUE(trimmed && trimmed->has_value());
  EXPECT_EQ((*trimmed)->session_id, "s1");
  EXPECT_FALSE((*trimmed)->unborn);
  EXPECT_EQ(stored("padded").session_ids, std::vector<std::string>{"s1"})
      << "the trimmed id is not among the bound ones, so it is recorded";
  EXPECT_EQ(stored("padded").preselected_session_id, " s1 ");

  register_claim("unbound", "e2");
  auto fresh = reserve(stored("unbound"), "e2");
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_TRUE((*fresh)->unborn);
  auto const recorded = stored("unbound");
  EXPECT_EQ(recorded.session_ids, std::vector<std::string>{(*fresh)->session_id});
  EXPECT_FALSE(recorded.preselected_session_id);
  // With no preselection the first listed session is chosen, which is now the recorded one.
  EXPECT_EQ(select_execution_session(recorded), (*fresh)->session_id) << "the next run reuses it";
}

// "gone" is bound to the task, but there is no session file to back it, so the run moves to a new
// session. Compare the unbound task, whose new session replaces nothing and raises no rebind
// event.
TEST_F(Reservation, a_bound_session_without_stored_data_is_rebound_to_a_fresh_one) {
  Task task = reservation_task("t1", TaskRunMode::single_session);
  task.preselected_session_id = "gone";
  task.session_ids = {"gone"};
  open({task});
  register_claim("t1", "e1");
  auto reserved = reserve(stored("t1"), "e1");
  ASSERT_TRUE(reserved && reserved->has_value()) << (reserved ? "none" : reserved.error());
  std::string const fresh = (*reserved)->session_id;
  EXPECT_TRUE(is_fresh_id(fresh)) << fresh;
  EXPECT_TRUE((*reserved)->unborn);

  auto const rebound = stored("t1");
  // The preselection has to move here: "gone" stays first in the list, so without it the next run
  // would choose the lost session again.
  EXPECT_EQ(rebound.preselected_session_id, fresh);
  EXPECT_EQ(rebound.session_ids, (std::vector<std::string>{"gone", fresh}));
  // The order matters: the append is announced before the rebind that refers to the new session.
  EXPECT_EQ(events->texts(),
            (std::vector<std::string>{
                "task:session-appended {\"sessionId\":\"" + fresh + "\",\"taskId\":\"t1\"}",
                "task:session-rebound "
                "{\"reason\":\"session_missing\",\"replacedSessionId\":\"gone\",\"sessionId\":\"" +
                    fresh + "\",\"taskId\":\"t1\"}"}));
  EXPECT_TRUE(lock_free("gone")) << "the replaced session's lock is let go";
  EXPECT_FALSE(lock_free(fresh));
  EXPECT_EQ(entry("t1")->pending_session_birth->session_id, fresh);
}

// The managed kind decides before the session list is looked at: the result is a success without a
// value, and "s1" is neither locked nor written to the entry although the task lists it.
TEST_F(Reservation, a_memory_batch_run_has_no_session) {
  Task task = reservation_task("batch", TaskRunMode::single_session);
  task.managed_kind = "memory_auto_update_batch";
  task.session_ids = {"s1"};
  open({task});
  register_claim("batch", "e1");
  auto reserved = reserve(stored("batch"), "e1");
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(reserved->has_value());
  EXPECT_TRUE(events->texts().empty());
  EXPECT_FALSE(entry("batch")->session_id);
  EXPECT_TRUE(lock_free("s1"));
}

// The store is written before the claim is checked for the last time. A refused run therefore
// leaves its new session in the task's list, but it lets the lock go, leaves the entry's session
// fields empty and starts no watcher.
TEST_F(Reservation, a_claim_that_no_longer_stands_is_refused_with_the_session_recorded) {
  struct Case {
    std::string name;
    std::optional<std::string> entry_execution;  // none: no entry
    bool canceled;
  } const cases[] = {
      {"canceled by a stop", "e1", true},
      {"another claim", "e-other", false},
      {"no entry", std::nullopt, false},
  };
  for (auto const& c : cases) {
    // Reopening rewrites the task file, so the session recorded by the previous case is gone and
    // the expected count is again one.
    open({reservation_task("t1", TaskRunMode::single_session)});
    if (c.entry_execution) register_claim("t1", *c.entry_execution, c.canceled);
    auto refused = reserve(stored("t1"), "e1");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), kCanceledBeforeDispatch) << c.name;
    auto const recorded = stored("t1");
    ASSERT_EQ(recorded.session_ids.size(), 1u) << c.name;
    EXPECT_TRUE(lock_free(recorded.session_ids[0])) << c.name;
    if (c.entry_execution) {
      EXPECT_FALSE(entry("t1")->session_id) << c.name;
      EXPECT_FALSE(entry("t1")->pending_session_birth) << c.name;
    }
    EXPECT_EQ(clock.sleeper_count(), 0u) << c.name;
    runtime->block_on([](std::shared_ptr<SchedulerCore> core) -> boost::asio::awaitable<void> {
      auto write = co_await core->executions->lock.write();
      core->executions->entries.clear();
    }(core));
  }
}

// The second line does not parse, which makes the store read-only. The session lock is taken
// before the store refuses the reservation, so the failure path has to release it; the claim's
// entry is left without a session.
TEST_F(Reservation, a_read_only_store_refuses_and_releases_the_lock) {
  Task task = reservation_task("t1", TaskRunMode::single_session);
  task.session_ids = {"s1"};
  open_text(task.to_json_text() + "\n{not json\n");
  register_claim("t1", "e1");
  auto refused = reserve(task, "e1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("Task store is read-only because startup validation failed: "))
      << refused.error();
  EXPECT_TRUE(lock_free("s1"));
  EXPECT_FALSE(entry("t1")->session_id);
}

// The watcher checks at 0, 20 and 40 ms. The data appears between the second and third check, so
// the third clears the entry's pending birth, which drops the last share of the lock, and the
// watcher ends.
TEST_F(Reservation, the_watcher_sees_a_birth_at_its_third_check_and_lets_the_lock_go) {
  open({reservation_task("t1", TaskRunMode::new_session)});
  register_claim("t1", "e1");
  auto reserved = reserve(stored("t1"), "e1");
  ASSERT_TRUE(reserved && reserved->has_value());
  std::string const id = (*reserved)->session_id;
  reserved->reset();  // the run's share: the turn has ensured its sidecar
  // Waits until the first check is done and the watcher is asleep. Moving the clock earlier would
  // shift its later checks.
  ASSERT_TRUE(sleeping());
  EXPECT_FALSE(lock_free(id)) << "the entry's share keeps the unborn session locked";

  clock.advance(20ms);  // the second check finds nothing yet
  ASSERT_TRUE(sleeping());
  EXPECT_TRUE(entry("t1")->pending_session_birth);

  // The byte-order mark in front must not keep the watcher from reading the file.
  write_sessions("\xEF\xBB\xBF[{\"id\":\"" + id + "\"}]");  // the sidecar writes it at 30 ms
  clock.advance(20ms);
  ASSERT_TRUE(test_support::eventually([&] { return !entry("t1")->pending_session_birth; }));
  EXPECT_TRUE(watcher_ended());
  EXPECT_TRUE(lock_free(id));
  EXPECT_EQ(entry("t1")->session_id, id) << "the entry still names the session";
}

// Check 1 runs at once, and the loop's 50 steps of 20 ms bring checks 2 to 51, at 1000 ms of
// manual time. From then on the wait is 250 ms.
TEST_F(Reservation, the_watcher_slows_down_after_fifty_quick_checks) {
  open({reservation_task("t1", TaskRunMode::new_session)});
  register_claim("t1", "e1");
  auto reserved = reserve(stored("t1"), "e1");
  ASSERT_TRUE(reserved && reserved->has_value());
  ASSERT_TRUE(sleeping());
  for (int check = 2; check <= 51; ++check) {
    clock.advance(20ms);
    ASSERT_TRUE(sleeping()) << "check " << check;
  }
  // These 20 ms would wake a watcher still on the short interval. 20 + 229 = 249 ms leave it
  // asleep, and the last millisecond completes the 250.
  clock.advance(20ms);
  EXPECT_EQ(clock.sleeper_count(), 1u) << "the 51st check waits 250 ms";
  clock.advance(229ms);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(entry("t1")->pending_session_birth);
  // No session file was written, so check 52 finds nothing either and the watcher goes back to
  // sleep without giving up.
  ASSERT_TRUE(sleeping());
}

// A watcher belongs to one execution and one session. When it wakes and the entry carries another
// birth, it must end without clearing that birth or dropping its hold.
TEST_F(Reservation, a_replaced_birth_ends_the_old_watcher_without_touching_the_new_one) {
  open({reservation_task("t1", TaskRunMode::new_session)});
  register_claim("t1", "e1");
  auto old_reservation = reserve(stored("t1"), "e1");
  ASSERT_TRUE(old_reservation && old_reservation->has_value());
  ASSERT_TRUE(sleeping());
  std::string const old_id = (*old_reservation)->session_id;
  // Drops the run's share, so the entry's pending birth is what still keeps the old session
  // locked.
  old_reservation->reset();

  // A later claim of the task registered its own unborn session meanwhile.
  auto newer_hold = std::make_shared<LifecycleGuard>();
  runtime->block_on([](std::shared_ptr<SchedulerCore> core,
                       SharedLifecycleGuard hold) -> boost::asio::awaitable<void> {
    auto write = co_await core->executions->lock.write();
    auto& entry = core->executions->entries["t1"];
    entry = ActiveTaskExecution{};
    entry.execution_id = "e2";
    entry.session_id = "newer";
    entry.pending_session_birth =
        PendingSessionBirth{.session_id = "newer", .lifecycle_hold = hold};
  }(core, newer_hold));
  EXPECT_TRUE(lock_free(old_id)) << "the replaced birth's share went with it";

  clock.advance(20ms);
  EXPECT_TRUE(watcher_ended());
  auto const newer = entry("t1").value();
  ASSERT_TRUE(newer.pending_session_birth);
  EXPECT_EQ(newer.pending_session_birth->session_id, "newer");
  // The same pointer as before shows that the old watcher neither cleared nor replaced the newer
  // birth.
  EXPECT_EQ(newer.pending_session_birth->lifecycle_hold, newer_hold);
}

// Clearing succeeds when task, execution and session all match a pending birth. Each of the first
// three calls has one of them wrong and must leave birth and lock as they are; the repeated call
// at the end finds nothing left to clear and returns false.
TEST_F(Reservation, clearing_a_birth_matches_the_execution_and_the_session) {
  open({reservation_task("t1", TaskRunMode::new_session)});
  register_claim("t1", "e1");
  auto reserved = reserve(stored("t1"), "e1");
  ASSERT_TRUE(reserved && reserved->has_value());
  std::string const id = (*reserved)->session_id;
  reserved->reset();

  EXPECT_FALSE(runtime->block_on(clear_pending_session_birth(*core, "t1", "e-other", id)));
  EXPECT_FALSE(
      runtime->block_on(clear_pending_session_birth(*core, "t1", "e1", "another-session")));
  EXPECT_FALSE(runtime->block_on(clear_pending_session_birth(*core, "t-none", "e1", id)));
  EXPECT_TRUE(entry("t1")->pending_session_birth);
  EXPECT_FALSE(lock_free(id));

  EXPECT_TRUE(runtime->block_on(clear_pending_session_birth(*core, "t1", "e1", id)));
  EXPECT_FALSE(entry("t1")->pending_session_birth);
  // The run's share was dropped above, so clearing the entry's share frees the session.
  EXPECT_TRUE(lock_free(id));
  EXPECT_FALSE(runtime->block_on(clear_pending_session_birth(*core, "t1", "e1", id)));
  clock.advance(20ms);
  EXPECT_TRUE(watcher_ended()) << "the watcher finds its birth gone";
}

// Anything but an array holding an object with exactly this id as text counts as no stored data.
// Unreadable or absent files give false as well, not an error.
TEST_F(Reservation, stored_session_data_counts_only_as_an_array_row_with_a_text_id) {
  open({});
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool exists;
  } const cases[] = {
      {"plain array", R"([{"id":"x"},{"id":"s1"}])", true},
      {"byte-order mark", "\xEF\xBB\xBF[{\"id\":\"s1\"}]", true},
      {"object top level", R"({"id":"s1"})", false},
      {"numeric id", R"([{"id":1}])", false},
      {"other ids only", R"([{"id":"s10"}])", false},
      {"not JSON", "[{", false},
      {"no file", std::nullopt, false},
  };
  for (auto const& c : cases) {
    // Removed before each case, so the one without a file does not see the content of the case
    // before it.
    std::filesystem::remove(sessions_file());
    if (c.content) write_sessions(*c.content);
    // Asks for "1" where the file holds the number 1, so turning numbers into text would be
    // noticed. The "s10" row likewise catches a comparison by prefix when "s1" is asked for.
    std::string const id = c.name == "numeric id" ? "1" : "s1";
    EXPECT_EQ(runtime->block_on(session_metadata_exists(*core, id)), c.exists) << c.name;
  }
}

// Two sources of ownership: the executions map, where "x" belongs to an entry with no stored task,
// and the stored tasks, where the running recurring one protects "p". Deleted and stopped tasks
// list their sessions but do not protect them.
TEST_F(Reservation, a_session_is_persistently_owned_by_a_live_run_or_a_protecting_task) {
  Task protecting = reservation_task("live", TaskRunMode::single_session);
  protecting.session_ids = {"p"};
  Task removed = reservation_task("removed", TaskRunMode::single_session);
  removed.session_ids = {"d"};
  removed.deleted = true;
  removed.status = TaskStatus::deleted;
  Task stopped = reservation_task("stopped", TaskRunMode::single_session);
  stopped.session_ids = {"q"};
  stopped.status = TaskStatus::stopped;
  open({protecting, removed, stopped});
  register_claim("unlisted", "e1");
  runtime->block_on([](std::shared_ptr<SchedulerCore> core) -> boost::asio::awaitable<void> {
    auto write = co_await core->executions->lock.write();
    // Sets the session by hand, as register_claim leaves it empty.
    core->executions->entries["unlisted"].session_id = "x";
  }(core));

  struct Case {
    std::string session;
    bool owned;
  } const cases[] = {{"x", true}, {"p", true}, {"d", false}, {"q", false}, {"nobody", false}};
  for (auto const& c : cases)
    EXPECT_EQ(runtime->block_on(has_persistent_task_for_session(core, c.session)), c.owned)
        << c.session;

  // The scheduler now gets a null store. Ownership through a live run is still found, while "p",
  // known from the stored task alone, counts as not owned.
  store.reset();
  EXPECT_TRUE(runtime->block_on(has_persistent_task_for_session(core, "x")))
      << "the map alone still answers";
  EXPECT_FALSE(runtime->block_on(has_persistent_task_for_session(core, "p")));
}

}  // namespace
}  // namespace quillop::task_scheduler
