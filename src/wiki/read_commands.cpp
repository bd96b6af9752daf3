#include "wiki/commands.hpp"

namespace quillop::wiki {

boost::asio::awaitable<framework::CommandResult> cmd_wiki_tree(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_read_doc(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_read_card(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_set_user_notes(framework::CommandCall) {
  co_return framework::command_error("wiki: not built yet");
}

}  // namespace quillop::wiki
