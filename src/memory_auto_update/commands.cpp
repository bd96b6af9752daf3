/*
 * Exposes the configure operation as a single runtime command. It parses the `request` argument,
 * gathers the application's services, awaits the configure and turns its result into JSON; a
 * failure in one of the first three steps becomes a command error.
 */
#include "memory_auto_update/commands.hpp"

#include "agent_config/agent_config.hpp"
#include "memory_auto_update/configure.hpp"
#include "memory_auto_update/service.hpp"

namespace quillop::memory_auto_update {

namespace {

boost::asio::awaitable<framework::CommandResult> cmd_configure_memory_auto_update_task(
    framework::CommandCall call) {
  auto request = call.args().required<agent_config::ConfigureMemoryAutoUpdateTaskRequest>("request");
  if (!request) co_return framework::command_error(request.error());
  // Empty when the maintenance service or session state is absent; a null store gets past here and
  // the configure reports it.
  auto services = configure_services_of(call.app);
  if (!services) co_return framework::command_error("task store not initialized");
  auto configured = co_await configure_memory_auto_update_task(*services, std::move(*request));
  if (!configured) co_return framework::command_error(configured.error());
  co_return to_json(*configured);
}

}  // namespace

std::vector<framework::Command> commands() {
  return {framework::as_runtime_task("cmd_configure_memory_auto_update_task",
                                     &cmd_configure_memory_auto_update_task)};
}

}  // namespace quillop::memory_auto_update
