/*
 * Joins the four command groups into one list, reads first, then edits, triggers and documents;
 * the braced list's elements are const, so their entries are copied.
 */
#include "task_board/commands.hpp"

#include "task_board/doc_commands.hpp"
#include "task_board/edit_commands.hpp"
#include "task_board/query_commands.hpp"
#include "task_board/trigger_commands.hpp"

namespace quillop::task_board {

std::vector<framework::Command> commands() {
  std::vector<framework::Command> all = query_commands();
  for (auto&& part : {edit_commands(), trigger_commands(), doc_commands()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace quillop::task_board
