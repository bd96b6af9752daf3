/*
 * Answers the folder panel's tree, expand and search commands and two commands that check lists of
 * paths. The handlers read their arguments, settle cheap refusals, and where a workspace is
 * required have `path_safety` turn it into a validated root before touching anything beneath it.
 * The tree, expand and search work then runs inside `run_walk`, which turns exceptions into error
 * answers; the two checks share `too_many` and `check_each` instead. No state is kept between
 * calls.
 */
#include "workspace_files/tree_commands.hpp"

#include "text/white_space.hpp"
#include "workspace_files/check_paths.hpp"
#include "workspace_files/file_search.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/tree.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

namespace quillop::workspace_files {

namespace {

using framework::CommandCall;
using framework::CommandResult;

// Runs one walk, answering `failure_prefix` and what it threw when it does not complete.
template <class Walk>
CommandResult run_walk(std::string_view failure_prefix, Walk&& walk) {
  try {
    // The result is built inside the try as well, so a failure while making the JSON, such as
    // running out of memory, is answered like one in the walk.
    return CommandResult(walk());
  } catch (std::exception const& error) {
    return framework::command_error(fmt::format("{}{}", failure_prefix, error.what()));
  } catch (...) {
    return framework::command_error(fmt::format("{}unknown failure", failure_prefix));
  }
}

CommandResult cmd_workspace_dir_tree(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());

  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  // The JSON form is made within the lambda, so it falls under the same failure prefix as the
  // walk.
  return run_walk("dir tree task failed: ", [&] { return tree::to_json(tree::build_tree(*root)); });
}

CommandResult cmd_workspace_dir_expand(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) return framework::command_error(path.error());

  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  auto folder = path_safety::resolve_inside_workspace(*root, *path);
  if (!folder) return framework::command_error(folder.error());
  // Listed from the folder resolved beneath the root and held open: a folder on the way
  // swapped for a link cannot turn the listing to a folder outside. One that cannot be
  // resolved inside answers as a missing folder does.
  auto held = path_safety::open_folder_inside_workspace(*root, *folder, "");
  // Two spellings are in play: the resolved folder decides what is opened, while `*path` goes on
  // as it was sent, so that the children's paths begin with the text the interface already uses.
  // Capturing `held` by reference is fine because `run_walk` calls the lambda before returning,
  // and the descriptor stays open until then.
  return run_walk("dir expand task failed: ", [&] {
    return tree::to_json(held ? tree::expand_dir(held->fd.get(), *path) : tree::ExpandDirectoryResult{.children = {}, .loaded = true});
  });
}

CommandResult cmd_workspace_search_files_fuzzy(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto query = args.required<std::string>("query");
  if (!query) return framework::command_error(query.error());

  // Comes before the workspace is validated, so a blank query answers an empty array even when the
  // workspace is invalid. The trimmed text serves only this test; the search gets the query as
  // sent.
  if (text::trim(*query).empty()) return CommandResult(boost::json::array());
  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  return run_walk("search task failed: ", [&] {
    boost::json::array found;
    for (auto const& result : search::walk_and_match(*root, *query)) found.push_back(to_json(result));
    return boost::json::value(std::move(found));
  });
}

std::optional<std::string> too_many(std::vector<std::string> const& paths) {
  // Exactly `kPathsPerCheck` paths are accepted, one more is refused. An empty optional means the
  // list may go ahead.
  if (paths.size() <= kPathsPerCheck) return std::nullopt;
  return fmt::format("Too many paths (max {}).", kPathsPerCheck);
}

template <class Check>
boost::json::value check_each(std::vector<std::string> const& paths, Check&& check) {
  boost::json::object results;
  // Results are keyed by the path as sent. A path given twice is checked twice but fills one key,
  // so there can be fewer results than paths; an empty list gives an empty "results" object.
  for (auto const& path : paths) results[path] = check_paths::to_json(check(path));
  boost::json::object answer;
  answer["results"] = std::move(results);
  return answer;
}

CommandResult cmd_workspace_check_paths(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return framework::command_error(paths.error());

  // The count is tested before the root is validated, so an oversized list gets this error
  // whatever the workspace is.
  if (auto refused = too_many(*paths)) return framework::command_error(*refused);
  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  return check_each(*paths, [&](std::string const& path) { return check_paths::check_one(*root, path); });
}

CommandResult cmd_check_local_paths(CommandCall const& call) {
  auto const args = call.args();
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return framework::command_error(paths.error());
  // The workspace is optional here, unlike in the command above, and is handed to each check as
  // text without being validated first.
  auto workspace = args.optional<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());

  if (auto refused = too_many(*paths)) return framework::command_error(*refused);
  // The first star reaches the optional argument, the second its string. The view points into
  // `workspace`, which therefore has to outlive the checks below. An absent workspace becomes an
  // empty optional, which stays distinct from an empty string.
  std::optional<std::string_view> const allowed =
      *workspace ? std::optional<std::string_view>(**workspace) : std::nullopt;
  return check_each(*paths, [&](std::string const& path) { return check_paths::check_one_local(path, allowed); });
}

}  // namespace

std::vector<framework::Command> tree_commands() {
  // A new handler needs an entry here to be reachable, because the functions themselves are
  // private to this unit.
  return {
      framework::on_blocking_pool("cmd_workspace_dir_tree", &cmd_workspace_dir_tree),
      framework::on_blocking_pool("cmd_workspace_dir_expand", &cmd_workspace_dir_expand),
      framework::on_blocking_pool("cmd_workspace_search_files_fuzzy", &cmd_workspace_search_files_fuzzy),
      framework::on_blocking_pool("cmd_workspace_check_paths", &cmd_workspace_check_paths),
      framework::on_blocking_pool("cmd_check_local_paths", &cmd_check_local_paths),
  };
}

}  // namespace quillop::workspace_files
