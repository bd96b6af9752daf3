/*
 * Connects the configure command to the application's state: it reads the request, gathers the
 * services that are present, awaits configure_memory_evolution_tasks and turns the outcome into
 * JSON or a command error. Services are looked up leniently here, since the configure step itself
 * reports a missing store or scheduler.
 */
#include "memory_evolution/commands.hpp"

#include <memory>
#include <string>

#include "agent_config/agent_config.hpp"
#include "memory_auto_update/service.hpp"
#include "memory_auto_update/timings.hpp"
#include "memory_evolution/configure.hpp"
#include "memory_evolution/markers.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_state.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/task_store.hpp"

namespace quillop::memory_evolution {

namespace {

using framework::CommandCall;
using framework::CommandResult;

boost::asio::awaitable<CommandResult> cmd_configure_memory_evolution_tasks(CommandCall call) {
  auto const args = call.args();
  auto request = args.required<agent_config::ConfigureMemoryEvolutionTasksRequest>("request");
  if (!request) co_return framework::command_error(request.error());

  EvolutionServices services;
  services.store = call.app.try_state<task_store::TaskStore>();
  services.scheduler = call.app.try_state<task_scheduler::TaskSchedulerController>();
  auto sessions = call.app.try_state<session_sidecar::SessionContext>();
  // A plain pointer into the session state; the local `sessions` stays in the coroutine frame
  // until configure has finished. Without session state the configure runs without a per-workspace
  // lock.
  if (sessions && sessions->state) services.configure_locks = &sessions->state->configure_lifecycles();
  // The cast gives both arms the same reference type. A clock supplied by the store takes
  // precedence over the system clock, so start times follow the store's idea of now.
  runtime::Clock const& clock = services.store && services.store->context().clock
                                    ? *services.store->context().clock
                                    : static_cast<runtime::Clock const&>(runtime::system_clock());
  if (services.store && services.store->context().runtime) {
    auto* store = services.store.get();
    auto* runtime = store->context().runtime;
    // The maintenance service's timings (scaled in tests) bound the wait for "sessions.lock".
    auto maintenance = call.app.try_state<memory_auto_update::MemoryMaintenanceService>();
    auto timings = maintenance ? maintenance->timings() : memory_auto_update::Timings{};
    // Captures bare pointers to the store and its runtime. They stay valid because configure holds
    // `services`, and with it the store, while it awaits this callback; the timings are copied
    // instead.
    services.backfill = [runtime, store, timings](std::string workspace) -> boost::asio::awaitable<void> {
      co_await backfill_and_log_system_maintenance_session_markers(*runtime, store, std::move(workspace), timings);
    };
  }
  auto result = co_await configure_memory_evolution_tasks(std::move(services),
                                                          evolution_request(*request, clock));
  if (!result) co_return framework::command_error(result.error());
  co_return CommandResult(to_json(*result));
}

}  // namespace

std::vector<framework::Command> commands() {
  return {framework::as_runtime_task("cmd_configure_memory_evolution_tasks",
                                     &cmd_configure_memory_evolution_tasks)};
}

}  // namespace quillop::memory_evolution
