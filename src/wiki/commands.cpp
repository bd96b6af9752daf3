/*
 * Binds the wiki command names the interface calls to their handlers, each as a runtime task, in a
 * list built anew on every call.
 */
#include "wiki/commands.hpp"

namespace quillop::wiki {

std::vector<framework::Command> commands() {
  // The strings are the names callers use, so changing one here also requires changing its
  // callers.
  return {
      framework::as_runtime_task("cmd_wiki_generate", &cmd_wiki_generate),
      framework::as_runtime_task("cmd_wiki_check_update", &cmd_wiki_check_update),
      framework::as_runtime_task("cmd_wiki_cancel", &cmd_wiki_cancel),
      framework::as_runtime_task("cmd_wiki_status", &cmd_wiki_status),
      framework::as_runtime_task("cmd_wiki_tree", &cmd_wiki_tree),
      framework::as_runtime_task("cmd_wiki_read_doc", &cmd_wiki_read_doc),
      framework::as_runtime_task("cmd_wiki_read_card", &cmd_wiki_read_card),
      framework::as_runtime_task("cmd_wiki_set_user_notes", &cmd_wiki_set_user_notes),
  };
}

}  // namespace quillop::wiki
