#pragma once

// The application's own IPC commands: renderer boot stages for the day log, fsync on request,
// the device identity, the platform and the command-line launcher.

#include "framework/command.hpp"

#include <span>
#include <string_view>

namespace quillop::app {

inline constexpr std::string_view platform_text = "linux-x86_64";

std::span<framework::Command const> commands();

// `stage` text, `windowLabel` text, `detail` optional text; null or the error text.
framework::CommandResult cmd_record_renderer_boot_event(framework::CommandCall const& call);

// `path` text, `directory` boolean; flushes on the blocking pool; null or the error text.
boost::asio::awaitable<framework::CommandResult> cmd_fsync_path(framework::CommandCall call);

// No arguments: this installation's device id, or the error text. May wait on the id's lock
// folder and flush the file, so it runs on the blocking pool.
framework::CommandResult cmd_get_device_id(framework::CommandCall const& call);

// No arguments: the `DeviceIdentity` object, or the error text. Blocking pool, as above.
framework::CommandResult cmd_get_device_identity(framework::CommandCall const& call);

// No arguments (any payload is accepted); answers "linux-x86_64".
framework::CommandResult cmd_get_platform(framework::CommandCall const& call);

// No arguments: installs or refreshes `~/.quillop/bin/quillop` for the running executable
// (cli_sync.hpp); true when anything changed on disk, false when all was current, or the
// error text. File work, so it runs on the blocking pool.
framework::CommandResult cmd_sync_cli(framework::CommandCall const& call);

}  // namespace quillop::app
