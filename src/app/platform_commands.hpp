#pragma once

// Commands that answer facts of the platform the application is built for.

#include "app/ipc_table.hpp"

namespace quillop::app {

inline constexpr std::string_view platform_text = "linux-x86_64";

// No arguments (any payload is accepted); answers "linux-x86_64".
CommandResult cmd_get_platform(framework::AppHandle const& app, framework::CommandArgs const& args);

}  // namespace quillop::app
