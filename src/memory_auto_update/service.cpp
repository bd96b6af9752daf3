/*
 * Connects the batch and configure logic to the running application. For each dispatch the service
 * builds an adapter over the published scheduler and the session context and lends it to the batch
 * for the length of the run. The adapter sends file and config work to the blocking pool, so the
 * runtime's threads do not wait on it, and asks the scheduler for permission to go on. Missing
 * parts are mostly turned into refusals or empty results instead of errors. The configure's
 * services are gathered here too.
 */
#include "memory_auto_update/service.hpp"

#include <boost/json/object.hpp>

#include "agent_runtime/runtime_identity.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_release.hpp"
#include "session_sidecar/session_state.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/link.hpp"
#include "workspace_files/memory_rules.hpp"

namespace quillop::memory_auto_update {

namespace {

using log::LogLevel;
namespace lifecycle = session_sidecar::session_lifecycle;

}  // namespace

// `clock` is kept as a reference and must outlive the service. `http` must not be null, as every
// batch dereferences it.
MemoryMaintenanceService::MemoryMaintenanceService(runtime::Clock& clock,
                                                   std::shared_ptr<net::HttpClient> http,
                                                   Timings timings)
    : clock_(clock), http_(std::move(http)), timings_(timings) {}

// The adapter is a local of this coroutine, so the batch has to be awaited here. Returning its
// awaitable instead would leave the batch with a destroyed adapter.
boost::asio::awaitable<std::expected<ManagedBatchOutcome, std::string>>
MemoryMaintenanceService::run_managed_task_batch(framework::AppHandle app, task_center::Task task,
                                                 std::string execution_id) {
  std::optional<session_sidecar::SessionContext> sessions;
  // A missing session context is no error at this point. The adapter then reports that it has no
  // sidecar manager, and a session claim would come back as lost.
  if (auto context = session_sidecar::session_context_of(app)) sessions = std::move(*context);
  AppBatchServices services(app, clock_, task_scheduler::published_task_scheduler(),
                            std::move(sessions));
  BatchContext context{.services = services,
                       .in_flight = in_flight_,
                       .http = *http_,
                       .clock = clock_,
                       .request_deadline = timings_.request_deadline};
  // Each awaitable is named before it is awaited: temporaries inside a co_await expression
  // are not safe with every compiler this code builds with.
  auto running = memory_auto_update::run_managed_task_batch(context, task.id, task.workspace_path,
                                                            std::move(execution_id));
  co_return co_await std::move(running);
}

// The managed service is needed only for its clock; the rest is gathered by the overload that
// takes one.
std::optional<ConfigureServices> configure_services_of(framework::AppHandle const& app) {
  auto service = app.try_state<MemoryMaintenanceService>();
  if (!service) return std::nullopt;
  return configure_services_of(app, service->clock());
}

// Only the session state is required here. The store and scheduler are handed over even when null,
// and the configure, stop and arm steps report that themselves where they need them.
std::optional<ConfigureServices> configure_services_of(framework::AppHandle const& app,
                                                       runtime::Clock& clock) {
  auto sessions = session_sidecar::session_context_of(app);
  if (!sessions || !sessions->state) return std::nullopt;
  // The registry belongs to the session state the application keeps for its whole life.
  return ConfigureServices{.runtime = app.runtime(),
                           .clock = clock,
                           .configure_lifecycles = sessions->state->configure_lifecycles(),
                           .store = task_store::published_task_store(),
                           .scheduler = task_scheduler::published_task_scheduler()};
}

AppBatchServices::AppBatchServices(framework::AppHandle app, runtime::Clock& clock,
                                   std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler,
                                   std::optional<session_sidecar::SessionContext> sessions)
    : app_(std::move(app)), clock_(clock), scheduler_(std::move(scheduler)),
      sessions_(std::move(sessions)) {}

boost::asio::awaitable<std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>>
AppBatchServices::load_enabled_agent(std::string workspace_path) {
  // The path is moved into the job, which then owns it and does not depend on this frame. The same
  // pattern recurs in the other pool jobs below.
  auto work = app_.runtime().spawn_blocking([workspace_path = std::move(workspace_path)] {
    return load_enabled_memory_auto_update_agent_for_workspace(workspace_path);
  });
  co_return co_await std::move(work);
}

// Both the context and its registry must be present. `attach_owner` dereferences them without a
// check, so it may be called only when this is true.
bool AppBatchServices::has_sidecar_manager() { return sessions_ && sessions_->registry; }

boost::asio::awaitable<bool> AppBatchServices::authorize_dispatch(std::string task_id,
                                                                  std::string execution_id) {
  // Without a scheduler nothing can confirm the claim, so the dispatch is refused.
  if (!scheduler_) co_return false;
  auto asking = scheduler_->authorize_dispatch(std::move(task_id), std::move(execution_id));
  co_return co_await std::move(asking);
}

boost::asio::awaitable<std::expected<void, std::string>> AppBatchServices::ensure_update_memory_file(
    std::string workspace_path) {
  auto work = app_.runtime().spawn_blocking([workspace_path = std::move(workspace_path)] {
    return workspace_files::memory_rules::ensure_update_memory_file_for_workspace(workspace_path);
  });
  auto ensured = co_await std::move(work);
  if (!ensured) co_return std::unexpected(std::move(ensured).error());
  co_return std::expected<void, std::string>{};
}

// `counts` belongs to the caller and is passed on by reference, so it must stay alive until this
// await has finished.
boost::asio::awaitable<std::vector<SessionCandidate>> AppBatchServices::collect_candidates(
    std::string workspace_path, agent_config::MemoryAutoUpdateConfig settings,
    MemoryUpdateBatchSummary& counts) {
  auto collecting = collect_candidates_on_pool(app_.runtime(), std::move(workspace_path),
                                               std::move(settings), counts, clock_);
  co_return co_await std::move(collecting);
}

// Tells two failures apart. `passed_over` concerns this session alone, which no longer resolves;
// `claim_lost` means that the execution could not be recorded, or that the services needed for it
// are absent.
boost::asio::awaitable<SessionClaim> AppBatchServices::claim_session(std::string session_id,
                                                                     std::string task_id,
                                                                     std::string execution_id) {
  if (!sessions_ || !sessions_->state || !scheduler_) co_return SessionClaim::claim_lost;
  std::vector<std::string> keys;
  keys.push_back(session_id);
  auto acquiring = sessions_->state->session_lifecycle_locks().acquire(std::move(keys));
  // Held until the coroutine returns, so the identity look-up and the recording form one step for
  // everything that takes this session's lock. Released in between, the session could change after
  // it was checked.
  auto guard = co_await std::move(acquiring);
  auto work = app_.runtime().spawn_blocking([session_id] {
    return agent_runtime::runtime_identity::resolve_session_runtime_identity_full(session_id);
  });
  auto identity = co_await std::move(work);
  // Gone from the session list since the candidates were chosen.
  if (!identity) co_return SessionClaim::passed_over;
  // The last use of the three ids, hence the moves. The job above captured its own copy of
  // `session_id` because it was still needed here.
  auto recording = scheduler_->record_dispatch_session(std::move(task_id), std::move(execution_id),
                                                       std::move(session_id));
  bool const recorded = co_await std::move(recording);
  co_return recorded ? SessionClaim::recorded : SessionClaim::claim_lost;
}

// Joins the task to the session's sidecar as an owner, reusing a ready one or having one started.
// `release_owner` builds its owner from the task id in the same way, so both calls must be given
// the same id.
boost::asio::awaitable<AttachOutcome> AppBatchServices::attach_owner(std::string session_id,
                                                                     std::string workspace_path,
                                                                     std::string task_id) {
  auto const owner = sidecar::SidecarOwner::task(task_id);
  auto& registry = *sessions_->registry;
  {
    // Look-ups only: the registry lock is never held across a wait.
    std::lock_guard lock(registry.mutex);
    // The port look-up and the owner entry share one lock scope, so no other holder of the mutex
    // can remove the sidecar between them.
    if (auto port = registry.manager.get_session_port(session_id)) {
      if (!registry.manager.add_session_owner(session_id, owner))
        co_return AttachFailed{"ready Sidecar disappeared before memory-update owner attach"};
      co_return AttachedPort{*port};
    }
    // A generation without a port means that a sidecar is known but not ready, and this is
    // reported as busy instead of waited for. With neither a port nor a generation, the code goes
    // on to ensure one.
    if (registry.manager.generation_for(session_id)) co_return SidecarBusy{};
  }
  // Built after the lock scope has closed, because the ensure below suspends. Both runtime
  // overrides stay empty, so none is imposed on the session.
  lifecycle::EnsureRequest ensure{.session_id = session_id,
                                  .workspace_path = std::move(workspace_path),
                                  .owner = owner,
                                  .runtime_override = std::nullopt,
                                  .runtime_source_override = std::nullopt};
  auto ensuring = lifecycle::ensure_session_sidecar_with_runtime_identity_override_lifecycle(
      *sessions_, std::move(ensure));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return AttachFailed{"ensure_sidecar: " + ensured.error().text()};
  co_return AttachedPort{ensured->port};
}

boost::asio::awaitable<void> AppBatchServices::release_owner(std::string session_id,
                                                             std::string task_id) {
  // The shared pointer is copied into the job and keeps the registry alive until the release has
  // run. With no registry there is no owner to take off.
  auto registry = sessions_ ? sessions_->registry : nullptr;
  if (!registry) co_return;
  auto work = app_.runtime().spawn_blocking([registry, session_id = std::move(session_id),
                                             task_id = std::move(task_id)] {
    lifecycle::release_session_sidecar(*registry, session_id, sidecar::SidecarOwner::task(task_id));
  });
  co_await std::move(work);
}

// Returns nothing to the batch: a failed write is logged as a warning and does not turn a finished
// batch into a failed one.
boost::asio::awaitable<void> AppBatchServices::record_completion(std::string agent_id,
                                                                 std::uint32_t updated) {
  std::expected<void, std::string> recorded;
  try {
    // The job holds the clock by reference, so the clock must outlive it. The `try` covers
    // exceptions from the job; errors that it returns are handled after the block.
    auto work = app_.runtime().spawn_blocking([agent_id = std::move(agent_id), updated, &clock = clock_] {
      return record_batch_in_config(agent_id, updated, clock);
    });
    recorded = co_await std::move(work);
  } catch (std::exception const& error) {
    log::unified_log(LogLevel::warn,
                     std::string("[memory-auto-update] config update job on the blocking pool "
                                 "failed: ") +
                         error.what());
    co_return;
  }
  // Leaving here skips the change event, so listeners are told to reload only after the config was
  // really written.
  if (!recorded) {
    log::unified_log(LogLevel::warn,
                     "[memory-auto-update] failed to update config: " + recorded.error());
    co_return;
  }
  (void)app_.emit("agent:config-changed", boost::json::object{});
}

}  // namespace quillop::memory_auto_update
