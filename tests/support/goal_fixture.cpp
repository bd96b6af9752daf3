/*
 * Connects a session goal manager to a manual clock, a scratch store, the harness's application
 * and a sidecar registry, and records what the manager sends out. Tests put state in with seed,
 * register_sidecar and arm_waiting, and read results back as copies. Manager calls are coroutines,
 * which run() drives to completion on the calling thread, so each helper returns only when its
 * change is done. The recorded events, the continuation requests and the list of fake origins
 * share mutex_; the sidecar registry has its own mutex, and no function here holds both at once.
 */
#include "support/goal_fixture.hpp"

#include "framework/recorded_plugins.hpp"
#include "json/json.hpp"
#include "time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>

namespace quillop::test_support {

namespace {

using session_goal::SessionGoal;

session_goal::UtcDateTime clock_start() {
  return time::utc_date_time_from_unix_millis(1'700'000'000'000).value();
}

}  // namespace

SessionGoal sample_goal(std::string id, std::string session_id) {
  SessionGoal goal;
  goal.id = std::move(id);
  // Built before session_id is moved from on the next line; in the other order the path would lose
  // the id. Session "s1" gives "/work/s1".
  goal.workspace_path = "/work/" + session_id;
  goal.session_id = std::move(session_id);
  goal.objective = "Tidy the notes";
  goal.status = session_goal::GoalStatus::active;
  goal.permission_mode = "default";
  goal.created_at = clock_start();
  goal.updated_at = clock_start();
  return goal;
}

session_goal::GoalTurnAuthority sample_turn(std::string queue_id, std::uint32_t turn,
                                            std::uint64_t generation) {
  return session_goal::GoalTurnAuthority{.queue_id = std::move(queue_id),
                                         .kind = session_goal::GoalTurnKind::continuation,
                                         .turn_number = turn,
                                         .sidecar_generation = generation,
                                         .created_at = clock_start()};
}

// Members are built in declaration order, so scratch exists before host takes its path, and
// registry and runtime exist before sessions refers to them.
GoalFixture::GoalFixture()
    : host(std::make_shared<TestHost>(scratch.path())),
      sessions(host, registry, &runtime) {
  manager = session_goal::SessionGoalManager::create(
      session_goal::GoalManagerContext{.runtime = &runtime,
                                       .clock = &clock,
                                       .timings = {},
                                       .store_path = scratch / "session_goals.json",
                                       .session_state = sessions.state,
                                       .notifier = nullptr,
                                       .wake_lock = nullptr});
  auto app = harness.app();
  app.manage(manager);
  app.manage(std::make_shared<framework::Notifications>());
  // The callback captures this, so it must not run once the fixture is gone.
  app.events().add_sink([this](framework::EmittedEvent const& event) {
    if (event.name != "goal:changed") return;
    std::lock_guard lock(mutex_);
    changed_.push_back(event.payload);
  });
  manager->set_continuation_requester([this](std::string goal_id, std::uint64_t delay) {
    std::lock_guard lock(mutex_);
    continuations_.emplace_back(std::move(goal_id), delay);
  });
  // Set last, with the sink and the continuation requester already in place, so that whatever this
  // call sets off is recorded too.
  run(manager->set_app_handle(session_goal::GoalAppHandle{.app = app, .sessions = sessions}));
}

// This body runs before any member is destroyed, so the sidecars are stopped while the runtime and
// the fake origins still exist.
GoalFixture::~GoalFixture() {
  std::lock_guard lock(registry->mutex);
  registry->manager.stop_all();
}

void GoalFixture::seed(std::vector<SessionGoal> goals) {
  // Holds goals by reference, which works only because run() below blocks until the commit has
  // finished.
  session_goal::SessionGoalManager::MapChange<void> put =
      [&goals](session_goal::GoalMap& held) -> session_goal::GoalResult<void> {
    held.clear();
    // The map is keyed by session, not by goal id: of two seeded goals with the same session_id,
    // the later one stays.
    for (auto& goal : goals) held.insert_or_assign(goal.session_id, goal);
    return {};
  };
  auto seeded = run(manager->commit_map<void>(std::move(put)));
  // A failed ASSERT returns from seed alone; the calling test carries on unless it checks for the
  // failure.
  ASSERT_TRUE(seeded) << seeded.error().text();
}

// A read error is reported as a test failure here, so callers need not tell it apart from the
// nullopt they get.
std::optional<SessionGoal> GoalFixture::held(std::string const& id) {
  auto read = run(manager->get(id));
  if (!read) {
    ADD_FAILURE() << read.error().text();
    return std::nullopt;
  }
  return *read;
}

std::string GoalFixture::stored_text() const {
  std::ifstream in(scratch / "session_goals.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint16_t GoalFixture::register_sidecar(std::string const& session_id,
                                            std::uint64_t generation,
                                            FakeOrigin::Reply stop_answer) {
  auto origin = std::make_unique<FakeOrigin>(answering(std::move(stop_answer)));
  // Read before the origin is moved into the list.
  auto const port = origin->port();
  {
    std::lock_guard lock(mutex_);
    // The fixture keeps the origin for the rest of its life, so the port goes on answering after
    // this function returns.
    origins_.push_back(std::move(origin));
  }
  std::lock_guard lock(registry->mutex);
  sidecar::SessionSidecar record(session_id, scratch.path(), sleeper_child(), port);
  record.state = sidecar::SidecarState::healthy;
  // Both steps use the same number under one registry lock, so no other holder of the lock sees
  // the generation without its record.
  registry->manager.generations[session_id] = generation;
  registry->manager.insert_sidecar_at_generation(session_id, generation, std::move(record));
  return port;
}

// Grouped by origin in order of registration, so with two sidecars the list is not one merged
// timeline. A body that is not valid JSON makes the parse throw.
std::vector<boost::json::value> GoalFixture::stop_requests() const {
  std::vector<boost::json::value> out;
  std::lock_guard lock(mutex_);
  for (auto const& origin : origins_)
    for (auto const& seen : origin->requests())
      if (seen.target == "/goal/stop") out.push_back(boost::json::parse(seen.body));
  return out;
}

namespace {

boost::asio::awaitable<void> put_task(session_goal::GoalTimerMap& map, std::string goal_id,
                                      session_goal::GoalTimerTask task) {
  auto guard = co_await map.lock.write();
  // Replaces a task already held for the same goal id.
  map.entries[std::move(goal_id)] = std::move(task);
}

}  // namespace

std::shared_ptr<std::atomic<bool>> GoalFixture::arm_waiting(session_goal::GoalTimerMap& map,
                                                            std::string const& goal_id) {
  session_goal::GoalTimerTask task;
  // Copied before the task is moved into the map, so the test and the stored task share one flag.
  auto cancelled = task.cancelled;
  run(put_task(map, goal_id, std::move(task)));
  return cancelled;
}

std::vector<boost::json::value> GoalFixture::changed_events() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

std::vector<std::pair<std::string, std::uint64_t>> GoalFixture::continuation_requests() const {
  std::lock_guard lock(mutex_);
  return continuations_;
}

std::vector<std::pair<std::string, std::string>> GoalFixture::notifications() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto recorded = harness.app().try_state<framework::Notifications>();
  // Without managed notifications the result is empty, just as when none were recorded.
  if (!recorded) return out;
  for (auto const& request : recorded->record().all()) out.emplace_back(request.what, request.detail);
  return out;
}

}  // namespace quillop::test_support
