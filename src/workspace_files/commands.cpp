/*
 * Joins the lists of the command groups into one vector, in the order they are written. A new
 * group needs its header included here and its call added to the list, or its commands do not
 * reach the caller.
 */
#include "workspace_files/commands.hpp"

#include "workspace_files/attachment_commands.hpp"
#include "workspace_files/claude_md_commands.hpp"
#include "workspace_files/edit_commands.hpp"
#include "workspace_files/io_commands.hpp"
#include "workspace_files/memory_commands.hpp"
#include "workspace_files/memory_rule_commands.hpp"
#include "workspace_files/open_commands.hpp"
#include "workspace_files/template_commands.hpp"
#include "workspace_files/transfer_commands.hpp"
#include "workspace_files/tree_commands.hpp"
#include "workspace_files/watch_commands.hpp"

namespace quillop::workspace_files {

std::vector<framework::Command> commands() {
  std::vector<framework::Command> all;
  // The elements of an `initializer_list` are const, so the commands are copied into `all`, not
  // moved.
  for (auto&& part : std::initializer_list<std::vector<framework::Command>>{
           tree_commands(),
           edit_commands(),
           transfer_commands(),
           io_commands(),
           open_commands(),
           watch_commands(),
           attachment_commands(),
           memory_commands(),
           memory_rule_commands(),
           claude_md_commands(),
           template_commands(),
       })
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace quillop::workspace_files
