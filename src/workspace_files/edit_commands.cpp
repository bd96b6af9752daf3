/*
 * Turns JSON calls from the interface into calls on the create, rename, move, delete,
 * ignore-pattern and branch functions, and their results back into JSON. Each handler reads its
 * arguments in a fixed order and returns at the first one that fails, so the work starts only once
 * they have all been read. An error from the called function becomes the command's error text
 * unchanged. The handlers keep no state between calls, and `edit_commands` pairs each of them with
 * the name it is registered under.
 */
#include "workspace_files/edit_commands.hpp"

#include "runtime/clock.hpp"
#include "workspace_files/crud.hpp"
#include "workspace_files/delete.hpp"
#include "workspace_files/git_branch.hpp"
#include "workspace_files/gitignore.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/timings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace quillop::workspace_files {
namespace {

using framework::command_error;
using framework::CommandCall;
using framework::CommandResult;

// Shared body of the two create commands, which differ only in `kind`. The path in the answer is
// the one `create_entry` reports, not one joined here from "parentDir" and "name".
CommandResult create(CommandCall const& call, crud::EntryKind kind) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto parent_dir = args.required<std::string>("parentDir");
  if (!parent_dir) return command_error(parent_dir.error());
  auto name = args.required<std::string>("name");
  if (!name) return command_error(name.error());
  auto created = crud::create_entry(*workspace, *parent_dir, *name, kind);
  if (!created) return command_error(created.error());
  return boost::json::object{{"success", true}, {"path", created->path}};
}

}  // namespace

// The name string ties a call to its handler, so a handler added below is not registered by this
// list until it has a line here too.
std::vector<framework::Command> edit_commands() {
  return {
      framework::on_blocking_pool("cmd_workspace_new_file", &cmd_workspace_new_file),
      framework::on_blocking_pool("cmd_workspace_new_folder", &cmd_workspace_new_folder),
      framework::on_blocking_pool("cmd_workspace_rename", &cmd_workspace_rename),
      framework::on_blocking_pool("cmd_workspace_move", &cmd_workspace_move),
      framework::on_blocking_pool("cmd_workspace_delete", &cmd_workspace_delete),
      framework::on_blocking_pool("cmd_workspace_add_gitignore", &cmd_workspace_add_gitignore),
      framework::on_blocking_pool("cmd_workspace_git_branch", &cmd_workspace_git_branch),
  };
}

CommandResult cmd_workspace_new_file(CommandCall const& call) {
  return create(call, crud::EntryKind::file);
}

CommandResult cmd_workspace_new_folder(CommandCall const& call) {
  return create(call, crud::EntryKind::folder);
}

CommandResult cmd_workspace_rename(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto old_path = args.required<std::string>("oldPath");
  if (!old_path) return command_error(old_path.error());
  auto new_name = args.required<std::string>("newName");
  if (!new_name) return command_error(new_name.error());
  auto renamed = crud::rename_entry(*workspace, *old_path, *new_name);
  if (!renamed) return command_error(renamed.error());
  // The caller sent only a new name, so the full new path is handed back for it to go on with.
  return boost::json::object{{"success", true}, {"newPath", renamed->new_path}};
}

CommandResult cmd_workspace_move(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto sources = args.required<std::vector<std::string>>("sourcePaths");
  if (!sources) return command_error(sources.error());
  auto target_dir = args.required<std::string>("targetDir");
  if (!target_dir) return command_error(target_dir.error());
  // One call can carry many sources, so the call's cancel flag is handed on to the loop's owner.
  auto moved = crud::move_entries(*workspace, *sources, *target_dir, call.cancel_flag());
  // Only a failure of the whole call ends here. Failures listed in `moved->errors` still give a
  // success answer, so a caller must read "errors" as well: two entries in "movedFiles" and one in
  // "errors" come back with "success" true.
  if (!moved) return command_error(moved.error());
  boost::json::array moved_files;
  for (auto const& file : moved->moved_files)
    moved_files.push_back(
        boost::json::object{{"oldPath", file.old_path}, {"newPath", file.new_path}});
  boost::json::array errors;
  for (auto const& error : moved->errors) errors.push_back(boost::json::value(error));
  return boost::json::object{
      {"success", true}, {"movedFiles", std::move(moved_files)}, {"errors", std::move(errors)}};
}

CommandResult cmd_workspace_delete(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) return command_error(path.error());
  // There are two layers here: the outer result fails when the argument cannot be read, and the
  // inner optional is empty when it was left out. Left out counts as false, so the entry goes to
  // the trash unless the caller sends true.
  auto permanent = args.optional<bool>("permanent");
  if (!permanent) return command_error(permanent.error());
  auto deleted =
      deletion::delete_entry(*workspace, *path,
                             permanent->value_or(false) ? deletion::Permanence::permanent
                                                        : deletion::Permanence::to_trash);
  if (!deleted) return command_error(deleted.error());
  return boost::json::object{{"success", true}, {"deleted", deleted->deleted}};
}

CommandResult cmd_workspace_add_gitignore(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  auto pattern = args.required<std::string>("pattern");
  if (!pattern) return command_error(pattern.error());
  auto applied = gitignore::add_gitignore_pattern(*workspace, *pattern, timings_from_environment());
  if (!applied) return command_error(applied.error());
  // "success" says only that the call went through; whether the pattern was added is told by
  // "added", with "reason" beside it.
  return boost::json::object{
      {"success", true}, {"added", applied->added}, {"reason", applied->reason}};
}

CommandResult cmd_workspace_git_branch(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return command_error(workspace.error());
  // `run_git_branch` takes a validated root instead of the call's text, so the check happens here
  // and its refusal is the command's only error after the argument itself.
  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return command_error(root.error());
  auto branch =
      git_branch::run_git_branch(*root, timings_from_environment(), runtime::system_clock());
  // Having no branch to report is an ordinary answer, not an error: the key stays present and
  // holds null.
  return boost::json::object{
      {"branch", branch ? boost::json::value(*branch) : boost::json::value(nullptr)}};
}

}  // namespace quillop::workspace_files
