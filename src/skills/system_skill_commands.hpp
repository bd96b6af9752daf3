#pragma once

// The install of the skills that ship with the program: `cmd_sync_system_skills`.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/command.hpp"

namespace quillop::skills {

std::vector<framework::Command> system_skill_commands();

// Installs the shipped skills through the application's `SystemSkillsService`: true when
// this call copied them completely, false when they were current (or the copy met a shipped
// skill that is missing or incomplete and the installation still verified); any failure is
// the command's error text.
boost::asio::awaitable<framework::CommandResult> cmd_sync_system_skills(framework::CommandCall call);

}  // namespace quillop::skills
