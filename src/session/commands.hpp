#pragma once
// The session history's IPC command.
#include "framework/command.hpp"

#include <span>

namespace quillop::session {

std::span<framework::Command const> commands();

// Optional argument "agentDir" (text): the rows of `session_metadata::read_session_metadata`
// as a JSON array, computed on the blocking pool, or its error text; a failure of the blocking
// job itself answers "读取会话元数据任务失败：<description>".
boost::asio::awaitable<framework::CommandResult> cmd_list_session_metadata(framework::CommandCall call);

}  // namespace quillop::session
