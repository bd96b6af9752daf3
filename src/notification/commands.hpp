#pragma once
// The notification commands: `cmd_show_notification` (the interface's own toast),
// `cmd_consume_notification_click` and `cmd_set_notification_badge`, all on the main thread.

#include "framework/command.hpp"

#include <span>

namespace quillop::notification {

std::span<framework::Command const> commands();

}  // namespace quillop::notification
