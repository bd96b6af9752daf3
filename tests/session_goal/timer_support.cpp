/*
 * Puts together a goal service that a test can drive step by step, and reads back what it did. The
 * constructor joins one runtime, an application, sidecar services and the service itself; tests
 * then change goals through the manager's own commit path and look at recordings guarded by
 * mutexes. Goal time comes from the recording clock, so a goal wait ends only when the test
 * advances it. The destructor stops the runtime before it lets go of what running tasks hold.
 */
#include "session_goal/timer_support.hpp"

#include <boost/json.hpp>

#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"

namespace quillop::session_goal::testing {

void TimerRecordingNotifier::show(framework::AppHandle const&, GoalNotification const& notification) {
  std::lock_guard lock(mutex_);
  shown_.push_back(notification);
}

std::vector<GoalNotification> TimerRecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

SessionGoal active_goal(std::string id, std::string session_id, std::string workspace,
                        UtcDateTime now) {
  SessionGoal goal;
  goal.id = std::move(id);
  goal.session_id = std::move(session_id);
  goal.workspace_path = std::move(workspace);
  goal.objective = "Ship the release";
  goal.status = GoalStatus::active;
  goal.permission_mode = "default";
  goal.created_at = now;
  goal.updated_at = now;
  return goal;
}

GoalHarness::GoalHarness(std::shared_ptr<WakeLock> wake_lock)
    : runtime_(std::make_unique<runtime::Runtime>(
          runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .name = "goals"})),
      commands_(std::make_unique<test_support::CommandHarness>(*runtime_)),
      host_(std::make_shared<test_support::TestHost>(resources_.dir())),
      registry_(sidecar::create_sidecar_state()),
      http_(std::make_unique<net::HttpClient>(runtime_->io_context())) {
  // The sink holds its own share of the change log and needs no `this`, so the log lives as long
  // as the sink does.
  commands_->app().events().add_sink([changes = changes_](framework::EmittedEvent const& event) {
    if (event.name != "goal:changed" || !event.payload.is_object()) return;
    std::lock_guard lock(changes->mutex);
    changes->payloads.push_back(event.payload.as_object());
  });
  sessions_ = std::make_shared<session_sidecar::SessionContext>(
      std::make_shared<sidecar::SidecarServices>(*runtime_, *http_, runtime::system_clock(),
                                                 sidecar::Timings{}.scaled(0.05), host_, registry_),
      std::make_shared<session_sidecar::SessionState>(
          session_sidecar::SessionTimings{}.scaled(0.05)));
  // The service gets bare pointers to the runtime and the clock, so both must outlive it. A wake
  // lock passed in takes the place of `wake_lock_`, which then records nothing of this service.
  service_ = std::make_shared<SessionGoalService>(GoalManagerContext{
      .runtime = runtime_.get(),
      .clock = &recording_,
      .timings = {},
      .store_path = store_path(),
      .session_state = sessions_->state,
      .notifier = notifier_,
      .wake_lock = wake_lock ? std::move(wake_lock) : wake_lock_,
  });
  script({});
}

GoalHarness::~GoalHarness() {
  // The runtime goes first: its tasks hold the manager, the scheduler and the sidecars.
  runtime_->stop();
  {
    std::lock_guard lock(registry_->mutex);
    registry_->manager.stop_all();
  }
  // The service goes before the session context it was built over, and the runtime last, since the
  // application harness and the HTTP client were built on it.
  service_.reset();
  sessions_.reset();
  commands_.reset();
  http_.reset();
  runtime_.reset();
}

std::string GoalHarness::trail() const {
  std::string text;
  for (auto const& [level, line] : log_.lines())
    if (line.starts_with("[Goal]") || line.starts_with("[sidecar]")) text += line + "\n";
  return text;
}

SessionGoalManager& GoalHarness::manager() {
  return *run(service_->manager());
}

GoalScheduler& GoalHarness::scheduler() {
  return *run(service_->scheduler());
}

void GoalHarness::set_app_handle() {
  run(manager().set_app_handle(handle()));
}

void GoalHarness::put(SessionGoal goal) {
  // Goals are keyed by session, so a goal put for a session that already has one replaces it,
  // whatever its id.
  SessionGoalManager::MapChange<void> change = [goal](GoalMap& goals) -> GoalResult<void> {
    goals[goal.session_id] = goal;
    return {};
  };
  auto stored = run(manager().commit_map<void>(std::move(change)));
  if (!stored) throw std::runtime_error("storing a fixture goal failed: " + stored.error().text());
}

std::optional<SessionGoal> GoalHarness::goal(std::string const& id) {
  auto read = run(manager().get(id));
  if (!read) throw std::runtime_error("reading a goal failed: " + read.error().text());
  return *read;
}

namespace {

boost::asio::awaitable<std::size_t> entries_of(GoalTimerMap& map) {
  auto guard = co_await map.lock.read();
  co_return map.entries.size();
}

}  // namespace

std::size_t GoalHarness::continuations_waiting() {
  return run(entries_of(manager().continuations()));
}

std::size_t GoalHarness::deadlines_waiting() {
  return run(entries_of(manager().deadlines()));
}

std::vector<boost::json::object> GoalHarness::changes() const {
  std::lock_guard lock(changes_->mutex);
  return changes_->payloads;
}

std::vector<boost::json::value> GoalHarness::bodies(std::string_view method,
                                                    std::string_view route) const {
  std::vector<boost::json::value> found;
  for (auto const& event : resources_.events("request")) {
    if (event.at("method").as_string() != method || event.at("url").as_string() != route) continue;
    // Throws on a body that is not JSON, an empty one too, so ask only for routes that carry one.
    found.push_back(boost::json::parse(event.at("body").as_string()));
  }
  return found;
}

// `count` runs over all sleeps asked for so far, `sleepers` over those sleeping now: after one
// sleep has ended and a second begun, 2 and 1 match. Waiting for the sleeper matters, as an
// advance made before it sleeps would not count towards its wait.
std::optional<std::vector<std::chrono::milliseconds>> GoalHarness::wait_for_sleeps(
    std::size_t count, std::size_t sleepers) {
  bool const reached = test_support::eventually(
      [&] { return recording_.sleeps().size() >= count && clock_.sleeper_count() == sleepers; },
      std::chrono::seconds(30));
  if (!reached) return std::nullopt;
  return recording_.sleeps();
}

}  // namespace quillop::session_goal::testing
