#include "device_link/commands.hpp"

#include <string>

#include "device_link/service.hpp"
#include "runtime/runtime.hpp"

namespace quillop::device_link {

std::vector<framework::Command> commands() {
  return {
      framework::as_runtime_task("cmd_device_link_status", &cmd_device_link_status),
      framework::as_runtime_task("cmd_device_link_set_enabled", &cmd_device_link_set_enabled),
      framework::as_runtime_task("cmd_device_link_revoke_controller",
                                 &cmd_device_link_revoke_controller),
  };
}

boost::asio::awaitable<framework::CommandResult> cmd_device_link_status(
    framework::CommandCall call) {
  auto service = call.app.try_state<DeviceLinkService>();
  if (!service) co_return framework::command_error(kNotInitialised);
  co_return framework::CommandResult(service->snapshot());
}

boost::asio::awaitable<framework::CommandResult> cmd_device_link_set_enabled(
    framework::CommandCall call) {
  auto value = call.args().required<bool>("value");
  if (!value) co_return framework::command_error(value.error());
  auto service = call.app.try_state<DeviceLinkService>();
  if (!service) co_return framework::command_error(kNotInitialised);
  // The gate writes config.json under its lock: a blocking-pool job.
  auto work = call.app.runtime().spawn_blocking(
      [service, enabled = *value] { return service->set_enabled(enabled); });
  auto answered = co_await std::move(work);
  co_return framework::to_command_result(std::move(answered));
}

boost::asio::awaitable<framework::CommandResult> cmd_device_link_revoke_controller(
    framework::CommandCall call) {
  auto device_id = call.args().required<std::string>("deviceId");
  if (!device_id) co_return framework::command_error(device_id.error());
  auto service = call.app.try_state<DeviceLinkService>();
  if (!service) co_return framework::command_error(kNotInitialised);
  // The gate reads and writes config.json under its lock: a blocking-pool job.
  auto work = call.app.runtime().spawn_blocking(
      [service, id = std::move(*device_id)] { return service->revoke_controller(id); });
  auto revoked = co_await std::move(work);
  co_return framework::to_command_result(std::move(revoked));
}

}  // namespace quillop::device_link
