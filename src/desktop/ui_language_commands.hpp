#pragma once

// cmd_set_ui_language, cmd_get_ui_language_state and cmd_sync_ui_language_from_config: each
// runs its work on the blocking pool and answers {"uiLanguage","locale"}.

#include "framework/command.hpp"

#include <span>

namespace quillop::desktop {

std::span<framework::Command const> ui_language_commands();

}  // namespace quillop::desktop
