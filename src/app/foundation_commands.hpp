#pragma once

// The IPC commands of the foundation: renderer boot stages and fsync for the unified log,
// and the device identity. Each decodes its arguments and hands them to its owner.

#include "app/ipc_table.hpp"

namespace quillop::app {

// `stage` text, `windowLabel` text, `detail` optional text; null or the error text.
CommandResult cmd_record_renderer_boot_event(framework::AppHandle const& app, framework::CommandArgs const& args);

// `path` text, `directory` boolean; flushes on the blocking pool; null or the error text.
boost::asio::awaitable<CommandResult> cmd_fsync_path(CommandCall call);

// No arguments: this installation's device id, or the error text.
CommandResult cmd_get_device_id(framework::AppHandle const& app, framework::CommandArgs const& args);

// No arguments: the `DeviceIdentity` object, or the error text.
CommandResult cmd_get_device_identity(framework::AppHandle const& app, framework::CommandArgs const& args);

}  // namespace quillop::app
