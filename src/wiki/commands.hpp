#pragma once

// The interface's wiki commands. Generation: `cmd_wiki_generate`, `cmd_wiki_check_update`,
// `cmd_wiki_cancel`, `cmd_wiki_status` (each answers the workspace's `WikiStatusView`).
// Reading: `cmd_wiki_tree`, `cmd_wiki_read_doc`, `cmd_wiki_read_card`,
// `cmd_wiki_set_user_notes`. All are runtime tasks that find the `WikiCoordinator` (and,
// for the generation commands, the sidecar services) in the application's managed state and
// do their file work on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/command.hpp"

namespace quillop::wiki {

std::vector<framework::Command> commands();

// The workspace root of `path`: realpath, or "invalid workspace path: <system text>".
// Blocking. Does not test that it is a folder.
std::expected<std::filesystem::path, std::string> resolve_workspace(std::string const& path);

boost::asio::awaitable<framework::CommandResult> cmd_wiki_generate(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_check_update(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_cancel(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_status(framework::CommandCall call);

boost::asio::awaitable<framework::CommandResult> cmd_wiki_tree(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_read_doc(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_read_card(framework::CommandCall call);
boost::asio::awaitable<framework::CommandResult> cmd_wiki_set_user_notes(framework::CommandCall call);

}  // namespace quillop::wiki
