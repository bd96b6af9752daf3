/*
 * Keeps a session's sidecar owned while its turn runs on in the background, and lets go once the
 * turn ends. A start adds a background owner to the sidecar and spawns one poller per session,
 * which asks the sidecar for its state until it is finished, dead, unreachable or over the time
 * limit. Removing the owner is also how a cancel reaches the poller, which notices on its next
 * round. The registry has its mutex and the poller set its own; where both are held, the
 * registry's is taken first, and neither is held across an await.
 */
#include "session_sidecar/background.hpp"

#include "base/try.hpp"
#include "log/logger.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "net/http_client.hpp"
#include "sidecar/exchange.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/session_release.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <set>

namespace quillop::session_sidecar::background {

using log::LogLevel;
using namespace std::chrono_literals;

namespace {

// Used for the minutes in the timeout message, 3600 / 60 = 60. The loop itself compares with
// `timings.safety_limit`.
constexpr auto kSafetyLimit = 3600s;
// Counts failures in a row: two failures followed by a readable active answer start again from 0.
constexpr uint32_t kUnreachableLimit = 3;
constexpr std::string_view kCompleteEvent = "session:background-complete";

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Adding, finding and releasing the owner all compare this value, so each must build it here.
sidecar::SidecarOwner background_owner(std::string const& session_id) {
  return sidecar::SidecarOwner::background_completion(session_id);
}

std::string optional_generation(std::optional<uint64_t> generation) {
  return generation ? fmt::format("Some({})", *generation) : std::string("None");
}

// The terminal stays a raw JSON value so that the parser below can tell null from a wrong type.
struct WireSnapshot {
  std::string session_state;
  std::optional<boost::json::value> completion_terminal;
};

// Built once, on first use. A body without `sessionState` does not parse and so counts as
// unreadable.
json::Record<WireSnapshot> const& json_record(std::type_identity<WireSnapshot>) {
  static auto const record =
      json::Record<WireSnapshot>("SidecarSessionSnapshot")
          .required("sessionState", &WireSnapshot::session_state)
          .optional("completionTerminal", &WireSnapshot::completion_terminal);
  return record;
}

// Releases the owner and leaves the set in one hold of the registry lock, so that a start
// right after sees no poller. True when the sidecar was stopped.
bool finish(sidecar::SidecarRegistry& registry, BackgroundPollers& pollers,
            std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  bool const stopped = session_lifecycle::release_session_owner_locked(
      registry.manager, session_id, background_owner(session_id));
  // Leaving after the unlock would open a gap: a start in it would add a new owner, be told a
  // poller is already running, and then lose that poller.
  pollers.leave(session_id);
  return stopped;
}

// An aborted poller still leaves the set, under the registry lock as every leave does; the
// paths that end on their own leave themselves and disarm it.
struct LeaveOnAbort {
  sidecar::SidecarRegistry& registry;
  BackgroundPollers& pollers;
  std::string session_id;
  bool armed = true;
  ~LeaveOnAbort() {
    // A disarmed guard must do nothing. Once this poller has left, another may have claimed the
    // same session, and a second leave would erase that claim.
    if (!armed) return;
    std::lock_guard lock(registry.mutex);
    pollers.leave(session_id);
  }
};

}  // namespace

// Any other text, an unknown or empty state included, counts as finished and ends the poll.
bool is_active_state(std::string_view session_state) {
  return session_state == "running" || session_state == "starting";
}

// A null or absent terminal gives a snapshot without one. A terminal of another type, such as 5,
// rejects the whole body, even when the state itself was readable.
std::optional<SidecarSessionSnapshot> parse_session_snapshot(std::string_view body) {
  auto wire = json::from_text<WireSnapshot>(body);
  if (!wire) return std::nullopt;
  SidecarSessionSnapshot snapshot{std::move(wire->session_state), std::nullopt};
  if (auto& terminal = wire->completion_terminal; terminal && !terminal->is_null()) {
    if (!terminal->is_object()) return std::nullopt;
    snapshot.completion_terminal = std::move(terminal->as_object());
  }
  return snapshot;
}

// A failed request, a status outside 200 to 299 and a malformed body all give the same empty
// result, so callers cannot tell them apart.
boost::asio::awaitable<std::optional<SidecarSessionSnapshot>> check_sidecar_session_snapshot(
    net::HttpClient& http, uint16_t port, std::chrono::nanoseconds request_timeout) {
  auto request =
      sidecar::sidecar_request("GET", port, "/api/session-state", runtime::clock_span(request_timeout));
  auto answer = co_await http.request(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return parse_session_snapshot(answer->body);
}

// Asks the ports one after another and stops at the first active one, so several silent ports add
// up their timeouts. A port that gives no readable answer counts as not active.
boost::asio::awaitable<bool> has_active_turn(net::HttpClient& http, std::vector<uint16_t> ports,
                                             std::chrono::nanoseconds request_timeout) {
  for (uint16_t port : ports) {
    auto snapshot = co_await check_sidecar_session_snapshot(http, port, request_timeout);
    if (snapshot && is_active_state(snapshot->session_state)) co_return true;
  }
  co_return false;
}

boost::json::value to_json(BackgroundCompletionStart const& start) {
  boost::json::object object;
  object["started"] = start.started;
  object["sessionId"] = start.session_id;
  return object;
}

// One factor for all three spans keeps their proportions. The limit on failed requests is a count
// and is not scaled.
BackgroundTimings BackgroundTimings::scaled(double scale) const {
  auto times = [scale](auto value) { return runtime::scaled(value, scale); };
  return {times(poll_period), times(safety_limit), times(request_timeout)};
}

BackgroundPollers::BackgroundPollers(BackgroundTimings timings) : timings_(timings) {}

// Submits on the calling thread; the poller takes the seam itself and submits on the blocking pool
// instead.
void BackgroundPollers::notify_completion(boost::json::object const& terminal) const {
  seam_->submit(terminal);
}

// Reports the claim, not the task: true from `claim` until `leave`, even before the handle has
// been adopted.
bool BackgroundPollers::running(std::string const& session_id) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(session_id);
}

// Test and insert share one lock hold, so of two starters at once only one gets true. False means
// either already claimed or stopped, which the caller tells apart with `stopped()`.
bool BackgroundPollers::claim(std::string const& session_id) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  return sessions_.insert(session_id).second;
}

// Removes the claim only; the ended task's handle stays until a later `adopt` or `stop` drops it.
// Leaving twice is harmless to the set itself.
void BackgroundPollers::leave(std::string const& session_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session_id);
}

// Called after the spawn, so the poller may already have ended, or `stop` may have run, by the
// time its handle arrives.
void BackgroundPollers::adopt(std::string const& session_id, runtime::JoinHandle<void> task) {
  std::lock_guard lock(mutex_);
  // Handles of pollers that have ended are dropped here, so the map keeps one per session.
  std::erase_if(tasks_, [](auto const& entry) { return entry.second.is_finished(); });
  // `stop` has already taken the map away by now and would miss this task, so it is aborted here.
  if (stopped_) task.abort();
  tasks_.insert_or_assign(session_id, std::move(task));
}

// Setting the flag and taking the handles in one hold leaves no gap: later claims are refused, and
// later handles are aborted by `adopt`. It does not wait for the pollers to end.
void BackgroundPollers::stop() {
  std::map<std::string, runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Outside the lock, because an ending poller calls `leave`, which needs the same mutex.
  for (auto& [session_id, task] : tasks) task.abort();
}

bool BackgroundPollers::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// The caller must have added the background owner first and must not hold the registry lock, which
// the failure path takes.
std::expected<PollerStart, std::string> start_background_completion(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation) {
  std::string refusal;
  if (!context.sidecars || !context.state) {
    refusal = "no sidecar services to poll on";
  } else {
    auto& pollers = context.state->background_pollers();
    // Claimed before the spawn, so a poller never runs without its entry in the set.
    if (pollers.claim(session_id)) {
      auto task = context.sidecars->runtime().spawn(
          poll_background_completion(context, session_id, port, generation));
      pollers.adopt(session_id, std::move(task));
      return PollerStart::started;
    }
    // Not a failure: the poller already running watches the same owner and will release it.
    if (!pollers.stopped()) return PollerStart::already_running;
    refusal = "the background pollers have stopped";
  }

  // Nothing would ever release the owner without its poller.
  {
    std::lock_guard lock(context.registry->mutex);
    session_lifecycle::release_session_owner_locked(context.registry->manager, session_id,
                                                    background_owner(session_id));
  }
  auto error = fmt::format(
      "Failed to start background completion polling for session {}: {}; the "
      "BackgroundCompletion owner was removed again",
      session_id, refusal);
  log(LogLevel::error, "[bg-completion] " + error);
  return std::unexpected(std::move(error));
}

// Can be repeated at will: while a poller holds the claim, it spawns nothing and answers
// `already_running`.
std::expected<PollerStart, std::string> ensure_background_poller(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation) {
  return start_background_completion(context, session_id, port, generation);
}

// Takes its arguments by value because it outlives the call that spawned it. Each round sleeps,
// checks the registry, asks the sidecar, checks the registry again, and only then judges the
// answer. `port` and `generation` are updated as the sidecar is replaced.
boost::asio::awaitable<void> poll_background_completion(SessionContext context,
                                                        std::string session_id, uint16_t port,
                                                        std::optional<uint64_t> generation) {
  auto& registry = *context.registry;
  auto& pollers = context.state->background_pollers();
  auto& clock = context.sidecars->clock();
  auto& http = context.sidecars->http();
  auto const timings = pollers.timings();
  LeaveOnAbort leave_on_abort{registry, pollers, session_id};
  auto const owner = background_owner(session_id);
  log(LogLevel::info,
      fmt::format("[bg-completion] Starting polling for session {} on port {} at generation {}",
                  session_id, port, optional_generation(generation)));
  auto const started = clock.now();
  uint32_t unreadable = 0;

  for (;;) {
    // Sleeping first puts the first request one period after the start.
    co_await clock.sleep_for(runtime::clock_span(timings.poll_period));
    // Tested only between sleeps, so the poll can overrun the limit by up to a period plus the
    // requests in progress.
    if (clock.now() - started > timings.safety_limit) {
      log(LogLevel::warn, fmt::format("[bg-completion] Session {} hit safety timeout ({} min), "
                                      "stopping",
                                      session_id, kSafetyLimit.count() / 60));
      break;
    }

    std::optional<uint64_t> current_generation;
    uint16_t current_port = 0;
    {
      std::lock_guard lock(registry.mutex);
      auto& manager = registry.manager;
      auto found = manager.sidecars.find(session_id);
      // This exit and the next return without `finish`, as there is no owner left to release, and
      // they send no completion event.
      if (found == manager.sidecars.end()) {
        log(LogLevel::info,
            fmt::format("[bg-completion] Sidecar removed for session {}, exiting poll",
                        session_id));
        pollers.leave(session_id);
        leave_on_abort.armed = false;
        co_return;
      }
      if (!found->second.owners.contains(owner)) {
        log(LogLevel::info,
            fmt::format("[bg-completion] BackgroundCompletion owner removed for session {} (user "
                        "reconnected?), exiting poll",
                        session_id));
        // Done in the same hold that saw the owner missing, so a start that adds the owner again
        // finds the session free to claim.
        pollers.leave(session_id);
        leave_on_abort.armed = false;
        co_return;
      }
      if (found->second.is_dead()) {
        log(LogLevel::warn,
            fmt::format("[bg-completion] Sidecar process died for session {}", session_id));
        // Unlike the two exits above, this one goes through `finish`, since the owner is still
        // registered.
        break;
      }
      // Copied out under the lock; `found` must not be used once it is released.
      current_port = found->second.port;
      current_generation = manager.generation_for(session_id);
    }

    if (current_generation) {
      // Follows a replaced sidecar. Started at generation 4 on port 5001 and finding 5 on port
      // 5002, the poll goes on with 5 and 5002 and a failure count of 0, as the old failures were
      // not the new process's. A poll started without a generation adopts the first one it sees.
      if (!generation || *generation != *current_generation) {
        log(LogLevel::info,
            fmt::format("[bg-completion] Rebound session {} from generation {} to {} (port {})",
                        session_id, optional_generation(generation), *current_generation,
                        current_port));
        generation = current_generation;
        unreadable = 0;
      }
      port = current_port;
    }

    auto snapshot = co_await check_sidecar_session_snapshot(http, port, timings.request_timeout);

    bool stale = false;
    {
      std::lock_guard lock(registry.mutex);
      auto& manager = registry.manager;
      auto found = manager.sidecars.find(session_id);
      // The sidecar may have been replaced during the request. Without this test an idle answer
      // from the old process would end the poll while the new one still works.
      stale = manager.generation_for(session_id) != generation || found == manager.sidecars.end() ||
              found->second.port != port;
    }
    if (stale) {
      // The discarded answer says nothing about the present process, so it neither counts as a
      // failure nor keeps earlier ones. The next round rebinds or finds the sidecar gone.
      unreadable = 0;
      log(LogLevel::debug,
          fmt::format("[bg-completion] Discarded stale snapshot for session {} (generation rolled "
                      "over)",
                      session_id));
      continue;
    }

    if (!snapshot) {
      // With the limit of 3, counts 1 and 2 try again after a period and 3 gives up, releasing the
      // owner without having seen the turn end.
      ++unreadable;
      if (unreadable >= kUnreachableLimit) {
        log(LogLevel::warn,
            fmt::format(
                "[bg-completion] Session {} HTTP unreachable {} consecutive times, giving up",
                session_id, unreadable));
        break;
      }
      log(LogLevel::warn,
          fmt::format("[bg-completion] Session {} HTTP unreachable ({}/{}), retrying...",
                      session_id, unreadable, kUnreachableLimit));
      continue;
    }
    if (is_active_state(snapshot->session_state)) {
      unreadable = 0;
      log(LogLevel::debug,
          fmt::format("[bg-completion] Session {} still active (state: {}), continuing poll",
                      session_id, snapshot->session_state));
      continue;
    }
    log(LogLevel::info, fmt::format("[bg-completion] Session {} finished (state: {})", session_id,
                                    snapshot->session_state));
    // Only a finished turn gets here; timeout, death and lost contact hand the notifier nothing.
    if (snapshot->completion_terminal) {
      // The notifier reads the settings file and may show a toast: not on a runtime worker.
      auto handed = context.sidecars->runtime().spawn_blocking(
          [seam = pollers.completion_seam(), terminal = std::move(*snapshot->completion_terminal)] {
            seam->submit(terminal);
          });
      // Awaited before `finish`, so the background owner stays on the sidecar until the notifier
      // has returned.
      co_await std::move(handed);
    }
    break;
  }

  // Every `break` leads here, so the event below is sent after a timeout or a dead process as well
  // as after a normal end.
  bool const stopped = finish(registry, pollers, session_id);
  leave_on_abort.armed = false;
  log(LogLevel::info,
      fmt::format("[bg-completion] Session {} background completion finished, sidecar_stopped: {}",
                  session_id, stopped));
  // Sent after the registry lock is let go, so the receiver never runs under it.
  boost::json::object payload;
  payload["sessionId"] = session_id;
  payload["sidecarStopped"] = stopped;
  // The interface may be gone already; the completion is over either way.
  (void)context.host->emit(kCompleteEvent, boost::json::serialize(payload));
}

namespace {

// Under the registry lock: gives the session's sidecar its background owner unless it has it.
// `start` names the kind of start in the log line ("" or "headless ").
void add_background_owner(sidecar::SessionSidecar& sidecar, std::string const& session_id,
                          std::string_view start) {
  // An owner already present is no error: both callers go on to make sure it has a poller.
  if (sidecar.owners.contains(background_owner(session_id))) {
    log(LogLevel::info,
        fmt::format("[bg-completion] Session {} already has a BackgroundCompletion owner",
                    session_id));
    return;
  }
  sidecar.owners.insert(background_owner(session_id));
  log(LogLevel::info,
      fmt::format("[bg-completion] Added {}BackgroundCompletion owner to session {} (port {})",
                  start, session_id, sidecar.port));
}

}  // namespace

// Does not ask the sidecar for its state, unlike the command below: it adds the owner at once and
// leaves it to the poller to find a turn that has already ended. No usable sidecar is an answer
// with `started` false, not an error.
std::expected<BackgroundCompletionStart, std::string> start_headless_background_completion(
    SessionContext const& context, std::string const& session_id) {
  uint16_t port = 0;
  std::optional<uint64_t> generation;
  {
    std::lock_guard lock(context.registry->mutex);
    auto& manager = context.registry->manager;
    auto found = manager.sidecars.find(session_id);
    if (found == manager.sidecars.end()) {
      log(LogLevel::debug,
          fmt::format("[bg-completion] No running sidecar for headless session {}", session_id));
      return BackgroundCompletionStart{false, session_id};
    }
    if (found->second.state != sidecar::SidecarState::healthy) {
      log(LogLevel::debug,
          fmt::format("[bg-completion] Sidecar for headless session {} is not reusable",
                      session_id));
      return BackgroundCompletionStart{false, session_id};
    }
    // Port and generation are read in the hold that adds the owner, so the poller starts with a
    // pair that belongs together.
    port = found->second.port;
    generation = manager.generation_for(session_id);
    add_background_owner(found->second, session_id, "headless ");
  }
  // Called once the block above has let the lock go, since a failed start takes it again to remove
  // the owner. An `already_running` answer still reports `started` true.
  QUILLOP_TRY(auto poller, start_background_completion(context, session_id, port, generation));
  (void)poller;
  return BackgroundCompletionStart{true, session_id};
}

// Works in three steps: find a healthy sidecar under the lock, ask it for its state without the
// lock, then look it up again and add the owner. The owner is added only for a turn seen active.
boost::asio::awaitable<SessionCommandResult> cmd_start_background_completion(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  auto& registry = *call.context.registry;
  // The common answer when there is no healthy sidecar, no active turn, or no sidecar left after
  // the request.
  auto not_started = to_json(BackgroundCompletionStart{false, session_id});

  std::optional<uint16_t> port;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.manager.sidecars.find(session_id);
    if (found != registry.manager.sidecars.end() && found->second.state == sidecar::SidecarState::healthy)
      port = found->second.port;
  }
  if (!port) {
    log(LogLevel::debug,
        fmt::format("[bg-completion] No running sidecar for session {}", session_id));
    co_return not_started;
  }

  // Checked before any owner is added, so this error leaves nothing to undo.
  if (!call.context.state || !call.context.sidecars)
    co_return std::unexpected(std::string("sidecar services are not available"));
  auto const timeout = call.context.state->background_pollers().timings().request_timeout;
  auto snapshot = co_await check_sidecar_session_snapshot(call.context.sidecars->http(), *port, timeout);
  // An unreadable answer is treated like an idle one, with no retry; retries belong to the poller.
  if (!snapshot || !is_active_state(snapshot->session_state)) {
    log(LogLevel::info,
        fmt::format(
            "[bg-completion] Session {} is not active (state: {}), no background "
            "completion needed",
            session_id,
            snapshot ? "Some(" + sidecar::debug_text(snapshot->session_state) + ")" : std::string("None")));
    co_return not_started;
  }

  std::optional<uint64_t> generation;
  {
    std::lock_guard lock(registry.mutex);
    auto& manager = registry.manager;
    // The first lookup is out of date after the await. A sidecar that moved from port 5001 to 5002
    // meanwhile is polled on 5002.
    auto found = manager.sidecars.find(session_id);
    if (found == manager.sidecars.end()) {
      log(LogLevel::warn,
          fmt::format("[bg-completion] Sidecar disappeared during state check for session {}",
                      session_id));
      co_return not_started;
    }
    port = found->second.port;
    generation = manager.generation_for(session_id);
    add_background_owner(found->second, session_id, "");
  }
  // Also for an owner that was already there: a running poller makes this a no-op, and an
  // owner without a poller would keep the sidecar forever.
  QUILLOP_CO_TRY(auto poller,
                 start_background_completion(call.context, session_id, *port, generation));
  (void)poller;
  co_return to_json(BackgroundCompletionStart{true, session_id});
}

// Answers true when an owner was removed and false when there was none. The poller is not aborted;
// on its next round it finds the owner or the sidecar gone and leaves by itself.
SessionCommandResult cmd_cancel_background_completion(SessionContext const& context,
                                                      framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  std::lock_guard lock(context.registry->mutex);
  auto& manager = context.registry->manager;
  auto found = manager.sidecars.find(session_id);
  if (found == manager.sidecars.end() ||
      !found->second.owners.contains(background_owner(session_id))) {
    log(LogLevel::debug,
        fmt::format("[bg-completion] No BackgroundCompletion owner to cancel for session {}",
                    session_id));
    return false;
  }
  // One hold for the check and the release: a finishing poller cannot release in between.
  bool const stopped = session_lifecycle::release_session_owner_locked(
      manager, session_id, background_owner(session_id));
  log(LogLevel::info,
      fmt::format(
          "[bg-completion] Cancelled background completion for session {} (sidecar_stopped: "
          "{})",
          session_id, stopped));
  return true;
}

SessionCommandResult cmd_get_background_sessions(SessionContext const& context,
                                                 framework::CommandArgs const&) {
  std::lock_guard lock(context.registry->mutex);
  boost::json::array ids;
  // With no background session the result is an empty array, not null.
  for (auto& id : context.registry->manager.get_background_session_ids()) ids.emplace_back(id);
  return ids;
}

}  // namespace quillop::session_sidecar::background
