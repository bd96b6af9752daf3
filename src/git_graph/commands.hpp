#pragma once

// A workspace's commit graph: `cmd_git_graph`.
//
// The command reaches git through the `GitGraphGit` the application keeps as managed state;
// without one it answers "git 不可用（未安装或不在 PATH）".

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/command.hpp"

namespace quillop::git_graph {

std::vector<framework::Command> commands();

// Arguments: `workspace` (text), `limit` (a count below 2^32, or null). Answers the array of
// commits of `read_git_graph`, or its failure text; the whole work runs on the blocking pool.
boost::asio::awaitable<framework::CommandResult> cmd_git_graph(framework::CommandCall call);

}  // namespace quillop::git_graph
