/*
 * Checks which sessions a task is bound to and which it protects, first on plain task values and
 * then through the store operations that change the binding. The store tests write a tasks file,
 * open the harness and run an operation, comparing result, memory, file and events. The locking
 * tests hold a session's lifecycle lock themselves, spawn an operation that has to queue for it,
 * and look at the locks while it waits. Their order is essential: the lock is taken before the
 * spawn and let go before the join, or the join would not return.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "task_center/task_op_error.hpp"
#include "task_store/session_binding.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskOpError;
using task_center::TaskRunMode;
using task_center::TaskStatus;
using testing::make_task;
using testing::StoreHarness;

// Sets only the id and the session fields. Tests about protection have to set the origin
// themselves, and the status and run mode where these matter.
Task bound_task(std::vector<std::string> session_ids, std::optional<std::string> preselected) {
  Task task;
  task.id = "t1";
  task.session_ids = std::move(session_ids);
  task.preselected_session_id = std::move(preselected);
  return task;
}

// The bound sessions are the listed ones and the preselected one as a single set. With "s2", a
// blank and "s1" listed and "s2" preselected, the blank goes, the repeat collapses, and "s1", "s2"
// remain. White space decides only whether an entry is dropped; " s1" is kept as it is and differs
// from "s1". Sorting is by byte, so "B" (0x42) comes before "a" (0x61).
TEST(SessionBindingRule, bound_sessions_are_sorted_without_blanks_or_repeats) {
  struct Case {
    std::string name;
    std::vector<std::string> session_ids;
    std::optional<std::string> preselected;
    std::vector<std::string> bound;
  };
  std::vector<Case> const cases = {
      {"preselected repeats a listed id", {"s2", " ", "s1"}, "s2", {"s1", "s2"}},
      {"only an empty entry", {""}, std::nullopt, {}},
      {"blank preselected is dropped", {"s1"}, "\t", {"s1"}},
      {"preselected not listed is added", {"s3"}, "s1", {"s1", "s3"}},
      {"kept entries are not trimmed", {" s1", "s1"}, std::nullopt, {" s1", "s1"}},
      {"unicode white space is blank", {"\u3000", "s1"}, std::nullopt, {"s1"}},
      {"sorted by bytes", {"b", "B", "a"}, std::nullopt, {"B", "a", "b"}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(task_bound_session_ids(bound_task(c.session_ids, c.preselected)), c.bound) << c.name;
  }
}

TEST(SessionBindingRule, protection_follows_origin_status_run_mode_and_deletion) {
  struct Case {
    std::string name;
    TaskDispatchOrigin origin;
    TaskStatus status;
    std::optional<TaskRunMode> run_mode;
    bool deleted;
    bool protects;
  };
  using enum TaskStatus;
  auto const attached = TaskDispatchOrigin::attached_session;
  auto const direct = TaskDispatchOrigin::direct;
  auto const aligned = TaskDispatchOrigin::ai_aligned;
  auto const single = TaskRunMode::single_session;
  auto const fresh = TaskRunMode::new_session;
  std::vector<Case> const cases = {
      {"attached, deleted and running", attached, running, std::nullopt, true, false},
      {"attached todo", attached, todo, std::nullopt, false, true},
      {"attached running", attached, running, std::nullopt, false, true},
      {"attached verifying", attached, verifying, std::nullopt, false, true},
      {"attached blocked", attached, blocked, std::nullopt, false, true},
      {"attached stopped", attached, stopped, std::nullopt, false, true},
      {"attached done", attached, done, std::nullopt, false, false},
      {"attached archived", attached, archived, std::nullopt, false, false},
      {"attached with status deleted", attached, TaskStatus::deleted, std::nullopt, false, false},
      {"direct running single", direct, running, single, false, true},
      {"direct running single but deleted", direct, running, single, true, false},
      {"direct running new-session", direct, running, fresh, false, false},
      {"direct running without run mode", direct, running, std::nullopt, false, false},
      {"direct todo single", direct, todo, single, false, false},
      {"direct verifying single", direct, verifying, single, false, false},
      {"aligned running single", aligned, running, single, false, true},
      {"aligned stopped single", aligned, stopped, single, false, false},
  };
  for (auto const& c : cases) {
    // The sessions go in unsorted, so the expected list also shows that the protected ids come out
    // sorted.
    Task task = bound_task({"s2", "s1"}, std::nullopt);
    task.dispatch_origin = c.origin;
    task.status = c.status;
    task.run_mode = c.run_mode;
    task.deleted = c.deleted;
    EXPECT_EQ(task_protects_sessions(task), c.protects) << c.name;
    // Protection is all or nothing: the list holds each bound session or is empty, and the
    // question about a single session must agree with it.
    auto const expected =
        c.protects ? std::vector<std::string>{"s1", "s2"} : std::vector<std::string>{};
    EXPECT_EQ(task_protected_session_ids(task), expected) << c.name;
    EXPECT_EQ(task_protects_session_identity(task, "s1"), c.protects) << c.name;
  }
}

// The preselected session is protected although it is not in the list. The id asked about is taken
// literally, so a leading space makes it another session, and an empty id matches nothing.
TEST(SessionBindingRule, the_session_asked_about_is_compared_untrimmed) {
  Task task = bound_task({"s1"}, "s2");
  task.dispatch_origin = TaskDispatchOrigin::attached_session;
  EXPECT_TRUE(task_protects_session_identity(task, "s1"));
  EXPECT_TRUE(task_protects_session_identity(task, "s2"));
  EXPECT_FALSE(task_protects_session_identity(task, " s1"));
  EXPECT_FALSE(task_protects_session_identity(task, "s3"));
  EXPECT_FALSE(task_protects_session_identity(task, ""));
}

// These functions return a changed copy and leave the given task alone, which is why one constant
// task serves all the checks. Appending an id that is already listed adds no second entry, and
// appending does not touch the preselected session.
TEST(SessionBindingRule, projected_changes_append_once_and_set_the_execution_session) {
  Task const task = bound_task({"s1"}, "s0");
  EXPECT_EQ(with_session_appended(task, "s1").session_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(with_session_appended(task, "s2").session_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(with_session_appended(task, "s2").preselected_session_id, "s0");

  // Setting the execution session replaces "s0" by "s2" and also lists "s2". The former "s0" is
  // not moved into the list, so the task is no longer bound to it afterwards.
  Task const executed = with_execution_session(task, "s2");
  EXPECT_EQ(executed.preselected_session_id, "s2");
  EXPECT_EQ(executed.session_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(with_execution_session(task, "s1").session_ids, std::vector<std::string>{"s1"});
}

// A Boost.JSON object writes its keys in the order of insertion, so the payload functions have to
// insert them sorted. In the rebound call the new session comes before the one it replaces.
TEST(SessionBindingRule, event_payloads_name_their_keys_in_ascending_order) {
  EXPECT_EQ(boost::json::serialize(session_appended_payload("t1", "s1")),
            R"({"sessionId":"s1","taskId":"t1"})");
  EXPECT_EQ(
      boost::json::serialize(session_rebound_payload("t1", "s2", "s1")),
      R"({"reason":"session_missing","replacedSessionId":"s1","sessionId":"s2","taskId":"t1"})");
}

// The four binding operations, told apart by what they are asked to do.
enum class Operation { append, execution, append_held, execution_held };

// The strings are taken by value because a coroutine keeps its value parameters in its frame,
// where they last across suspensions. The store is only referred to and has to outlive the call.
// `replaced` matters to the held execution form alone; the other three ignore it.
boost::asio::awaitable<std::expected<Task, std::string>> bind_through(
    TaskStore& store, Operation operation, std::string task_id, std::string session_id,
    std::optional<std::string> replaced) {
  switch (operation) {
    case Operation::append:
      co_return co_await store.append_session(std::move(task_id), std::move(session_id));
    case Operation::execution:
      co_return co_await store.set_execution_session(std::move(task_id), std::move(session_id));
    case Operation::append_held:
      co_return co_await store.append_session_with_lifecycle_held(std::move(task_id),
                                                                  std::move(session_id));
    case Operation::execution_held:
      co_return co_await store.set_execution_session_with_lifecycle_held(
          std::move(task_id), std::move(session_id), std::move(replaced));
  }
  // Reached only for a value outside the enumeration; it gives the coroutine a result on that path
  // too.
  co_return std::unexpected(std::string("unknown operation"));
}

// True when nobody holds the lifecycle lock of any of `keys`.
bool sessions_free(StoreHarness& harness, std::vector<std::string> keys) {
  auto locks = harness.run(harness.session_lifecycle().locks_for(std::move(keys)));
  // Looks at the locks without taking them, so the answer is a snapshot and means something only
  // while no other work is changing them. An empty list of keys counts as free, which one locking
  // case below relies on.
  for (auto const& lock : locks) {
    if (lock->is_locked()) return false;
  }
  return true;
}

std::vector<std::string> names_of(std::vector<testing::RecordingNeighbours::Event> const& events) {
  std::vector<std::string> names;
  // Keeps the order of sending, so comparing the names also checks which event came first.
  for (auto const& event : events) names.push_back(event.name);
  return names;
}

// The operations differ in when they write. Appending a listed session is no change and leaves
// `updated_at` alone, while setting an execution session writes even if it is the same one. An
// appended event is sent only when the list grew, and a rebound event only when a replaced session
// was given.
TEST(SessionBindingStore, binds_sessions_and_announces_what_was_added) {
  struct Case {
    std::string name;
    Operation operation;
    std::string session_id;
    std::optional<std::string> replaced;
    std::vector<std::string> session_ids;    // afterwards
    std::optional<std::string> preselected;  // afterwards
    bool written;                            // updatedAt moves, the file is rewritten
    std::vector<std::string> events;
  };
  std::string const appended = "task:session-appended";
  std::string const rebound = "task:session-rebound";
  // In the rebind from "s1" to "s2" the replaced session stays in the list. The last row replaces
  // "s9", which the task does not list, and still announces the rebind, so the replaced id is
  // passed on without being looked up in the task.
  std::vector<Case> const cases = {
      {"append a new session",
       Operation::append,
       "s2",
       std::nullopt,
       {"s1", "s2"},
       "s1",
       true,
       {appended}},
      {"append a listed session changes nothing",
       Operation::append,
       "s1",
       std::nullopt,
       {"s1"},
       "s1",
       false,
       {}},
      {"held append of a new session",
       Operation::append_held,
       "s2",
       std::nullopt,
       {"s1", "s2"},
       "s1",
       true,
       {appended}},
      {"held append of a listed session",
       Operation::append_held,
       "s1",
       std::nullopt,
       {"s1"},
       "s1",
       false,
       {}},
      {"a new execution session",
       Operation::execution,
       "s2",
       std::nullopt,
       {"s1", "s2"},
       "s2",
       true,
       {appended}},
      {"the same execution session is written again",
       Operation::execution,
       "s1",
       std::nullopt,
       {"s1"},
       "s1",
       true,
       {}},
      {"a listed session becomes the execution session",
       Operation::execution_held,
       "s0",
       std::nullopt,
       {"s1", "s0"},
       "s0",
       true,
       {}},
      {"a rebind of a missing session",
       Operation::execution_held,
       "s2",
       "s1",
       {"s1", "s2"},
       "s2",
       true,
       {appended, rebound}},
      {"a rebind to a listed session sends only the rebind",
       Operation::execution_held,
       "s1",
       "s9",
       {"s1"},
       "s1",
       true,
       {rebound}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("bind-t1");
    stored.session_ids = {"s1"};
    stored.preselected_session_id = "s1";
    // The row for "s0" needs the session listed but not preselected, so that only the execution
    // session changes and no appended event is due.
    if (c.session_id == "s0") stored.session_ids = {"s1", "s0"};
    harness.write_tasks({stored});
    harness.open();
    // Moves the clock on so that a write shows in `updated_at`; without it the rows with and
    // without a write could look the same.
    harness.clock().advance(std::chrono::seconds(1));

    auto result = harness.run(
        bind_through(harness.store(), c.operation, stored.id, c.session_id, c.replaced));
    ASSERT_TRUE(result.has_value()) << result.error();
    Task expected = stored;
    expected.session_ids = c.session_ids;
    expected.preselected_session_id = c.preselected;
    if (c.written) expected.updated_at = harness.now();
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(harness.get(stored.id), expected);
    EXPECT_EQ(harness.read_tasks(), std::vector<Task>{expected});

    auto const events = harness.neighbours().events();
    EXPECT_EQ(names_of(events), c.events);
    for (auto const& event : events) {
      if (event.name == appended) {
        EXPECT_EQ(event.payload, session_appended_payload(stored.id, c.session_id));
      } else {
        // Rebound events are expected only in rows that name a replaced session, which is what the
        // dereference relies on.
        EXPECT_EQ(event.payload, session_rebound_payload(stored.id, c.session_id, *c.replaced));
      }
    }
  }
}

TEST(SessionBindingStore, an_unchanged_append_needs_no_write) {
  StoreHarness harness;
  Task stored = make_task("bind-no-write");
  stored.session_ids = {"s1"};
  harness.write_tasks({stored});
  harness.open();
  // Every rewrite fails from here on.
  std::filesystem::create_directories(harness.temporary_path() / "blocker");

  // Success proves that nothing was written, since a rewrite would have failed on the folder. The
  // task must also be equal as a whole, `updated_at` included.
  auto result = harness.run(harness.store().append_session(stored.id, "s1"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, stored);
}

// Each row ends in an error by one of three ways: the task is unknown, the store is read-only, or
// the file cannot be rewritten. An error return must release the locks taken so far, or the next
// operation on the same session or on the store would wait for ever.
TEST(SessionBindingStore, failures_change_nothing_send_nothing_and_hold_no_lock) {
  struct Case {
    std::string name;
    Operation operation;
    std::string id;
    bool read_only = false;
    bool write_fails = false;
    std::string error;  // beginning of the error text
  };
  std::vector<Case> const cases = {
      {"append to an unknown task", Operation::append, "bind-unknown", false, false,
       TaskOpError::not_found("bind-unknown").to_text()},
      {"execution session of an unknown task", Operation::execution, "bind-unknown", false, false,
       TaskOpError::not_found("bind-unknown").to_text()},
      {"held append to an unknown task", Operation::append_held, "bind-unknown", false, false,
       TaskOpError::not_found("bind-unknown").to_text()},
      {"held execution session of an unknown task", Operation::execution_held, "bind-unknown",
       false, false, TaskOpError::not_found("bind-unknown").to_text()},
      {"append on a read-only store", Operation::append, "bind-fails", true, false,
       "Task store is read-only because startup validation failed: "},
      {"held rebind on a read-only store", Operation::execution_held, "bind-fails", true, false,
       "Task store is read-only because startup validation failed: "},
      {"append whose write fails", Operation::append, "bind-fails", false, true,
       "Failed to open tasks tmp: "},
      {"execution session whose write fails", Operation::execution, "bind-fails", false, true,
       "Failed to open tasks tmp: "},
      {"held rebind whose write fails", Operation::execution_held, "bind-fails", false, true,
       "Failed to open tasks tmp: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("bind-fails");
    // An attached task protects its sessions, so the forms without `_held` really have session
    // locks to give back when the write fails.
    stored.dispatch_origin = TaskDispatchOrigin::attached_session;
    stored.session_ids = {"s1"};
    if (c.read_only) {
      // Here an array alone is enough to fail the start-up validation and make the store
      // read-only.
      harness.write_tasks_file("[]\n");
    } else {
      harness.write_tasks({stored});
    }
    harness.open();
    if (c.write_fails) std::filesystem::create_directories(harness.temporary_path() / "blocker");

    // Each operation gets the same arguments. The replaced "s1" has an effect only on the held
    // execution form.
    auto result = harness.run(bind_through(harness.store(), c.operation, c.id, "s2", "s1"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    // The read-only rows never put the task into the file, so there is nothing to compare for
    // them.
    if (!c.read_only) {
      EXPECT_EQ(harness.get("bind-fails"), stored);
    }
    EXPECT_TRUE(harness.neighbours().events().empty());
    EXPECT_TRUE(sessions_free(harness, {"s1", "s2"}));
    // A lock left behind would make this try come back empty. When it succeeds, the guard is a
    // temporary and is released at once.
    EXPECT_TRUE(harness.store().lock()->try_write().has_value());
  }
}

// Waits until someone queues for `lock`; fails the test after a minute rather than hanging.
void wait_for_waiter(runtime::KeyLock const& lock) {
  // Uses the steady clock rather than the harness clock, which stands still unless advanced and
  // would let this loop run on without limit.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (lock->waiter_count() == 0) {
    // Fails the test but leaves only this helper; the caller carries on after it.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nobody queued for the lock";
    std::this_thread::yield();
  }
}

// The locks to take follow from the task as it will be after the change, not as it is stored. The
// stored task is bound to "s0" and "s1". Appending "s2" keeps "s0" preselected, so all three are
// locked; making "s2" the execution session drops "s0", so only "s1" and "s2" are, and "s0" stays
// free for others.
TEST(SessionBindingStore, a_change_locks_the_sessions_the_task_will_protect_after_it) {
  using Operation =
      std::function<boost::asio::awaitable<std::expected<Task, std::string>>(TaskStore&)>;
  struct Case {
    std::string name;
    Operation operation;
    std::vector<std::string> locked;  // besides "s2", which the test holds
    std::vector<std::string> free;
  };
  std::vector<Case> const cases = {
      {"append keeps the stored execution session",
       [](TaskStore& store) { return store.append_session("bind-protects", "s2"); },
       {"s0", "s1"},
       {}},
      {"a new execution session replaces the stored one",
       [](TaskStore& store) { return store.set_execution_session("bind-protects", "s2"); },
       {"s1"},
       {"s0"}},
      {"an edit's execution session replaces the stored one",
       [](TaskStore& store) {
         // An ordinary edit can change the preselected session as well, so it has to lock by the
         // same rule as the binding operations.
         task_center::TaskUpdateInput input;
         input.id = "bind-protects";
         input.preselected_session_id = "s2";
         return store.update(std::move(input));
       },
       {"s1"},
       {"s0"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHarness harness;
    Task stored = make_task("bind-protects");
    stored.dispatch_origin = TaskDispatchOrigin::attached_session;
    stored.session_ids = {"s1"};
    stored.preselected_session_id = "s0";
    harness.write_tasks({stored});
    harness.open();

    // The test holds the last key in sorted order. The operation then stops with the earlier keys
    // already in hand, and these can be inspected; with an earlier key held, it would stop before
    // taking the others.
    auto held = harness.run(harness.session_lifecycle().acquire({"s2"}));
    auto const s2 = harness.run(harness.session_lifecycle().locks_for({"s2"})).at(0);
    // Spawned rather than run, because running it would block this thread, which still has to
    // release "s2".
    auto pending = harness.runtime().spawn(c.operation(harness.store()));
    // The sorted acquisition took every key before "s2" and now queues for it.
    wait_for_waiter(s2);
    auto const locked = harness.run(harness.session_lifecycle().locks_for(c.locked));
    for (auto const& lock : locked) EXPECT_TRUE(lock->is_locked());
    EXPECT_TRUE(sessions_free(harness, c.free));
    // Shows that the operation is still queued, so the states just read belong to the waiting
    // phase and not to a finished call.
    EXPECT_FALSE(pending.is_finished());

    // Assigning an empty guard releases "s2". Without it the join on the next line would wait for
    // ever.
    held = LifecycleGuard{};
    auto result = harness.run(pending.join());
    ASSERT_TRUE(result.has_value());
    // Two results are nested: the outer one says whether the spawned work ended normally, the
    // inner one what the store answered.
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_TRUE(sessions_free(harness, {"s0", "s1", "s2"}));
  }
}

TEST(SessionBindingStore, the_held_forms_take_no_session_lock_of_their_own) {
  StoreHarness harness;
  Task stored = make_task("bind-held");
  stored.dispatch_origin = TaskDispatchOrigin::attached_session;
  stored.session_ids = {"s1"};
  harness.write_tasks({stored});
  harness.open();

  // The caller holds the sessions it binds; taking them again would wait for ever.
  auto held = harness.run(harness.session_lifecycle().acquire({"s1", "s2"}));
  // Returning at all is the main check here: if this form locked "s2" itself, it would wait for
  // the guard held above.
  auto appended = harness.run(harness.store().append_session_with_lifecycle_held(stored.id, "s2"));
  ASSERT_TRUE(appended.has_value()) << appended.error();
  auto rebound =
      harness.run(harness.store().set_execution_session_with_lifecycle_held(stored.id, "s1", "s2"));
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  // The replaced "s2" stays listed and only the preselected session moves to "s1". Nothing is
  // added, because "s1" was listed before.
  EXPECT_EQ(rebound->session_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(rebound->preselected_session_id, "s1");
}

// The sessions to lock are worked out from the task before waiting and again under the write lock.
// If the two sets differ, the locks in hand do not cover the task as it now is, and the attempt
// starts over with the new set.
TEST(SessionBindingStore, the_locked_set_follows_a_change_made_while_the_locks_were_awaited) {
  StoreHarness harness;
  Task stored = make_task("bind-retry");
  stored.dispatch_origin = TaskDispatchOrigin::attached_session;
  stored.session_ids = {"s1"};
  harness.write_tasks({stored});
  harness.open();

  auto held = harness.run(harness.session_lifecycle().acquire({"s1"}));
  // Atomic because the projection runs in the spawned work while the test has its own thread.
  std::atomic<int> projections = 0;
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future();
  TaskStore::SessionProjection projection = [&](Task const& task) {
    // Only the first call may fulfil the promise; a second `set_value` would throw.
    if (projections.fetch_add(1) == 0) first_read.set_value();
    return task_protected_session_ids(task);
  };
  auto locking =
      harness.runtime().spawn(harness.store().lock_for_session_protection(stored.id, projection));
  // Makes sure that the first set was computed from the old task. If the commit came earlier, the
  // first attempt would already see "s2" and no restart would take place.
  first_read_done.wait();

  // While the first attempt waits for "s1", another writer binds "s2": the set computed
  // under the write lock then differs from the one locked, and the attempt starts over.
  TaskStore::Change<Task> bind_s2 = [](TaskMap& copy) -> std::expected<Task, std::string> {
    // The map holds pointers to tasks, so the task is copied, changed and put back. The stored
    // one, which the store's current map still refers to, is not edited.
    Task task = *copy.at("bind-retry");
    task.session_ids.push_back("s2");
    return put_task(copy, std::move(task));
  };
  // This commit goes through while the first attempt waits, so that attempt cannot be holding the
  // write lock while it queues for sessions.
  ASSERT_TRUE(harness.run(harness.store().commit<Task>(bind_s2)).has_value());
  held = LifecycleGuard{};

  auto locked = harness.run(locking.join());
  ASSERT_TRUE(locked.has_value());
  ASSERT_TRUE(locked->has_value()) << locked->error();
  // Two calls for each of two attempts. The first attempt sees "s1" and then "s1", "s2", and
  // starts over; the second sees "s1", "s2" both times and keeps its locks.
  EXPECT_EQ(projections.load(), 4);
  EXPECT_EQ((*locked)->sessions.size(), 2u);
  // The write lock is handed over together with the session locks, so the caller can make its
  // change before anyone else alters the task.
  EXPECT_TRUE((*locked)->write.owns_lock());
  EXPECT_EQ((*locked)->write.kind(), runtime::LockKind::write);
}

// The first read finds the task and the look-up after the wait does not, so the missing task has
// to be handled there too. The caller gets the same error as for an id that was unknown from the
// start.
TEST(SessionBindingStore, a_task_removed_while_the_locks_were_awaited_is_not_found) {
  StoreHarness harness;
  Task stored = make_task("bind-gone");
  stored.dispatch_origin = TaskDispatchOrigin::attached_session;
  stored.session_ids = {"s1"};
  harness.write_tasks({stored});
  harness.open();

  auto held = harness.run(harness.session_lifecycle().acquire({"s1"}));
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future();
  std::atomic<bool> signalled = false;
  TaskStore::SessionProjection projection = [&](Task const& task) {
    // The exchange returns the previous value, so only the first call sees false and fulfils the
    // promise, however often the projection is called.
    if (!signalled.exchange(true)) first_read.set_value();
    return task_protected_session_ids(task);
  };
  auto locking =
      harness.runtime().spawn(harness.store().lock_for_session_protection(stored.id, projection));
  first_read_done.wait();
  TaskStore::Change<bool> drop = [](TaskMap& copy) -> std::expected<bool, std::string> {
    return copy.erase("bind-gone") == 1;
  };
  ASSERT_TRUE(harness.run(harness.store().commit<bool>(drop)).has_value());
  // Released only after the removal is committed, so the waiting attempt gets its session lock
  // when the task is already gone.
  held = LifecycleGuard{};

  auto locked = harness.run(locking.join());
  ASSERT_TRUE(locked.has_value());
  ASSERT_FALSE(locked->has_value());
  EXPECT_EQ(locked->error(), TaskOpError::not_found("bind-gone").to_text());
  // The error carries no guards, so both the session lock and the write lock must be free again by
  // now.
  EXPECT_TRUE(sessions_free(harness, {"s1"}));
  EXPECT_TRUE(harness.store().lock()->try_write().has_value());
}

}  // namespace
}  // namespace quillop::task_store
