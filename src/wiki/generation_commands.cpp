#include "wiki/commands.hpp"

namespace quillop::wiki {

std::expected<std::filesystem::path, std::string> resolve_workspace(std::string const& path) {
  return std::unexpected("invalid workspace path: " + path);
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_generate(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_check_update(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_cancel(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_status(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

}  // namespace quillop::wiki
