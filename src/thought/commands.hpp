#pragma once

// The thought store's IPC command: `cmd_thought_list` {"filter"?: ThoughtListFilter} answers
// the thoughts of the managed store as a JSON array, each in its JSON form (keys in their
// declared order), newest first.

#include <vector>

#include "framework/command.hpp"

namespace quillop::thought {

std::vector<framework::Command> commands();

}  // namespace quillop::thought
