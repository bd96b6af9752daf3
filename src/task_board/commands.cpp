#include "task_board/commands.hpp"

#include "task_board/edit_commands.hpp"
#include "task_board/query_commands.hpp"

namespace quillop::task_board {

std::vector<framework::Command> commands() {
  std::vector<framework::Command> all = query_commands();
  auto edits = edit_commands();
  all.insert(all.end(), edits.begin(), edits.end());
  return all;
}

}  // namespace quillop::task_board
