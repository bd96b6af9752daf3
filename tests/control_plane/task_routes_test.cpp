// The task routes' handlers over a real task store and scheduler on a scratch folder: what
// each answers, what it changes, and which lock it waits for.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "control_plane/identity.hpp"
#include "control_plane/task_edit_routes.hpp"
#include "control_plane/task_read_routes.hpp"
#include "control_plane/task_routes.hpp"
#include "control_plane/task_turn_routes.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "net/management_api/exchange.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "sidecar/manager.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"
#include "thought/thought.hpp"
#include "thought/thought_store.hpp"

namespace quillop::control_plane::task_routes_tests {
namespace {

namespace api = net::management_api;
using task_center::Task;
using task_center::TaskStatus;
using Handler = TaskRouteHandler;

// Tests splice this text unescaped between JSON quotes and compare it with the whole answer body,
// so one changed character in the routes' wording fails them.
std::string const kManagedRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// Takes the store's events and keeps them in memory in order of arrival. The store emits from the
// runtime's threads while a test reads from its own, so both sides go through the mutex.
class EventRecorder final : public log::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // Name and payload are joined by one space, and `sent` depends on exactly that separator.
    sent_.push_back(std::string(event) + " " + std::string(payload_json));
    return {};
  }
  std::expected<void, std::string> show_notification(std::string, std::string) override {
    return {};
  }
  // Returns whole lines, name included, so a test can compare the payload and the number of
  // announcements in one step. The result is a copy and stays valid while more events arrive.
  std::vector<std::string> sent(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> matching;
    // The space added to the name makes the match exact: asking for "task:session" does not pick
    // up "task:session-appended {...}", because the character after the shared prefix is a hyphen.
    for (auto const& line : sent_)
      if (line.starts_with(std::string(event) + " ")) matching.push_back(line);
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Builds a task that is complete enough to be written to the store's file and read back.
// `updated_at` is a parameter because the list route orders by it.
Task make_task(std::string id, TaskStatus status, std::int64_t updated_at) {
  Task task;
  // Recurring: the store settles a "once" task it finds running when it opens.
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  // The name must be built before `id` is moved from on the next line; the other way round it
  // would be made from a moved-from string.
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = 1'000;
  task.updated_at = updated_at;
  task.status = status;
  return task;
}

// Gives the task a trigger, which is what makes the get route read and show a trigger state. A
// task straight from `make_task` has no trigger, so its answer carries no such field.
Task with_command_detector(Task task) {
  task.trigger = task_center::TaskTrigger{
      .source = task_center::TaskTriggerSource::time,
      .detector = task_center::CommandDetector{
          .command = {.executable = "/bin/true", .args = {}, .cwd = {}}, .timeout_ms = {}}};
  return task;
}

// A store over a scratch folder, a scheduler over it, a sidecar registry, the routes'
// context, and a recorder of the store's events.
class TaskRoutesFixture {
 public:
  // Builds the parts in the order they depend on each other: the task file, the store that reads
  // it on opening, the scheduler that asks for the store, then the context handed to the handlers.
  // With `with_store` false, `store_` stays null and the handlers see a context without a store;
  // the tasks passed in are then ignored.
  explicit TaskRoutesFixture(std::vector<Task> const& tasks, bool with_store = true) {
    if (with_store) {
      std::string text;
      // One JSON object per line. The file has to be there before `open` runs, since that is how
      // the tasks get into the store.
      for (auto const& task : tasks) text += task.to_json_text() + "\n";
      test_support::write_file(scratch_.path() / "tasks.jsonl", text);
      // The callback below captures this copy of the shared pointer instead of `this`, so the
      // recorder stays alive for as long as the store may ask for it.
      auto events = events_;
      store_ = task_store::TaskStore::open(
          scratch_.path(),
          task_store::StoreContext{.runtime = runtime_.get(),
                                   .task_control = &task_control_,
                                   .session_lifecycle = &session_lifecycle_,
                                   .neighbours = task_store::idle_neighbours([events] {
                                     return std::static_pointer_cast<log::EventSink>(events);
                                   }),
                                   .clock = &clock_});
    }
    // Copied for the scheduler's callback for the same reason. It is null in a fixture without a
    // store, and the callback then returns null.
    auto store = store_;
    scheduler_ = task_scheduler::TaskSchedulerController::create(
        task_scheduler::SchedulerContext{.runtime = runtime_.get(),
                                         .clock = &clock_,
                                         .timings = {},
                                         .task_control = &task_control_,
                                         .session_lifecycle = &session_lifecycle_,
                                         .store = [store] { return store; },
                                         .triggers = task_scheduler::idle_trigger_states(),
                                         .run_detector = {}});
    // Handlers reach the registry through the cell, so it is filled before any request can run.
    // Sessions added later by `register_session` go into this same registry.
    cell_.set(registry_);
    // `thoughts` starts out null, which the delete route has to accept; tests that need a thought
    // store assign one through `context()`.
    context_ = TaskRouteContext{.tasks = store_,
                                .scheduler = scheduler_,
                                .thoughts = nullptr,
                                .sidecars = &cell_,
                                .app = {},
                                .clock = &clock_};
  }
  // Stops the runtime before any member is destroyed. `runtime_` is declared ahead of the
  // scheduler, the cell and the context, so members alone would be torn down in an order that
  // leaves its workers running while the things they use are already gone.
  ~TaskRoutesFixture() { runtime_->stop(std::chrono::milliseconds(500)); }

  // Calls the handler directly, past the router, so the path is only a filler. The query is given
  // in its raw encoded form, and decoding it is part of what the tests exercise.
  api::Answer get(Handler handler, std::string query) {
    return runtime_->block_on(handler(context_, api::Request{.method = "GET",
                                                             .path = "/api/task/x",
                                                             .query = std::move(query),
                                                             .headers = {},
                                                             .body = {}}));
  }
  // The generation header is added only when a value is given, so a request that lacks the header
  // can be told apart from one that carries a bad value.
  static api::Request post_request(std::string body,
                                   std::optional<std::string> generation = std::nullopt) {
    api::Request request{.method = "POST",
                         .path = "/api/task/x",
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)};
    if (generation) request.headers.emplace_back("x-quillop-sidecar-generation", *generation);
    return request;
  }
  // Blocks the calling thread until the handler has answered. A test that holds a lock the handler
  // needs must use `start_post` instead, or it would wait on itself.
  api::Answer post(Handler handler, std::string body,
                   std::optional<std::string> generation = std::nullopt) {
    return runtime_->block_on(handler(context_, post_request(std::move(body), generation)));
  }
  // Starts the call on the runtime; the future holds its answer.
  std::future<api::Answer> start_post(Handler handler, std::string body) {
    auto promise = std::make_shared<std::promise<api::Answer>>();
    auto future = promise->get_future();
    // The coroutine takes everything as parameters and captures nothing. Parameters are kept in
    // the coroutine's own frame, whereas captures would belong to this lambda object, which is
    // gone once `start_post` returns while the handler may still be waiting for a lock.
    auto body_task = [](std::shared_ptr<std::promise<api::Answer>> promise, Handler handler,
                        TaskRouteContext const* context,
                        api::Request request) -> boost::asio::awaitable<void> {
      promise->set_value(co_await handler(*context, std::move(request)));
    };
    // The context is passed by address, so the fixture has to outlive the call. Because the
    // spawned work is detached, the returned future is the only way to learn that it has finished.
    runtime_
        ->spawn(body_task(std::move(promise), handler, &context_, post_request(std::move(body))))
        .detach();
    return future;
  }

  // Takes one key of either lifecycle registry, exactly as a competing request would. The lock
  // lasts as long as the returned guard: tests release it by assigning an empty guard, and
  // dropping the return value would release it at once.
  session_sidecar::keyed_lifecycle::KeyedLifecycleGuard hold(
      task_store::LifecycleRegistry& registry, std::string key) {
    std::vector<std::string> keys{std::move(key)};
    return runtime_->block_on(registry.acquire(std::move(keys)));
  }

  // Writes into the scheduler's table of executions under its write lock, without starting a run.
  // The new entry replaces one already there, which lets a test turn a valid run of "t1" into a
  // stopping one and back.
  void put_execution(std::string const& task_id, task_scheduler::ActiveTaskExecution entry) {
    auto body = [](task_scheduler::CoreRef core, std::string task_id,
                   task_scheduler::ActiveTaskExecution entry) -> boost::asio::awaitable<void> {
      auto guard = co_await core->executions->lock.write();
      core->executions->entries.insert_or_assign(task_id, std::move(entry));
    };
    runtime_->block_on(body(scheduler_->core(), task_id, std::move(entry)));
  }
  // Records the generation and inserts the sidecar under one hold of the registry's mutex, so a
  // reader cannot see one without the other. Registering "s1" with 7 and later with 9 is how a
  // test makes a request carrying 7 stale.
  void register_session(std::string const& id, std::uint64_t generation) {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.generations[id] = generation;
    registry_->manager.insert_sidecar_at_generation(
        id, generation,
        sidecar::SessionSidecar(id, "/agents/" + id, test_support::exited_child(), 31500));
  }

  // Reads the task through the store, without a route and without the task's control lock, so it
  // can be used while a test holds that lock.
  std::optional<Task> stored(std::string id) {
    return runtime_->block_on(store_->get(std::move(id)));
  }

  // A mutable reference to the object the handlers receive: changing `thoughts` or `sidecars` here
  // takes effect for later requests, and should be done while none is under way.
  TaskRouteContext& context() { return context_; }
  task_store::LifecycleRegistry& task_control() { return task_control_; }
  task_store::LifecycleRegistry& session_lifecycle() { return session_lifecycle_; }
  EventRecorder& events() { return *events_; }
  SidecarStateCell& cell() { return cell_; }
  runtime::Runtime& runtime() { return *runtime_; }
  runtime::ManualClock& clock() { return clock_; }

 private:
  // Declared first and therefore destroyed last, so the folder outlasts the store that writes to
  // it. The clock, the runtime and the two registries likewise come before the store and the
  // scheduler, which hold plain pointers to them.
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  // More than one worker lets requests begun with `start_post` truly overlap, which the lock tests
  // and the parallel append test count on.
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(
      runtime::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2, .name = "taskroute"});
  task_store::LifecycleRegistry task_control_;
  task_store::LifecycleRegistry session_lifecycle_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler_;
  sidecar::SidecarRegistryHandle registry_ = sidecar::create_sidecar_state();
  SidecarStateCell cell_;
  TaskRouteContext context_;
};

// Checks the envelope shared by successes and ordinary refusals: status 200 with a JSON object,
// the outcome being in `ok`. A malformed body is recorded as a failure and gives an empty object,
// so a caller using `[]` goes on with null values while one using `at` gets an exception.
boost::json::object answer_object(api::Answer const& answer) {
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  boost::system::error_code error;
  auto value = boost::json::parse(answer.body, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << answer.body;
    return {};
  }
  return value.as_object();
}

// Keeps the order of the answer, so callers can check the sorting as well as the filtering. A
// refusal is recorded as a failure and gives no ids, which keeps it from passing for an empty
// list.
std::vector<std::string> listed_ids(api::Answer const& answer) {
  auto object = answer_object(answer);
  std::vector<std::string> ids;
  if (object["ok"] != true) {
    ADD_FAILURE() << answer.body;
    return ids;
  }
  for (auto const& row : object["tasks"].as_array())
    ids.emplace_back(row.as_object().at("id").as_string());
  return ids;
}

// An execution with default state. Its id is what a turn request's `queueId` has to equal for the
// turn to be authorized.
task_scheduler::ActiveTaskExecution run_entry(std::string execution_id) {
  task_scheduler::ActiveTaskExecution entry;
  entry.execution_id = std::move(execution_id);
  return entry;
}

// As a stop leaves the entry of a run it has begun to end.
task_scheduler::ActiveTaskExecution stopping_entry(std::string execution_id) {
  auto entry = run_entry(std::move(execution_id));
  entry.state = task_center::TaskExecutionState::stopping;
  entry.canceled = true;
  return entry;
}

// One task of every status, tags in two cases, a soft-deleted and a system-managed one;
// `updatedAt` descends with the letters, so a list comes in the order a, b, c, ...
std::vector<Task> fixture_tasks() {
  std::vector<Task> tasks;
  // The reference points into the vector and is good only until the next `push_back` may
  // reallocate it. That is why each use below finishes with its task before adding another.
  auto add = [&](std::string id, TaskStatus status, std::int64_t updated_at) -> Task& {
    tasks.push_back(make_task(std::move(id), status, updated_at));
    return tasks.back();
  };
  add("a-todo", TaskStatus::todo, 9'000).tags = {"Alpha"};
  add("b-running", TaskStatus::running, 8'000).tags = {"alpha", "beta"};
  // Opening the store settles a verifying task as a crash's leftover; the list test moves this
  // one on to verifying through the route.
  add("c-verifying", TaskStatus::running, 7'000);
  // The one task without a workspace, so that the query `workspaceId=` has something to match.
  add("d-done", TaskStatus::done, 6'000).workspace_id = "";
  add("e-blocked", TaskStatus::blocked, 5'000);
  add("f-stopped", TaskStatus::stopped, 4'000);
  add("g-archived", TaskStatus::archived, 3'000);
  // Status, flag and time are set together, giving the task the full form of a soft deletion. The
  // list shows it only on request, while get answers it by id.
  Task& deleted = add("h-deleted", TaskStatus::deleted, 2'000);
  deleted.deleted = true;
  deleted.deleted_at = 2'000;
  // Built to stand out if it leaked: it runs, so `status=running` would match it, and at 10'000 it
  // is newer than the rest. The blanks around the kind must not keep it from counting as managed.
  add("i-managed", TaskStatus::running, 10'000).managed_kind = " memory_molt ";
  return tasks;
}

// Mounting needs no working store or scheduler, so an empty context is enough here.
TEST(TaskRoutes, the_table_mounts_its_routes_in_order_with_their_methods) {
  api::Router router;
  ASSERT_TRUE(add_task_routes(router, TaskRouteContext{}).has_value());
  std::vector<std::string> mounted;
  for (auto const& route : router.routes()) {
    mounted.push_back(route.method + " " + route.path);
    // Ties the use of a body to the method: GET routes take none and the others take JSON, for
    // every mounted route, including those the expected list leaves out.
    EXPECT_EQ(route.body, route.method == "GET" ? api::BodyUse::none : api::BodyUse::json)
        << route.path;
  }
  std::vector<std::string> const expected = {
      "GET /api/task/list",
      "GET /api/task/get",
      "POST /api/task/update",
      "POST /api/task/update-status",
      "POST /api/task/turn/authorize",
      "POST /api/task/append-session",
      "POST /api/task/archive",
      "POST /api/task/delete",
  };
  // Rows of other route families may sit between these; these keep their relative order.
  std::vector<std::string> mine;
  // Filtering the mounted rows by the expected ones keeps the mounted order. A missing, repeated
  // or swapped route therefore makes the two lists differ, while an added route does not.
  for (auto const& entry : mounted)
    if (std::ranges::find(expected, entry) != expected.end()) mine.push_back(entry);
  EXPECT_EQ(mine, expected);
  // A second mount on the same router is refused, and the size check shows that it left no rows
  // behind.
  EXPECT_FALSE(add_task_routes(router, TaskRouteContext{}).has_value());
  EXPECT_EQ(router.routes().size(), mounted.size());
}

// Lets filter cases ignore order. Repeated ids survive the sort, so a task listed twice still
// fails the comparison.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(TaskRoutes, list_filters_by_query_and_never_shows_managed_tasks) {
  TaskRoutesFixture fixture(fixture_tasks());
  // Has to come before the listings, because the cases expect "c-verifying" to be out of the
  // running tasks by then.
  ASSERT_EQ(
      answer_object(fixture.post(&task_update_status_handler,
                                 R"({"id":"c-verifying","status":"verifying","actor":"agent"})"))
          .at("ok"),
      true);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  std::vector<std::string> const all = {"a-todo",    "b-running", "c-verifying", "d-done",
                                        "e-blocked", "f-stopped", "g-archived"};
  // The status value is decoded, split at commas and trimmed, and unknown words are dropped:
  // `+running%09` becomes a blank, "running" and a tab, and still matches. Words are
  // case-sensitive, so `running,Done` keeps only "running". When no known word is left, as in
  // `Running`, `,` or `done;blocked`, there is no status filter and the full list comes back. Tags
  // ignore case instead, and an unknown tag gives an empty list. Different filters must all hold:
  // "d-done" has no workspace, so `workspaceId=ws-1&status=done` finds nothing.
  std::vector<Case> const cases = {
      {"", all},
      {"status=running", {"b-running"}},
      {"status=+running%09", {"b-running"}},
      {"status=running,blocked", {"b-running", "e-blocked"}},
      {"status=running,+blocked,,", {"b-running", "e-blocked"}},
      {"status=running,Done", {"b-running"}},
      {"status=nope,running", {"b-running"}},
      {"status=Running", all},
      {"status=runing", all},
      {"status=,", all},
      {"status=", all},
      {"status=done;blocked", all},
      {"tag=Alpha", {"a-todo", "b-running"}},
      {"tag=alpha", {"a-todo", "b-running"}},
      {"tag=BETA", {"b-running"}},
      {"tag=gamma", {}},
      {"workspaceId=", {"d-done"}},
      {"workspaceId=ws-1&status=done", {}},
      {"includeDeleted=true",
       {"a-todo", "b-running", "c-verifying", "d-done", "e-blocked", "f-stopped", "g-archived",
        "h-deleted"}},
      {"includeDeleted=false", all},
      {"includeDeleted=true&status=deleted", {"h-deleted"}},
      {"status=running&includeDeleted=true&workspaceId=ws-1", {"b-running"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query);
    // Both sides are sorted, since these cases are about which tasks pass; order is checked
    // separately below.
    EXPECT_EQ(sorted(listed_ids(fixture.get(&task_list_handler, c.query))), sorted(c.ids));
  }
  // Newest change first.
  EXPECT_EQ(listed_ids(fixture.get(&task_list_handler, "status=stopped,done,blocked")),
            (std::vector<std::string>{"d-done", "e-blocked", "f-stopped"}));
  EXPECT_EQ(listed_ids(fixture.get(&task_list_handler, "status=verifying")),
            std::vector<std::string>{"c-verifying"});
}

TEST(TaskRoutes, list_and_get_show_the_execution_of_a_task_that_has_one) {
  TaskRoutesFixture fixture(fixture_tasks());
  // Filled in by hand instead of with `stopping_entry`, because this test needs an error text to
  // look for.
  task_scheduler::ActiveTaskExecution stopping;
  stopping.execution_id = "q-1";
  stopping.state = task_center::TaskExecutionState::stopping;
  stopping.error = "sidecar gone";
  fixture.put_execution("b-running", stopping);

  auto list = answer_object(fixture.get(&task_list_handler, "status=running,todo&tag=alpha"));
  auto const& rows = list["tasks"].as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_object().at("id"), "a-todo");
  // Without an execution the keys are absent altogether, not present with null.
  EXPECT_FALSE(rows[0].as_object().contains("executionState"));
  EXPECT_FALSE(rows[0].as_object().contains("executionError"));
  EXPECT_EQ(rows[1].as_object().at("executionState"), "stopping");
  EXPECT_EQ(rows[1].as_object().at("executionError"), "sidecar gone");

  auto got = answer_object(fixture.get(&task_get_handler, "id=b-running"));
  EXPECT_EQ(got["task"].as_object().at("executionState"), "stopping");
  EXPECT_EQ(got["task"].as_object().at("executionError"), "sidecar gone");
}

TEST(TaskRoutes, get_answers_the_task_with_its_documents_and_trigger_state) {
  auto tasks = fixture_tasks();
  tasks.push_back(with_command_detector(make_task("j-detector", TaskStatus::running, 1'500)));
  TaskRoutesFixture fixture(tasks);
  // The documents' folder is worked out from the data folder and the task id, not from anything in
  // the context, so `verify.md` has to be written there for the route to find it.
  auto const docs_dir = *identity::quillop_data_dir() / "tasks" / "a-todo";
  std::filesystem::create_directories(docs_dir);
  test_support::write_file(docs_dir / "verify.md", "check");

  auto plain = answer_object(fixture.get(&task_get_handler, "id=e-blocked"));
  ASSERT_EQ(plain["ok"], true);
  auto const& task = plain["task"].as_object();
  EXPECT_EQ(task.at("id"), "e-blocked");
  auto const& docs = task.at("docs").as_object();
  auto const folder = (*identity::quillop_data_dir() / "tasks" / "e-blocked").string();
  EXPECT_EQ(docs.at("dir").as_string(), folder);
  EXPECT_EQ(docs.at("taskMd").as_string(), folder + "/task.md");
  EXPECT_FALSE(docs.contains("verifyMd"));
  EXPECT_FALSE(task.contains("triggerState"));  // no trigger: the always detector
  EXPECT_FALSE(task.contains("executionState"));

  auto with_verify = answer_object(fixture.get(&task_get_handler, "id=a-todo"));
  EXPECT_EQ(with_verify["task"].as_object().at("docs").as_object().at("verifyMd").as_string(),
            (docs_dir / "verify.md").string());

  auto detector = answer_object(fixture.get(&task_get_handler, "id=j-detector"));
  ASSERT_EQ(detector["ok"], true) << boost::json::serialize(detector);
  auto const& state = detector["task"].as_object().at("triggerState").as_object();
  // No state has been saved for this task, so these are the starting values: revision 0 and no
  // pending activation.
  EXPECT_EQ(state.at("checkpointRevision"), 0);
  EXPECT_FALSE(state.contains("pendingActivation"));

  // Unlike the list, get needs no parameter to show a soft-deleted task.
  auto deleted = answer_object(fixture.get(&task_get_handler, "id=h-deleted"));
  EXPECT_EQ(deleted["task"].as_object().at("deleted"), true);

  // The store's error is itself a JSON object carried as a string inside the answer, hence the
  // escaped quotes. Other refusals, such as the one for managed tasks, are plain text.
  EXPECT_EQ(
      fixture.get(&task_get_handler, "id=nope").body,
      R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})");
  // An id that cannot name a folder is refused with the docs' reason.
  auto unsafe = answer_object(fixture.get(&task_get_handler, "id=../x"));
  EXPECT_EQ(unsafe["ok"], false);
}

TEST(TaskRoutes, an_unreadable_trigger_state_fails_get_but_not_list) {
  // The detector matters: without a trigger, get would not read a state file and the broken one
  // would go unnoticed.
  std::vector<Task> tasks{with_command_detector(make_task("t1", TaskStatus::running, 1'000))};
  TaskRoutesFixture fixture(tasks);
  auto const path = fixture.context().tasks->trigger_state_path("t1");
  ASSERT_TRUE(path.has_value());
  // Nothing has been saved for the task yet, so the folder may not exist.
  std::filesystem::create_directories(path->parent_path());
  test_support::write_file(*path, "{not json");
  auto got = answer_object(fixture.get(&task_get_handler, "id=t1"));
  EXPECT_EQ(got["ok"], false);
  // Only the start of the message is compared, leaving the details of the parse failure open.
  EXPECT_TRUE(std::string_view(got["error"].as_string()).starts_with("parse ")) << got["error"];
  // One damaged file must not hide the whole list, so the list still answers the task.
  EXPECT_EQ(listed_ids(fixture.get(&task_list_handler, "")), std::vector<std::string>{"t1"});
}

TEST(TaskRoutes, managed_tasks_are_refused_by_every_route_and_nothing_changes) {
  TaskRoutesFixture fixture(fixture_tasks());
  // The full stored task is kept for comparison, so a change to any serialized field would show,
  // not just to those the requests name.
  auto const before = fixture.stored("i-managed");
  ASSERT_TRUE(before.has_value());
  struct Case {
    std::string name;
    api::Answer answer;
  };
  // The requests run while this vector is being built, in the order written. By the time the loop
  // checks the answers every one has been made, and the single comparison after it covers them
  // together.
  std::vector<Case> const cases = {
      {"get", fixture.get(&task_get_handler, "id=i-managed")},
      {"update", fixture.post(&task_update_handler, R"({"id":"i-managed","name":"x"})")},
      {"update-status", fixture.post(&task_update_status_handler,
                                     R"({"id":"i-managed","status":"stopped","actor":"user"})")},
      {"append-session",
       fixture.post(&task_append_session_handler, R"({"id":"i-managed","sessionId":"s"})")},
      {"archive", fixture.post(&task_archive_handler, R"({"id":"i-managed"})")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.body, R"({"error":")" + kManagedRefusal + R"(","ok":false})");
  }
  EXPECT_EQ(fixture.stored("i-managed")->to_json_text(), before->to_json_text());
}

TEST(TaskRoutes, every_task_route_refuses_while_there_is_no_store) {
  // The second argument leaves the store out. The requests below are well formed, so the refusal
  // comes from the missing store and not from the reading of the request.
  TaskRoutesFixture fixture({}, false);
  std::string const refusal = R"({"error":"task store not initialized","ok":false})";
  EXPECT_EQ(fixture.get(&task_list_handler, "").body, refusal);
  EXPECT_EQ(fixture.get(&task_get_handler, "id=t").body, refusal);
  EXPECT_EQ(fixture.post(&task_update_handler, R"({"id":"t"})").body, refusal);
  EXPECT_EQ(
      fixture.post(&task_update_status_handler, R"({"id":"t","status":"done","actor":"user"})")
          .body,
      refusal);
  EXPECT_EQ(fixture.post(&task_append_session_handler, R"({"id":"t","sessionId":"s"})").body,
            refusal);
  EXPECT_EQ(fixture.post(&task_archive_handler, R"({"id":"t"})").body, refusal);
  // The reader still refuses first.
  EXPECT_EQ(fixture.get(&task_get_handler, "").status, 400u);
}

// The checks run in a fixed order: the three ids, the generation header, the sidecar's current
// generation, then the run. Where a request fails on two counts, the earlier one decides the code.
TEST(TaskRoutes, turn_authorization_refuses_in_order_with_its_codes) {
  TaskRoutesFixture fixture({make_task("t1", TaskStatus::running, 1'000)});
  fixture.register_session("s1", 7);
  fixture.put_execution("t1", run_entry("q-1"));
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> generation;
    std::string answer;
  };
  // Spells out the body with its keys in the order the route writes them; the texts passed in
  // contain nothing that JSON would escape.
  auto refused = [](std::string code, std::string error) {
    return R"({"code":")" + code + R"(","error":")" + error + R"(","ok":false})";
  };
  std::string const body = R"({"taskId":"t1","queueId":"q-1","sessionId":"s1"})";
  std::string const required =
      refused("invalid_request", "taskId, queueId, and sessionId are required");
  std::string const generation =
      refused("invalid_request", "A valid Sidecar generation is required");
  std::string const stale = refused("stale_sidecar", "Task dispatch came from a stale Sidecar");
  std::string const canceled =
      refused("task_dispatch_canceled", "Task execution was canceled before dispatch");
  // The blank task id without a header breaks two rules and is answered for the ids, which shows
  // that they are checked first. Blanks around ids are trimmed and `+7` reads as 7. The value
  // 18446744073709551616 is one more than 64 unsigned bits can hold, so it must be refused and not
  // wrap to 0. Generation 8 is valid in form but differs from the registered 7, so it is stale.
  // "q-0" and "t2" pass the sidecar check and fail only on the run.
  std::vector<Case> const cases = {
      {"authorized", body, "7", R"({"ok":true})"},
      {"blanks around the ids", R"({"taskId":" t1\t","queueId":"q-1 ","sessionId":" s1"})", "7",
       R"({"ok":true})"},
      {"a plus sign", body, "+7", R"({"ok":true})"},
      {"blank task id without a header", R"({"taskId":"  ","queueId":"q-1","sessionId":"s1"})",
       std::nullopt, required},
      {"blank session id", R"({"taskId":"t1","queueId":"q-1","sessionId":""})", "7", required},
      {"no header", body, std::nullopt, generation},
      {"zero", body, "0", generation},
      {"negative", body, "-7", generation},
      {"two to the 64", body, "18446744073709551616", generation},
      {"another generation", body, "8", stale},
      {"a session without a sidecar", R"({"taskId":"t1","queueId":"q-1","sessionId":"s2"})", "7",
       stale},
      {"an earlier run", R"({"taskId":"t1","queueId":"q-0","sessionId":"s1"})", "7", canceled},
      {"a task without a run", R"({"taskId":"t2","queueId":"q-1","sessionId":"s1"})", "7",
       canceled},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixture.post(&task_turn_authorize_handler, c.body, c.generation).body, c.answer);
  }

  // A stop marks the run: the same request is refused from then on.
  fixture.put_execution("t1", stopping_entry("q-1"));
  EXPECT_EQ(fixture.post(&task_turn_authorize_handler, body, "7").body, canceled);
  // A replaced sidecar is stale even while the run is valid.
  fixture.put_execution("t1", run_entry("q-1"));
  fixture.register_session("s1", 9);
  EXPECT_EQ(fixture.post(&task_turn_authorize_handler, body, "7").body, stale);
  EXPECT_EQ(fixture.post(&task_turn_authorize_handler, body, "9").body, R"({"ok":true})");

  // Before the registry is published.
  TaskRoutesFixture unpublished({});
  // The ids and the header are valid here, so the request gets as far as looking for the registry.
  unpublished.context().sidecars = nullptr;
  EXPECT_EQ(unpublished.post(&task_turn_authorize_handler, body, "7").body,
            refused("management_unavailable", "Sidecar manager is not initialized"));
}

TEST(TaskRoutes, update_status_applies_transitions_and_stops_finished_tasks_without_one) {
  TaskRoutesFixture fixture(fixture_tasks());
  // Taken before the request to show that the shortcut writes nothing at all.
  auto const done_before = fixture.stored("d-done");

  // Stopping a task that is already done is answered as a success that changes nothing: the status
  // stays "done" and no transition is reported.
  auto shortcut = answer_object(fixture.post(
      &task_update_status_handler, R"({"id":"d-done","status":"stopped","actor":"agent"})"));
  EXPECT_EQ(shortcut["ok"], true);
  EXPECT_FALSE(shortcut.contains("transition"));
  EXPECT_EQ(shortcut["task"].as_object().at("status"), "done");
  EXPECT_EQ(fixture.stored("d-done")->to_json_text(), done_before->to_json_text());

  auto stopped = answer_object(fixture.post(
      &task_update_status_handler, R"({"id":"b-running","status":"stopped","actor":"agent"})"));
  ASSERT_EQ(stopped["ok"], true) << boost::json::serialize(stopped);
  auto const& transition = stopped["transition"].as_object();
  EXPECT_EQ(transition.at("from"), "running");
  EXPECT_EQ(transition.at("to"), "stopped");
  // The request names no source; for an agent it is filled in as "cli".
  EXPECT_EQ(transition.at("source"), "cli");
  EXPECT_EQ(transition.at("actor"), "agent");
  EXPECT_EQ(fixture.stored("b-running")->status, TaskStatus::stopped);

  // Parses the answer and then the JSON text inside its `error` field. The code is returned by
  // value, which it must be, as the parsed object is gone when the lambda ends.
  auto error_of = [&](std::string body) {
    auto object = answer_object(fixture.post(&task_update_status_handler, std::move(body)));
    EXPECT_EQ(object["ok"], false);
    return boost::json::parse(object["error"].as_string()).as_object().at("code");
  };
  EXPECT_EQ(error_of(R"({"id":"a-todo","status":"stopped","actor":"user"})"), "invalid_transition");
  EXPECT_EQ(error_of(R"({"id":"e-blocked","status":"todo","actor":"agent","source":"ui"})"),
            "agent_source_must_be_cli");
  EXPECT_EQ(error_of(R"({"id":"a-todo","status":"deleted","actor":"user"})"), "invalid_transition");
  EXPECT_EQ(error_of(R"({"id":"h-deleted","status":"todo","actor":"user"})"), "already_deleted");
  EXPECT_EQ(
      fixture.post(&task_update_status_handler, R"({"id":"nope","status":"todo","actor":"user"})")
          .body,
      R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})");

  // Relies on the shortcut above having left "d-done" as it was. The archive request names neither
  // actor nor source, and the history shows that the route records the user and the ui.
  auto archived =
      answer_object(fixture.post(&task_archive_handler, R"({"id":"d-done","message":"m"})"));
  ASSERT_EQ(archived["ok"], true) << boost::json::serialize(archived);
  EXPECT_FALSE(archived.contains("transition"));
  // Copied out of the optional that `stored` returns, which is destroyed at the end of this
  // statement; a pointer or reference reached through it would dangle.
  auto const history = fixture.stored("d-done")->status_history;
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().actor, task_center::TransitionActor::user);
  EXPECT_EQ(history.back().source, task_center::TransitionSource::ui);
  EXPECT_EQ(history.back().message, "m");
}

TEST(TaskRoutes, update_answers_the_edited_task_in_its_single_task_form) {
  TaskRoutesFixture fixture(fixture_tasks());
  // Edits a blocked task, a state that accepts a new name. The running and deleted tasks further
  // down are refused, each with its own code.
  auto edited =
      answer_object(fixture.post(&task_update_handler, R"({"id":"e-blocked","name":"Renamed"})"));
  ASSERT_EQ(edited["ok"], true) << boost::json::serialize(edited);
  EXPECT_EQ(edited["task"].as_object().at("name"), "Renamed");
  // The answer has the documents' paths, as the get route gives them, so a caller need not fetch
  // the task again.
  EXPECT_TRUE(edited["task"].as_object().at("docs").as_object().contains("taskMd"));
  EXPECT_EQ(fixture.stored("e-blocked")->name, "Renamed");

  auto running =
      answer_object(fixture.post(&task_update_handler, R"({"id":"b-running","name":"x"})"));
  EXPECT_EQ(boost::json::parse(running["error"].as_string()).as_object().at("code"),
            "update_rejected_running");
  auto deleted =
      answer_object(fixture.post(&task_update_handler, R"({"id":"h-deleted","name":"x"})"));
  EXPECT_EQ(boost::json::parse(deleted["error"].as_string()).as_object().at("code"),
            "already_deleted");
}

TEST(TaskRoutes, update_and_update_status_wait_for_a_held_control_lock) {
  TaskRoutesFixture fixture(fixture_tasks());
  auto control = fixture.hold(fixture.task_control(), "e-blocked");
  auto update = fixture.start_post(&task_update_handler, R"({"id":"e-blocked","name":"Later"})");
  auto status = fixture.start_post(&task_update_status_handler,
                                   R"({"id":"e-blocked","status":"todo","actor":"user"})");
  // Neither can finish while the lock is held, however long it is held.
  EXPECT_EQ(update.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // No further wait is needed: the 200 ms above have passed for this request as well, so its state
  // is simply looked at.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(fixture.stored("e-blocked")->name, "Task e-blocked");
  EXPECT_EQ(fixture.stored("e-blocked")->status, TaskStatus::blocked);
  control = {};
  EXPECT_EQ(answer_object(update.get())["ok"], true);
  EXPECT_EQ(answer_object(status.get())["ok"], true);
  EXPECT_EQ(fixture.stored("e-blocked")->name, "Later");
  EXPECT_EQ(fixture.stored("e-blocked")->status, TaskStatus::todo);
}

TEST(TaskRoutes, append_session_appends_once_and_waits_for_the_sessions_the_task_protects) {
  Task attached = make_task("t1", TaskStatus::todo, 1'000);
  // With an attached session the task protects the sessions it already lists, so appending to it
  // takes their lifecycle locks as well.
  attached.dispatch_origin = task_center::TaskDispatchOrigin::attached_session;
  attached.session_ids = {"s1"};
  TaskRoutesFixture fixture({attached});

  // The held key is "s1", the session already on the task, not the "s2" being appended. That the
  // append waits shows it locks what the task lists.
  auto session = fixture.hold(fixture.session_lifecycle(), "s1");
  auto append = fixture.start_post(&task_append_session_handler, R"({"id":"t1","sessionId":"s2"})");
  EXPECT_EQ(append.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(fixture.stored("t1")->session_ids, std::vector<std::string>{"s1"});
  session = {};
  auto appended = answer_object(append.get());
  ASSERT_EQ(appended["ok"], true);
  EXPECT_EQ(appended["task"].as_object().at("sessionIds"), (boost::json::array{"s1", "s2"}));
  EXPECT_EQ(fixture.events().sent("task:session-appended"),
            std::vector<std::string>{R"(task:session-appended {"sessionId":"s2","taskId":"t1"})"});

  // Already listed: unchanged, nothing announced.
  auto const before = fixture.stored("t1");
  auto again =
      answer_object(fixture.post(&task_append_session_handler, R"({"id":"t1","sessionId":"s2"})"));
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(fixture.stored("t1")->updated_at, before->updated_at);
  EXPECT_EQ(fixture.events().sent("task:session-appended").size(), 1u);
}

// Guards against lost updates: if two appends read the same list and both wrote it back, one id
// would vanish and the counts would fall below 50.
TEST(TaskRoutes, fifty_parallel_appends_all_land_and_each_is_announced) {
  Task attached = make_task("t1", TaskStatus::running, 1'000);
  attached.dispatch_origin = task_center::TaskDispatchOrigin::attached_session;
  TaskRoutesFixture fixture({attached});
  std::vector<std::future<api::Answer>> calls;
  for (int i = 0; i < 50; ++i)
    calls.push_back(
        fixture.start_post(&task_append_session_handler,
                           R"({"id":"t1","sessionId":"s-)" + std::to_string(i) + R"("})"));
  // Waits for every answer before the store is read, so the counts below are final.
  for (auto& call : calls) EXPECT_EQ(answer_object(call.get())["ok"], true);
  auto const ids = fixture.stored("t1")->session_ids;
  // The distinct ids must number 50 and so must the list itself. Together they rule out both a
  // lost id and one that was added twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 50u);
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(fixture.events().sent("task:session-appended").size(), 50u);
}

// Thought files written before the store opens, as a user's earlier sessions left them.
std::shared_ptr<thought::ThoughtStore> open_thoughts(
    TaskRoutesFixture& fixture, std::filesystem::path const& root,
    std::vector<thought::Thought> const& thoughts) {
  for (auto const& one : thoughts) {
    auto const file = root / "2023-11" / (one.id + ".md");
    std::filesystem::create_directories(file.parent_path());
    test_support::write_file(file, thought::serialize_thought(one));
  }
  // The thought store works with the fixture's runtime and clock by pointer, so it must not be
  // used after the fixture is gone.
  return thought::ThoughtStore::open(
      root, thought::ThoughtStoreContext{.runtime = &fixture.runtime(), .clock = &fixture.clock()});
}

// Starts with a known `updated_at`, so a test can tell a rewritten thought from an untouched one
// by its time.
thought::Thought thought_listing(std::string id, std::vector<std::string> task_ids) {
  thought::Thought one;
  one.id = std::move(id);
  one.content = "an idea #bar";
  one.tags = {"bar"};
  one.converted_task_ids = std::move(task_ids);
  one.created_at = 1'700'000'000'000;
  one.updated_at = 1'700'000'000'000;
  return one;
}

TEST(TaskRoutes, delete_soft_deletes_and_unlinks_the_source_thought_afterwards) {
  auto tasks = fixture_tasks();
  tasks[0].source_thought_id = "th-1";  // a-todo, listed twice by its thought
  tasks[4].source_thought_id = "th-2";  // e-blocked; its thought does not list it
  // Belongs to "f-stopped" and names a thought for which no file is written, the case of a source
  // that has disappeared.
  tasks[5].source_thought_id = "th-gone";
  TaskRoutesFixture fixture(tasks);
  test_support::ScratchDir thoughts_root;
  auto thoughts = open_thoughts(
      fixture, thoughts_root.path(),
      {thought_listing("th-1", {"a-todo", "x", "a-todo"}), thought_listing("th-2", {"y"})});
  // Has to be set before the first delete, since a context without a thought store skips the
  // unlinking.
  fixture.context().thoughts = thoughts;
  auto const th2_file = thoughts_root.path() / "2023-11" / "th-2.md";
  // Keeps the exact text so that the later comparison notices even a rewrite that would leave the
  // lists equal.
  auto const th2_text = test_support::read_file(th2_file);
  // Moves the clock on before the delete, so that the unlinking happens at a later moment than the
  // one the fixture started with.
  fixture.clock().advance(std::chrono::milliseconds(5'000));

  EXPECT_EQ(fixture.post(&task_delete_handler, R"({"id":"a-todo"})").body, R"({"ok":true})");
  EXPECT_TRUE(fixture.stored("a-todo")->deleted);
  auto listed = fixture.runtime().block_on(
      thoughts->list(thought::ThoughtListFilter{.tag = std::nullopt,
                                                .query = std::nullopt,
                                                .limit = std::nullopt,
                                                .archived = thought::ThoughtArchiveFilter::all}));
  ASSERT_EQ(listed.size(), 2u);
  for (auto const& one : listed) {
    if (one.id == "th-1") {
      EXPECT_EQ(one.converted_task_ids, std::vector<std::string>{"x"});
      EXPECT_GT(one.updated_at, 1'700'000'000'000);
    } else {
      EXPECT_EQ(one.converted_task_ids, std::vector<std::string>{"y"});
    }
  }
  // Reads the file itself, since the list above could be answered from memory without the change
  // having been written.
  auto const reread = thought::parse_thought_file(
      test_support::read_file(thoughts_root.path() / "2023-11" / "th-1.md"));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->converted_task_ids, std::vector<std::string>{"x"});

  // A thought that does not list the task is not rewritten; a missing one is no refusal.
  EXPECT_EQ(fixture.post(&task_delete_handler, R"({"id":"e-blocked"})").body, R"({"ok":true})");
  EXPECT_EQ(test_support::read_file(th2_file), th2_text);
  EXPECT_EQ(fixture.post(&task_delete_handler, R"({"id":"f-stopped"})").body, R"({"ok":true})");
  // The delete stands even though the thought it came from could not be found.
  EXPECT_TRUE(fixture.stored("f-stopped")->deleted);
  // Deleting again is accepted; the managed task and an unknown id are refused.
  EXPECT_EQ(fixture.post(&task_delete_handler, R"({"id":"a-todo"})").body, R"({"ok":true})");
  EXPECT_EQ(fixture.post(&task_delete_handler, R"({"id":"i-managed"})").body,
            R"({"error":")" + kManagedRefusal + R"(","ok":false})");
  EXPECT_FALSE(fixture.stored("i-managed")->deleted);
  EXPECT_EQ(
      fixture.post(&task_delete_handler, R"({"id":"nope"})").body,
      R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})");
}

TEST(TaskRoutes, delete_waits_for_the_control_lock_and_needs_no_thought_store) {
  auto tasks = fixture_tasks();
  // Index 6 is "g-archived". It names a source thought while the context's thought store is left
  // null, and the delete must still succeed.
  tasks[6].source_thought_id = "th-1";
  TaskRoutesFixture fixture(tasks);
  auto control = fixture.hold(fixture.task_control(), "g-archived");
  auto removal = fixture.start_post(&task_delete_handler, R"({"id":"g-archived"})");
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The task is untouched while the lock is held, so the route waits before it makes its change
  // and not after.
  EXPECT_FALSE(fixture.stored("g-archived")->deleted);
  control = {};
  EXPECT_EQ(removal.get().body, R"({"ok":true})");
  EXPECT_TRUE(fixture.stored("g-archived")->deleted);
}

}  // namespace
}  // namespace quillop::control_plane::task_routes_tests
