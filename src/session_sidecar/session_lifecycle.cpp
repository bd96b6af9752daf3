/*
 * Finds or starts the sidecar process of a session and answers its port. The command and the
 * lifecycle wrappers lead to a blocking job, which takes a spawn permit and runs numbered
 * attempts; an attempt reuses a registered sidecar that fits the expected runtime and passes its
 * HTTP check, or launches a new one. The registry mutex guards the records but is released during
 * the network waits, so afterwards the code looks the record up again and compares generation or
 * port. When another launch has come in between, the work can go back to a new attempt, up to a
 * fixed limit.
 */
#include "session_sidecar/session_lifecycle.hpp"

#include "log/logger.hpp"
#include "log/perf_trace.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/output_relays.hpp"
#include "sidecar/blocking_wait.hpp"
#include "sidecar/sidecar_command.hpp"
#include "sidecar/health.hpp"
#include "sidecar/spawn.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <exception>

namespace quillop::session_sidecar::session_lifecycle {

using log::LogLevel;
using log::perf_trace::PerfTrace;
// Trace durations are measurements for people, not decisions: they read the machine's clock.
using TraceClock = std::chrono::steady_clock;

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

double ms_since(TraceClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TraceClock::now() - start).count();
}

PerfTrace boot_record(std::string_view phase, std::string const& session_id,
                      std::string_view runtime) {
  PerfTrace record;
  record.trace = log::perf_trace::PerfTraceKind::sidecar_boot;
  record.phase = std::string(phase);
  record.session_id = session_id;
  record.runtime = std::string(runtime);
  return record;
}

PerfTrace timed(PerfTrace record, TraceClock::time_point since, std::string_view status) {
  record.duration_ms = ms_since(since);
  record.status = std::string(status);
  return record;
}

// A record without a runtime, or with an empty one, stands for the built-in runtime; launches of
// the built-in runtime leave the field unset.
std::string recorded_runtime(sidecar::SessionSidecar const& sidecar) {
  if (!sidecar.runtime || sidecar.runtime->empty())
    return std::string(agent_runtime::runtime_identity::kBuiltinRuntime);
  return *sidecar.runtime;
}

std::string_view recorded_label(sidecar::SessionSidecar const& sidecar) {
  return agent_runtime::runtime_identity::source_label(sidecar.runtime, sidecar.runtime_source);
}

// Inverts the invariant check: true means the record's runtime or source no longer fits
// `expected`. `site` tells which check made the call, so each caller passes its own text.
bool drifts(sidecar::SessionSidecar const& sidecar, std::string const& session_id,
            RuntimeIdentity const& expected, std::string_view site) {
  return !agent_runtime::runtime_identity::validate_sidecar_runtime_invariant(
      session_id, expected, sidecar.runtime, sidecar.runtime_source, site);
}

// Drift and an abandoned joint start forget the generation too; the other removals keep it
// until the next spawn overwrites it.
void remove_with_generation(sidecar::SidecarManager& manager, std::string const& session_id) {
  manager.remove_sidecar(session_id);
  manager.generations.erase(session_id);
}

// Zero stands for no recorded generation, so erasing the entry during a check shows up as a change
// too, for example from 5 to 0. The registry lock must be held.
uint64_t generation_of(sidecar::SidecarManager const& manager, std::string const& session_id) {
  auto found = manager.generations.find(session_id);
  return found == manager.generations.end() ? 0 : found->second;
}

// Whether the child of the session's registered record still runs; an exit-query error
// counts as exited.
bool record_alive(sidecar::SidecarRegistry& registry, std::string const& session_id) {
  // Takes the registry lock itself, and the mutex is not recursive, so a thread that already holds
  // it must not call this.
  std::lock_guard lock(registry.mutex);
  auto found = registry.manager.sidecars.find(session_id);
  if (found == registry.manager.sidecars.end()) return false;
  auto& child = found->second.child;
  if (!child) return false;
  auto status = child->try_wait();
  // `try_wait` answers in two layers: an outer error, and an inner status that is empty while the
  // child runs. Only success with an empty status counts as alive.
  return status && !status->has_value();
}

// The pointer leads into the registry's map, so it may be used only while the registry lock is
// held and until the record is removed. After a wait the lookup has to be repeated.
sidecar::SessionSidecar* find_sidecar(sidecar::SidecarManager& manager, std::string const& session_id) {
  auto found = manager.sidecars.find(session_id);
  return found == manager.sidecars.end() ? nullptr : &found->second;
}

std::string removed_during_check_line(std::string const& session_id) {
  return fmt::format("[sidecar] Session {} Sidecar removed during HTTP check, will create new",
                     session_id);
}

}  // namespace

boost::json::value to_json(EnsureSidecarResult const& result) {
  boost::json::object object;
  object["port"] = result.port;
  object["isNew"] = result.is_new;
  return object;
}

// Rounds up to whole seconds, with one second as the least: 1500 ms gives 2, while 200 ms or zero
// gives 1. Rounding down would cut the configured limit short.
uint64_t readiness_limit_seconds(std::chrono::nanoseconds limit) {
  double const seconds = std::ceil(std::chrono::duration<double>(limit).count());
  return seconds < 1 ? 1 : static_cast<uint64_t>(seconds);
}

// Settles which runtime the session's sidecar must have. The runtime comes from the override, else
// the stored session identity, else the agent configuration of the workspace, else the built-in
// one; the source is then chosen to belong to that runtime.
RuntimeIdentity resolve_expected_runtime_identity(
    std::string_view session_id, std::string_view workspace_path,
    std::optional<std::string> const& runtime_override,
    std::optional<std::string> const& runtime_source_override) {
  auto const stored = agent_runtime::runtime_identity::resolve_session_runtime_identity_full(session_id);
  auto const agent = agent_runtime::runtime_identity::resolve_agent_runtime_identity_from_config(workspace_path);
  std::optional<std::string> runtime;
  if (runtime_override)
    runtime = runtime_override;
  else if (stored)
    runtime = stored->runtime();
  else if (agent)
    runtime = agent->runtime();
  // An override or stored identity that holds an empty text ends here as the built-in runtime; it
  // does not fall through to the next candidate.
  if (!runtime || runtime->empty()) runtime = std::string(agent_runtime::runtime_identity::kBuiltinRuntime);

  std::optional<std::string> source;
  // The built-in runtime carries no source. Otherwise the source follows the origin of the
  // runtime: an override without a source gets the system CLI source, even if the stored identity
  // names another. A source override given without a runtime override is not used.
  if (*runtime != agent_runtime::runtime_identity::kBuiltinRuntime) {
    if (runtime_override)
      source = runtime_source_override ? runtime_source_override
                                       : std::string(agent_runtime::runtime_identity::kSystemCliSource);
    else if (stored && stored->runtime() == *runtime)
      source = stored->runtime_source();
    else if (agent && agent->runtime() == *runtime)
      source = agent->runtime_source();
    else
      source = std::string(agent_runtime::runtime_identity::kSystemCliSource);
  }
  return RuntimeIdentity::make(std::move(runtime), std::move(source));
}

// Takes the session's lifecycle lock and then runs the held form. A caller that already holds this
// session's lock must use the held form directly: the lock is not re-entrant, and the wait here
// would never end.
boost::asio::awaitable<EnsureResult>
ensure_session_sidecar_with_runtime_identity_override_lifecycle(SessionContext context,
                                                                EnsureRequest request) {
  std::vector<std::string> keys{request.session_id};
  if (!context.state)
    co_return std::unexpected(sidecar::StartError::services_unavailable());
  auto acquiring = context.state->session_lifecycle_locks().acquire(std::move(keys));
  auto held = co_await std::move(acquiring);
  // The guard goes behind a shared handle because the blocking job takes a share of its own.
  auto guard = std::make_shared<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>(std::move(held));
  auto result = co_await ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
      std::move(context), std::move(request), std::move(guard));
  co_return result;
}

boost::asio::awaitable<EnsureResult>
ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
    SessionContext context, EnsureRequest request, session_sidecar::keyed_lifecycle::SharedLifecycleGuard guard) {
  if (context.runtime == nullptr || !context.sidecars || !context.state)
    co_return std::unexpected(sidecar::StartError::task_failed("no runtime to run it on"));
  runtime::Runtime& runtime = *context.runtime;
  // The job keeps its own share of the guard: if this wait is cancelled, the ensure still
  // runs to its end on the pool, and the lock must stay held until it does.
  auto job = [context, request, guard]() {
    return ensure_session_sidecar_with_runtime_identity_override(context, request);
  };
  auto work = runtime.spawn_blocking(std::move(job));
  EnsureResult result;
  // A standard exception that comes out of the await becomes a `task_failed` error, so callers
  // meet it as a result like the other failures.
  try {
    result = co_await std::move(work);
  } catch (std::exception const& failure) {
    result = std::unexpected(sidecar::StartError::task_failed(failure.what()));
  }
  // Gives up this coroutine's share once the outcome is known. The lock itself goes with the last
  // handle, so a caller that kept a copy still holds it.
  guard.reset();
  co_return result;
}

// Blocks its thread for the whole ensure, network waits included, so it belongs on the blocking
// pool, where the held form runs it.
EnsureResult ensure_session_sidecar_with_runtime_identity_override(SessionContext const& context,
                                                                   EnsureRequest const& request) {
  if (!context.sidecars || !context.state)
    return std::unexpected(sidecar::StartError::services_unavailable());
  // The permit is a local that lives until the return, so it covers the retries and relaunches
  // made inside the attempt, which do not ask for another.
  auto permit = context.sidecars->update_gate().begin_spawn_permit();
  if (!permit) return std::unexpected(sidecar::StartError::update_in_progress());
  return ensure_session_sidecar_attempt(context, request, 0);
}

// One pass of finding, checking, and reusing or creating. It must be called without the registry
// lock, which it takes itself; the paths that repeat the ensure unlock first and pass `attempt +
// 1`.
EnsureResult ensure_session_sidecar_attempt(SessionContext const& context,
                                            EnsureRequest const& request, uint32_t attempt) {
  std::string const& id = request.session_id;
  // Attempts count from 0: with a limit of 3, say, passes 0, 1 and 2 run and a call with 3 answers
  // the error. This ends the chain when the records keep changing.
  if (attempt >= kMaxEnsureAttempts)
    return std::unexpected(sidecar::StartError::attempts_exceeded(id, kMaxEnsureAttempts));
  std::string const owner_text = request.owner.debug();
  log(LogLevel::info,
      fmt::format("[sidecar] ensure_session_sidecar called for session: {}, owner: {} (attempt {})",
                  id, owner_text, attempt));
  auto const attempt_start = TraceClock::now();

  RuntimeIdentity const expected = resolve_expected_runtime_identity(
      id, request.workspace_path, request.runtime_override, request.runtime_source_override);
  log::perf_trace::emit_perf_trace(
      boot_record("ensure_start", id, expected.runtime()).detail("owner", owner_text));

  auto& services = *context.sidecars;
  auto const& timings = services.timings();
  sidecar::raise_open_files_limit_once();
  // Waits before the registry lock is taken, so other sessions can use the registry meanwhile. The
  // outcome is not examined: the ensure goes on when the wait returns.
  services.startup_barrier().wait(services.clock(), timings, timings.barrier_timeout);

  auto& registry = *context.registry;
  auto& manager = registry.manager;
  log(LogLevel::debug, "[sidecar] Acquiring manager lock...");
  std::unique_lock lock(registry.mutex);
  log(LogLevel::debug, "[sidecar] Manager lock acquired");

  // Called with the lock held; `create_new_session_sidecar` hands it back released, on errors too.
  // Code after a call must therefore not touch the records.
  auto create = [&]() -> EnsureResult {
    auto created = create_new_session_sidecar(context, request, attempt, lock, expected);
    if (created)
      log::perf_trace::emit_perf_trace(
          timed(boot_record("ensure_done", id, expected.runtime()), attempt_start, "ok")
              .detail("port", created->port)
              .detail("is_new", created->is_new));
    return created;
  };

  // Read under the same lock as the record it belongs to. Comparing it again after the check
  // reveals a relaunch even if the new process has the same port.
  uint64_t const generation_before = generation_of(manager, id);
  sidecar::SessionSidecar* existing = find_sidecar(manager, id);
  if (existing == nullptr) return create();
  if (existing->is_dead()) {
    log(LogLevel::info, fmt::format("[sidecar] Session {} has dead Sidecar process, removing", id));
    manager.remove_sidecar(id);
    return create();
  }

  bool const seen_healthy = existing->state == sidecar::SidecarState::healthy;
  bool owner_newly_added = false;
  // A healthy record gets its owner only once the check has passed. A starting one gets it now, so
  // that the owner is already on record during the readiness wait.
  if (seen_healthy) {
    if (drifts(*existing, id, expected, "reuse-healthy-precheck")) {
      remove_with_generation(manager, id);
      return create();
    }
  } else {
    log(LogLevel::info,
        fmt::format("[sidecar] Session {} Sidecar still starting on port {}, adding owner {}", id,
                    existing->port, owner_text));
    if (drifts(*existing, id, expected, "reuse-starting")) {
      remove_with_generation(manager, id);
      return create();
    }
    // `second` is true only if the owner was not there before. It is kept so that a failed wait
    // takes back just what this call added, not an owner registered earlier.
    owner_newly_added = existing->owners.insert(request.owner).second;
  }

  // The check runs without the registry lock; everything learnt before it is re-checked after.
  uint16_t const port = existing->port;
  // Copies are taken under the lock, because the record may be changed or gone once it is
  // released.
  std::string const runtime = recorded_runtime(*existing);
  std::string const label(recorded_label(*existing));
  existing = nullptr;
  lock.unlock();

  // A healthy record gets one call of the HTTP health check, where an error counts as a failure. A
  // starting one is waited for until it is ready or the readiness limit runs out.
  auto const check_start = TraceClock::now();
  auto with_check_details = [&](PerfTrace record) {
    return std::move(record)
        .detail("runtimeSource", label)
        .detail("port", port)
        .detail("starting", !seen_healthy);
  };
  log::perf_trace::emit_perf_trace(with_check_details(boot_record("reuse_check_start", id, runtime)));
  // The ensure is a blocking job; its checks run as coroutines on the runtime meanwhile.
  bool const passed =
      seen_healthy
          ? sidecar::run_and_wait(services.runtime(), sidecar::health::check_sidecar_http_health(
                                                         services.http(), timings, port))
                .value_or(false)
          : sidecar::run_and_wait(
                services.runtime(),
                sidecar::health::wait_for_readiness(
                    services.http(), services.clock(), timings, port,
                    readiness_limit_seconds(context.state->timings().readiness_limit)))
                .has_value();
  log::perf_trace::emit_perf_trace(with_check_details(
      timed(boot_record("reuse_check_end", id, runtime), check_start, passed ? "ok" : "error")));

  lock.lock();
  uint64_t const generation_after = generation_of(manager, id);
  // A different generation means that the session was relaunched, or removed together with its
  // generation, during the check, so the result says nothing about the record now present. With 4
  // before and 5 after, for example, the sidecar of launch 5 is looked at instead.
  if (generation_after != generation_before) {
    log(LogLevel::info,
        fmt::format("[sidecar] Session {} generation changed ({} \u2192 {}) during HTTP check on "
                    "port {}, checking replacement",
                    id, generation_before, generation_after, port));
    sidecar::SessionSidecar* replacement = find_sidecar(manager, id);
    if (replacement == nullptr || replacement->is_dead()) return create();
    log(LogLevel::info,
        fmt::format("[sidecar] Session {} replacement on port {} is {}, retrying ensure", id,
                    replacement->port, debug_name(replacement->state)));
    if (drifts(*replacement, id, expected, "reuse-replacement")) {
      remove_with_generation(manager, id);
      return create();
    }
    // The next attempt locks the registry itself, so calling it with the mutex held would
    // deadlock. It also checks the replacement from the beginning, since only its runtime has been
    // compared here.
    lock.unlock();
    return ensure_session_sidecar_attempt(context, request, attempt + 1);
  }

  // Runs with the lock still held; the enclosing `unique_lock` releases it on return. The insert
  // completes the healthy path and changes nothing for an owner already added on the starting
  // path.
  auto answer_reused = [&](sidecar::SessionSidecar& sidecar) -> EnsureResult {
    sidecar.owners.insert(request.owner);
    log::perf_trace::emit_perf_trace(timed(boot_record("ensure_done", id, runtime), attempt_start, "ok")
                                    .detail("runtimeSource", label)
                                    .detail("port", port)
                                    .detail("is_new", false)
                                    .detail("reuse", seen_healthy ? "healthy" : "starting-ready"));
    return EnsureSidecarResult{port, false};
  };

  sidecar::SessionSidecar* current = find_sidecar(manager, id);
  if (passed) {
    // The generation can stay the same while the record goes, since a plain removal keeps it. The
    // lookup and the port comparison catch that case.
    if (current == nullptr || current->port != port) {
      log(LogLevel::info, removed_during_check_line(id));
      return create();
    }
    // Also reached when the record was starting before the check and another caller has marked it
    // healthy meanwhile.
    if (current->state == sidecar::SidecarState::healthy) {
      log(LogLevel::info,
          fmt::format("[sidecar] Session {} Sidecar HTTP healthy on port {}, adding owner {}", id,
                      port, owner_text));
      // The record was open to change while the lock was released, so its runtime is compared
      // again before the port is given out.
      if (drifts(*current, id, expected, "reuse-http-healthy")) {
        remove_with_generation(manager, id);
        log(LogLevel::info, removed_during_check_line(id));
        return create();
      }
      return answer_reused(*current);
    }
    if (current->state == sidecar::SidecarState::starting && !seen_healthy) {
      log(LogLevel::info,
          fmt::format("[sidecar] Session {} starting Sidecar reached readiness on port {}, adding "
                      "owner {}",
                      id, port, owner_text));
      if (drifts(*current, id, expected, "reuse-starting-ready")) {
        remove_with_generation(manager, id);
        log(LogLevel::info, removed_during_check_line(id));
        return create();
      }
      // The wait has shown readiness, so this joining call makes the transition itself; the
      // launching call may later set the same state again.
      current->state = sidecar::SidecarState::healthy;
      return answer_reused(*current);
    }
    // Healthy before the check and Starting now, or marked dead meanwhile: not the sidecar
    // that was checked; create meets the record and decides.
    log(LogLevel::info, removed_during_check_line(id));
    return create();
  }

  // What follows a failed check depends on the state before it. A sidecar that was healthy is
  // replaced at once; one still starting is left to the call that launched it, since removing it
  // would end a launch that others may be waiting for.
  if (seen_healthy) {
    log(LogLevel::warn,
        fmt::format("[sidecar] Session {} Sidecar process alive but HTTP unresponsive on port {}, "
                    "removing",
                    id, port));
    manager.remove_sidecar(id);
    return create();
  }
  log(LogLevel::warn,
      fmt::format("[sidecar] Session {} starting Sidecar on port {} did not become ready for "
                  "joining owner {}; preserving original startup",
                  id, port, owner_text));
  // Undoes only this call's own owner. If A launched and B joined, taking B back leaves A, and the
  // record stays; if A was released meanwhile, no owner is left and the record goes with its
  // generation. The port comparison keeps a different launch from being removed.
  if (owner_newly_added && current != nullptr) {
    bool const taken_back = current->owners.erase(request.owner) > 0;
    if (taken_back && current->port == port && current->owners.empty())
      remove_with_generation(manager, id);
  }
  return std::unexpected(sidecar::StartError::still_starting(id, port));
}

// Launches a process and waits until it is ready. Requires the registry lock held on entry and
// returns with it released. On the way to a registered child the lock stays held from the lookup
// to the insertion, so two calls cannot both launch for one session; the health and readiness
// waits then run without it.
EnsureResult create_new_session_sidecar(SessionContext const& context, EnsureRequest const& request,
                                        uint32_t attempt, std::unique_lock<std::mutex>& lock,
                                        RuntimeIdentity const& expected, uint32_t relaunch) {
  auto const create_start = TraceClock::now();
  std::string const& id = request.session_id;
  std::string const owner_text = request.owner.debug();
  std::string const& runtime = expected.runtime();
  std::string const label(agent_runtime::runtime_identity::source_label(expected));
  auto& registry = *context.registry;
  auto& manager = registry.manager;
  sidecar::SidecarHost const& host = *context.host;
  auto& services = *context.sidecars;
  auto& clock = services.clock();
  auto const& timings = services.timings();
  // Every early return from here on leaves the lock released, as the contract says.
  struct Unlocker {
    std::unique_lock<std::mutex>& lock;
    ~Unlocker() {
      if (lock.owns_lock()) lock.unlock();
    }
  } unlocker{lock};

  // Creation can follow a check that no longer matched the record, so a live record may still be
  // here. It is handed to a new attempt and not overwritten; a dead one is cleared and the launch
  // goes on.
  if (sidecar::SessionSidecar* existing = find_sidecar(manager, id)) {
    if (existing->is_dead()) {
      manager.remove_sidecar(id);
    } else {
      log(LogLevel::info,
          fmt::format("[sidecar] Session {} already has a {} sidecar on port {} (created by "
                      "another thread), retrying ensure",
                      id, debug_name(existing->state), existing->port));
      lock.unlock();
      return ensure_session_sidecar_attempt(context, request, attempt + 1);
    }
  }

  auto node = sidecar::spawn::find_node_executable(host);
  if (!node)
    return std::unexpected(
        sidecar::StartError::node_not_found(sidecar::spawn::diagnose_node_not_found(host)));
  auto script = sidecar::spawn::find_server_script(host);
  if (!script) return std::unexpected(sidecar::StartError::script_not_found());

  // The probe only shows that a port is free at this moment. Another process may take it before
  // the child binds it; the `port_held` outcome further down deals with that.
  std::optional<uint16_t> chosen;
  for (int attempt_number = 0; attempt_number < kPortSearchAttempts && !chosen; ++attempt_number) {
    uint16_t const candidate = manager.take_port_candidate();
    if (sidecar::spawn::is_port_available(candidate)) chosen = candidate;
  }
  if (!chosen) return std::unexpected(sidecar::StartError::no_free_port());
  uint16_t const port = *chosen;

  log(LogLevel::info,
      fmt::format("[sidecar] Starting SessionSidecar for session {} on port {}, owner: {}", id,
                  port, owner_text));
  sidecar::SidecarCommand command;
  command.program = *node;
  sidecar::append_sidecar_entrypoint_args(command, *script, port, sidecar::SidecarRole::session);
  auto caller_secret = sidecar::configure_caller_secret(command, port);
  if (!caller_secret) return std::unexpected(sidecar::StartError::spawn_failed(caller_secret.error()));
  command.arguments.emplace_back("--agent-dir");
  command.arguments.push_back(request.workspace_path);
  // An id with the pending prefix is not passed as the session argument, but the child still gets
  // it in `QUILLOP_SIDECAR_ID`, the same id that keys its registry record.
  if (!id.starts_with(kPendingSessionPrefix)) {
    command.arguments.emplace_back("--session-id");
    command.arguments.push_back(id);
  }
  if (script->has_parent_path()) command.working_directory = script->parent_path();
  sidecar::add_host_environment(command, host);
  // A missing source falls back to the system CLI source, and the registry record below uses the
  // same fallback, so the child and later drift checks work from the same identity.
  if (!expected.is_builtin()) {
    command.set_env("QUILLOP_RUNTIME", runtime);
    command.set_env("QUILLOP_RUNTIME_SOURCE", expected.runtime_source().value_or(
                                                  std::string(agent_runtime::runtime_identity::kSystemCliSource)));
  }
  // The number must exist before the spawn because the child receives it in its environment. A
  // failed spawn and an immediate exit therefore erase it again.
  uint64_t const generation = manager.record_new_generation(id);
  command.set_env("QUILLOP_SIDECAR_ID", id);
  command.set_env("QUILLOP_SIDECAR_GENERATION", std::to_string(generation));

  log::perf_trace::emit_perf_trace(boot_record("spawn_start", id, runtime)
                                  .detail("runtimeSource", label)
                                  .detail("owner", owner_text));
  auto child = process::spawn_process_group(sidecar::spawn_options(command), process::Timings{},
                                              runtime::system_clock());
  if (!child) {
    std::string const error = child.error().message();
    manager.generations.erase(id);
    log(LogLevel::error, "[sidecar] Failed to spawn SessionSidecar: " + error);
    log::perf_trace::emit_perf_trace(
        timed(boot_record("spawn_failed", id, runtime), create_start, "error")
            .detail("runtimeSource", label)
            .detail("error", error));
    return std::unexpected(sidecar::StartError::spawn_failed(error));
  }
  log::perf_trace::emit_perf_trace(timed(boot_record("spawned", id, runtime), create_start, "ok")
                                  .detail("runtimeSource", label)
                                  .detail("port", port));
  // The pipes are taken before the child is moved into the record, and before the exit check, so
  // that output of a child that ends at once can still be relayed.
  services.output_relays().start(sidecar::RelayKind::standard_output,
                                 std::string(sidecar::kSessionStdoutPrefix), id, child->take_stdout());
  services.output_relays().start(sidecar::RelayKind::standard_error,
                                 std::string(sidecar::kSessionStderrPrefix), id, child->take_stderr());

  // An error from the exit query does not count as an exit here, unlike in `record_alive`; the
  // launch goes on and the health wait decides.
  if (auto exited = child->try_wait(); exited && exited->has_value()) {
    process::ExitStatus const status = **exited;
    manager.generations.erase(id);
    // The generation went before the pause, so a start for the session that records a new
    // one meanwhile keeps it; what follows touches only this launch's own child.
    sidecar::spawn::pause_before_reporting_immediate_exit(lock, clock, timings.immediate_exit_pause);
    std::string const status_text = sidecar::spawn::describe_exit_status(status);
    log(LogLevel::error, "[sidecar] SessionSidecar exited immediately with status: " + status_text);
    log::perf_trace::emit_perf_trace(
        timed(boot_record("spawn_immediate_exit", id, runtime), create_start, "error")
            .detail("runtimeSource", label)
            .detail("status", status_text));
    { auto dropped = std::move(*child); }  // ends the group
    return std::unexpected(
        sidecar::StartError::exited_immediately(sidecar::spawn::diagnose_immediate_exit(status, *node)));
  }

  // Read before the child is moved into the record below; the health wait needs it after that.
  int const group = child->pid();
  sidecar::SessionSidecar sidecar(id, request.workspace_path, std::move(*child), port);
  sidecar.caller_secret = std::move(*caller_secret);
  if (!expected.is_builtin()) {
    sidecar.runtime = runtime;
    sidecar.runtime_source =
        expected.runtime_source().value_or(std::string(agent_runtime::runtime_identity::kSystemCliSource));
  }
  sidecar.started_at = clock.now();
  sidecar.owners.insert(request.owner);
  sidecar.state = sidecar::SidecarState::starting;
  // Registers the launch under the generation the child was given. The record must be in place
  // before the unlock, or another ensure would find none and launch a second process.
  manager.insert_sidecar_at_generation(id, generation, std::move(sidecar));
  lock.unlock();

  auto const tcp_start = TraceClock::now();
  // The callback locks the registry on each query, so it works only because the lock was released
  // above. It looks the record up by session id and answers false once that record is gone.
  auto alive = [&registry, id] { return record_alive(registry, id); };
  auto live = sidecar::run_and_wait(
      services.runtime(), sidecar::health::wait_for_health(clock, timings, port, alive, group));
  // Another process holds the port chosen above. Our record is removed only if it still shows this
  // port, and the launch is then repeated with the lock held, as this function requires on entry.
  if (live && *live == sidecar::health::HealthOutcome::port_held) {
    lock.lock();
    sidecar::SessionSidecar* ours = find_sidecar(manager, id);
    if (ours == nullptr || ours->port != port)
      return std::unexpected(sidecar::StartError::replaced_before_ready(id, port));
    manager.remove_sidecar(id);  // ends our child, which never got the port
    // `relaunch` counts port conflicts separately from `attempt`: with a limit of 2, say, launches
    // 0, 1 and 2 run and the third conflict answers the error. The nested call releases the lock,
    // and the outer `Unlocker` then has nothing to do.
    if (relaunch < static_cast<uint32_t>(kPortHeldRelaunches))
      return create_new_session_sidecar(context, request, attempt, lock, expected, relaunch + 1);
    std::string const error = fmt::format("Port {} is held by another process", port);
    log(LogLevel::error, "[sidecar] SessionSidecar health check failed: " + error);
    return std::unexpected(sidecar::StartError::not_ready(error));
  }
  if (!live) {
    std::string const& error = live.error();
    log(LogLevel::error, "[sidecar] SessionSidecar health check failed: " + error);
    log::perf_trace::emit_perf_trace(
        timed(boot_record("tcp_live_failed", id, runtime), tcp_start, "error")
            .detail("runtimeSource", label)
            .detail("port", port)
            .detail("error", error));
    // The port tells our record from a later launch: if the record now shows another port, that
    // sidecar is not ours and must stay registered.
    lock.lock();
    if (sidecar::SessionSidecar* ours = find_sidecar(manager, id); ours != nullptr && ours->port == port)
      manager.remove_sidecar(id);
    else
      log(LogLevel::warn, fmt::format("[sidecar] Session {} sidecar replaced during "
                                      "wait_for_health (port {}), skipping removal",
                                      id, port));
    return std::unexpected(sidecar::StartError::not_ready(error));
  }
  log::perf_trace::emit_perf_trace(timed(boot_record("tcp_live", id, runtime), tcp_start, "ok")
                                  .detail("runtimeSource", label)
                                  .detail("port", port));

  auto const ready_start = TraceClock::now();
  // A live port is not enough: the sidecar must also report readiness over HTTP. The wait runs as
  // a coroutine on the runtime while this thread blocks, again without the registry lock.
  if (auto ready = sidecar::run_and_wait(
          services.runtime(),
          sidecar::health::wait_for_readiness(
              services.http(), clock, timings, port,
              readiness_limit_seconds(context.state->timings().readiness_limit)));
      !ready) {
    std::string const& error = ready.error();
    log(LogLevel::error, fmt::format("[sidecar] Session {} /health/ready failed: {}", id, error));
    log::perf_trace::emit_perf_trace(
        timed(boot_record("ready_failed", id, runtime), ready_start, "error")
            .detail("runtimeSource", label)
            .detail("port", port)
            .detail("error", error));
    lock.lock();
    if (sidecar::SessionSidecar* ours = find_sidecar(manager, id); ours != nullptr && ours->port == port)
      manager.remove_sidecar(id);
    return std::unexpected(sidecar::StartError::not_ready(error));
  }

  lock.lock();
  sidecar::SessionSidecar* ours = find_sidecar(manager, id);
  if (ours != nullptr && ours->port != port)
    log(LogLevel::warn,
        fmt::format("[sidecar] Session {} sidecar replaced during wait_for_health (expected port "
                    "{}, found {}), skipping Healthy transition",
                    id, port, ours->port));
  // Our record left while the lock was released, and its process went with it: the port is
  // no use to the caller, whose owner is recorded nowhere now.
  if (ours == nullptr || ours->port != port)
    return std::unexpected(sidecar::StartError::replaced_before_ready(id, port));
  // Set under the lock and only once the record is confirmed as ours. From here on, other ensures
  // use the health check instead of the readiness wait.
  ours->state = sidecar::SidecarState::healthy;
  lock.unlock();
  log(LogLevel::info,
      fmt::format("[sidecar] SessionSidecar for session {} is healthy on port {}", id, port));
  // Timed from the start of creation, so it covers the spawn and both waits, whereas `tcp_live`
  // measures only the first wait.
  log::perf_trace::emit_perf_trace(timed(boot_record("ready_ok", id, runtime), create_start, "ok")
                                  .detail("runtimeSource", label)
                                  .detail("port", port));
  return EnsureSidecarResult{port, true};
}

// Decodes all four arguments before looking at their values, so a missing `ownerId` is reported
// ahead of an unknown owner type.
boost::asio::awaitable<SessionCommandResult> cmd_ensure_session_sidecar(SessionCall call) {
  auto const args = call.args();
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto workspace_path = args.required<std::string>("workspacePath");
  if (!workspace_path) co_return std::unexpected(workspace_path.error());
  auto owner_type = args.required<std::string>("ownerType");
  if (!owner_type) co_return std::unexpected(owner_type.error());
  auto owner_id = args.required<std::string>("ownerId");
  if (!owner_id) co_return std::unexpected(owner_id.error());

  // Only "tab" and "task" are accepted, compared exactly; other texts end the command before a
  // lock is taken or a process started.
  std::optional<sidecar::SidecarOwner> owner;
  if (*owner_type == "tab")
    owner = sidecar::SidecarOwner::tab(std::move(*owner_id));
  else if (*owner_type == "task")
    owner = sidecar::SidecarOwner::task(std::move(*owner_id));
  else
    co_return std::unexpected("Invalid owner type: " + *owner_type);

  // With no overrides, the runtime comes from the stored session identity, the agent configuration
  // or the built-in default, in that order.
  EnsureRequest request{.session_id = std::move(*session_id),
                        .workspace_path = std::move(*workspace_path),
                        .owner = std::move(*owner),
                        .runtime_override = std::nullopt,
                        .runtime_source_override = std::nullopt};
  auto ensured = co_await ensure_session_sidecar_with_runtime_identity_override_lifecycle(
      call.context, std::move(request));
  if (!ensured) co_return std::unexpected(ensured.error().text());
  co_return to_json(*ensured);
}

}  // namespace quillop::session_sidecar::session_lifecycle
