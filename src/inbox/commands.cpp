/*
 * Hands the framework the inbox's command table, which is static, so the returned span stays
 * valid.
 */
#include "inbox/commands.hpp"

#include "inbox/deliver.hpp"

#include <array>

namespace quillop::inbox {
namespace {

constexpr std::array kCommands = {
    framework::as_runtime_task("cmd_inbox_deliver", &cmd_inbox_deliver),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::inbox
