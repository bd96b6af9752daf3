#include "session_sidecar/background.hpp"

#include "base/try.hpp"
#include "log/logger.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "net/loopback_http.hpp"
#include "session_sidecar/session_release.hpp"
#include "sidecar/timings.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace quillop::session_sidecar::background {

using log::LogLevel;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollPeriod = 2s;
constexpr auto kSafetyLimit = 3600s;
constexpr auto kRequestTimeout = 3s;
constexpr uint32_t kUnreachableLimit = 3;
constexpr std::string_view kCompleteEvent = "session:background-complete";

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

sidecar::SidecarOwner background_owner(std::string const& session_id) {
  return sidecar::SidecarOwner::background_completion(session_id);
}

std::string optional_generation(std::optional<uint64_t> generation) {
  return generation ? fmt::format("Some({})", *generation) : std::string("None");
}

struct WireSnapshot {
  std::string session_state;
  std::optional<boost::json::value> completion_terminal;
};

json::Record<WireSnapshot> const& json_record(std::type_identity<WireSnapshot>) {
  static auto const record =
      json::Record<WireSnapshot>("SidecarSessionSnapshot")
          .required("sessionState", &WireSnapshot::session_state)
          .optional("completionTerminal", &WireSnapshot::completion_terminal);
  return record;
}

// Detached polling threads may still run while the process exits, so the state they touch
// is never destroyed.
struct Settings {
  std::mutex mutex;
  std::optional<BackgroundTimings> timings_override;
  CompletionNotifier completion_notifier;
  PollerLauncher poller_launcher;
};
Settings& settings() {
  static auto* const instance = new Settings;
  return *instance;
}

// The sessions with a running polling thread. Entries leave under the registry lock (see the
// header comment); the lock order is the registry lock, then this one.
struct Pollers {
  std::mutex mutex;
  std::set<std::string> sessions;
};
Pollers& pollers() {
  static auto* const instance = new Pollers;
  return *instance;
}

bool claim_poller(std::string const& session_id) {
  std::lock_guard lock(pollers().mutex);
  return pollers().sessions.insert(session_id).second;
}

// Requires: the registry lock is held.
void leave_pollers(std::string const& session_id) {
  std::lock_guard lock(pollers().mutex);
  pollers().sessions.erase(session_id);
}

void notify_completion(boost::json::object const& terminal) {
  CompletionNotifier notifier;
  {
    std::lock_guard lock(settings().mutex);
    notifier = settings().completion_notifier;
  }
  if (notifier) {
    notifier(terminal);
    return;
  }
  log(LogLevel::debug, fmt::format("[bg-completion] No completion notifier; record not shown: {}",
                                   boost::json::serialize(terminal)));
}

std::expected<void, std::string> launch_thread(std::function<void()> body) {
  PollerLauncher launcher;
  {
    std::lock_guard lock(settings().mutex);
    launcher = settings().poller_launcher;
  }
  if (launcher) return launcher(std::move(body));
  try {
    std::thread([body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), "bg-completion");
      body();
    }).detach();
    return {};
  } catch (std::system_error const& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

// Releases the owner and leaves the set in one hold of the registry lock, so that a start
// right after sees no poller. True when the sidecar was stopped.
bool finish(sidecar::SidecarRegistry& registry, std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  bool const stopped = session_lifecycle::release_session_owner_locked(
      registry.manager, session_id, background_owner(session_id));
  leave_pollers(session_id);
  return stopped;
}

}  // namespace

bool is_active_state(std::string_view session_state) {
  return session_state == "running" || session_state == "starting";
}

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

std::optional<SidecarSessionSnapshot> check_sidecar_session_snapshot(uint16_t port) {
  auto answer = net::loopback_http::exchange("GET", port, "/api/session-state",
                                        background_timings().request_timeout, {});
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  return parse_session_snapshot(answer->body);
}

bool has_active_turn(std::vector<uint16_t> const& ports) {
  for (uint16_t port : ports) {
    auto snapshot = check_sidecar_session_snapshot(port);
    if (snapshot && is_active_state(snapshot->session_state)) return true;
  }
  return false;
}

boost::json::value to_json(BackgroundCompletionStart const& start) {
  boost::json::object object;
  object["started"] = start.started;
  object["sessionId"] = start.session_id;
  return object;
}

BackgroundTimings background_timings() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().timings_override) return *settings().timings_override;
  }
  double const scale = sidecar::timing_scale();
  auto scaled = [scale](std::chrono::nanoseconds value) {
    return std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(value.count()) * scale));
  };
  return {scaled(kPollPeriod), scaled(kSafetyLimit), scaled(kRequestTimeout)};
}

void override_background_timings(std::optional<BackgroundTimings> timings) {
  std::lock_guard lock(settings().mutex);
  settings().timings_override = timings;
}

void set_completion_notifier(CompletionNotifier notifier) {
  std::lock_guard lock(settings().mutex);
  settings().completion_notifier = std::move(notifier);
}

void set_poller_launcher(PollerLauncher launcher) {
  std::lock_guard lock(settings().mutex);
  settings().poller_launcher = std::move(launcher);
}

std::expected<PollerStart, std::string> start_background_completion(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation) {
  if (!claim_poller(session_id)) return PollerStart::already_running;
  auto launched = launch_thread([context, session_id, port, generation] {
    poll_background_completion(context, session_id, port, generation);
  });
  if (launched) return PollerStart::started;

  // Nothing would ever release the owner without its poller.
  {
    std::lock_guard lock(context.registry->mutex);
    leave_pollers(session_id);
    session_lifecycle::release_session_owner_locked(context.registry->manager, session_id,
                                                    background_owner(session_id));
  }
  auto error = fmt::format(
      "Failed to start background completion polling for session {}: {}; the "
      "BackgroundCompletion owner was removed again",
      session_id, launched.error());
  log(LogLevel::error, "[bg-completion] " + error);
  return std::unexpected(std::move(error));
}

std::expected<PollerStart, std::string> ensure_background_poller(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation) {
  return start_background_completion(context, session_id, port, generation);
}

bool background_poller_running(std::string const& session_id) {
  std::lock_guard lock(pollers().mutex);
  return pollers().sessions.contains(session_id);
}

void poll_background_completion(SessionContext context, std::string session_id, uint16_t port,
                                std::optional<uint64_t> generation) {
  auto& registry = *context.registry;
  auto const owner = background_owner(session_id);
  log(LogLevel::info,
      fmt::format("[bg-completion] Starting polling for session {} on port {} at generation {}",
                  session_id, port, optional_generation(generation)));
  auto const started = std::chrono::steady_clock::now();
  uint32_t unreadable = 0;

  for (;;) {
    auto const timings = background_timings();
    std::this_thread::sleep_for(timings.poll_period);
    if (std::chrono::steady_clock::now() - started > timings.safety_limit) {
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
      if (found == manager.sidecars.end()) {
        log(LogLevel::info,
            fmt::format("[bg-completion] Sidecar removed for session {}, exiting poll",
                        session_id));
        leave_pollers(session_id);
        return;
      }
      if (!found->second.owners.contains(owner)) {
        log(LogLevel::info,
            fmt::format("[bg-completion] BackgroundCompletion owner removed for session {} (user "
                        "reconnected?), exiting poll",
                        session_id));
        leave_pollers(session_id);
        return;
      }
      if (found->second.is_dead()) {
        log(LogLevel::warn,
            fmt::format("[bg-completion] Sidecar process died for session {}", session_id));
        break;
      }
      current_port = found->second.port;
      current_generation = manager.generation_for(session_id);
    }

    if (current_generation) {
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

    auto snapshot = check_sidecar_session_snapshot(port);

    bool stale = false;
    {
      std::lock_guard lock(registry.mutex);
      auto& manager = registry.manager;
      auto found = manager.sidecars.find(session_id);
      stale = manager.generation_for(session_id) != generation || found == manager.sidecars.end() ||
              found->second.port != port;
    }
    if (stale) {
      unreadable = 0;
      log(LogLevel::debug,
          fmt::format("[bg-completion] Discarded stale snapshot for session {} (generation rolled "
                      "over)",
                      session_id));
      continue;
    }

    if (!snapshot) {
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
    if (snapshot->completion_terminal) notify_completion(*snapshot->completion_terminal);
    break;
  }

  bool const stopped = finish(registry, session_id);
  log(LogLevel::info,
      fmt::format("[bg-completion] Session {} background completion finished, sidecar_stopped: {}",
                  session_id, stopped));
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
    port = found->second.port;
    generation = manager.generation_for(session_id);
    add_background_owner(found->second, session_id, "headless ");
  }
  QUILLOP_TRY(auto poller, start_background_completion(context, session_id, port, generation));
  (void)poller;
  return BackgroundCompletionStart{true, session_id};
}

boost::asio::awaitable<SessionCommandResult> cmd_start_background_completion(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  auto& registry = *call.context.registry;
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

  auto reading = call.context.runtime->spawn_blocking(
      [port = *port] { return check_sidecar_session_snapshot(port); });
  auto snapshot = co_await std::move(reading);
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
  for (auto& id : context.registry->manager.get_background_session_ids()) ids.emplace_back(id);
  return ids;
}

}  // namespace quillop::session_sidecar::background
