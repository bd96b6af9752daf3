#pragma once
// The forced wake lock's IPC command: `cmd_set_force_wake_lock {"value": bool}` runs the whole
// switch on the blocking pool and answers null once it is done; when the blocking task itself
// fails the answer is "[force-wake-lock] task join: " and the failure's text.
#include "framework/command.hpp"

#include <span>

namespace quillop::wake_lock {

std::span<framework::Command const> commands();

}  // namespace quillop::wake_lock
