#pragma once

// The interface's device-link commands: the status, the switch and the revocation of a
// controller. Each finds the `DeviceLinkService` in the application's managed state and
// answers "远程控制模块未初始化" when the device link did not start. (The device's identity
// has its own command, which works without the device link.)

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/command.hpp"

namespace quillop::device_link {

std::vector<framework::Command> commands();

// The status snapshot.
boost::asio::awaitable<framework::CommandResult> cmd_device_link_status(
    framework::CommandCall call);
// "value" (boolean): persisted, handed to the owner, synced to the account; the snapshot.
boost::asio::awaitable<framework::CommandResult> cmd_device_link_set_enabled(
    framework::CommandCall call);
// "deviceId" (text): revoked, forgotten and closed; the snapshot.
boost::asio::awaitable<framework::CommandResult> cmd_device_link_revoke_controller(
    framework::CommandCall call);

}  // namespace quillop::device_link
