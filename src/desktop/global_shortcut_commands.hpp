#pragma once

// The summon shortcut's IPC commands: `cmd_get_global_summon_shortcut` answers the stored
// setting {"enabled","accelerator"}; `cmd_set_global_summon_shortcut {enabled, accelerator}`
// registers (or unregisters) the combination and then stores the setting, answering null or
// the error text, with nothing stored after a failure.

#include "framework/command.hpp"

#include <vector>

namespace quillop::desktop::global_shortcut {

std::vector<framework::Command> commands();

}  // namespace quillop::desktop::global_shortcut
