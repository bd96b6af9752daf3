/*
 * Adapts the template and bot workspace functions to commands. Each handler reads its arguments,
 * calls one function of `templates` or `bot_workspaces`, and turns the outcome into a JSON value
 * or an error text; the rules about paths and names are left to those functions. The handlers keep
 * no state, and the table at the end is what makes them reachable.
 */
#include "workspace_files/template_commands.hpp"

#include "identity/resources.hpp"
#include "workspace_files/bot_workspaces.hpp"
#include "workspace_files/templates.hpp"

#include <boost/json/value.hpp>

#include <optional>

namespace quillop::workspace_files {
namespace {

using framework::CommandCall;
using framework::CommandResult;
using framework::command_error;

// The view borrows the string, so `text` must outlive it. An empty string stays a present value: a
// `templateId` of "" is still taken as an id and refused, and does not fall back to the source
// path.
std::optional<std::string_view> view_of(std::optional<std::string> const& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

struct TemplateArgs {
  std::optional<std::string> template_id;
  std::optional<std::string> source_path;
  std::string dest_path;
};

// Shared by preview and apply, so both accept the same arguments. They are read in a fixed order
// and the first bad one is reported. That one of the two sources must be given is not checked here
// but when the template is resolved.
std::expected<TemplateArgs, std::string> template_args(CommandCall const& call) {
  auto args = call.args();
  auto template_id = args.optional<std::string>("templateId");
  if (!template_id) return std::unexpected(template_id.error());
  auto source_path = args.optional<std::string>("sourcePath");
  if (!source_path) return std::unexpected(source_path.error());
  auto dest_path = args.required<std::string>("destPath");
  if (!dest_path) return std::unexpected(dest_path.error());
  return TemplateArgs{.template_id = std::move(*template_id),
                      .source_path = std::move(*source_path),
                      .dest_path = std::move(*dest_path)};
}

// `args` owns the strings behind the views passed on, so it has to live until the preview is
// built.
CommandResult cmd_template_apply_preview(CommandCall const& call) {
  auto args = template_args(call);
  if (!args) return command_error(args.error());
  auto preview = templates::preview_template_apply(identity::staged_resource_dir(), view_of(args->template_id),
                                                   view_of(args->source_path), args->dest_path);
  if (!preview) return command_error(preview.error());
  return templates::to_json(*preview);
}

CommandResult cmd_apply_template_to_workspace(CommandCall const& call) {
  auto args = template_args(call);
  if (!args) return command_error(args.error());
  auto applied = templates::apply_template_to_workspace(identity::staged_resource_dir(), view_of(args->template_id),
                                                        view_of(args->source_path), args->dest_path);
  if (!applied) return command_error(applied.error());
  // Success has nothing to report, so the answer is JSON null; only the error branch carries text.
  return CommandResult(nullptr);
}

// Takes no arguments, so the call is ignored; the result depends on the resource folder and on
// what the callee finds.
CommandResult cmd_initialize_bundled_workspace(CommandCall const&) {
  auto made = bot_workspaces::initialize_bundled_workspace(identity::staged_resource_dir());
  if (!made) return command_error(made.error());
  return bot_workspaces::to_json(*made);
}

CommandResult cmd_create_bot_workspace(CommandCall const& call) {
  auto name = call.args().required<std::string>("workspaceName");
  if (!name) return command_error(name.error());
  auto made = bot_workspaces::create_bot_workspace(identity::staged_resource_dir(), *name);
  if (!made) return command_error(made.error());
  return bot_workspaces::to_json(*made);
}

CommandResult cmd_remove_bot_workspace(CommandCall const& call) {
  auto path = call.args().required<std::string>("workspacePath");
  if (!path) return command_error(path.error());
  if (auto removed = bot_workspaces::remove_bot_workspace(*path); !removed) return command_error(removed.error());
  return CommandResult(nullptr);
}

}  // namespace

// Every handler here works on the file system, so each is wrapped to run on the blocking pool. A
// new handler needs its own entry, under the exact name callers use.
std::vector<framework::Command> template_commands() {
  using framework::on_blocking_pool;
  return {
      on_blocking_pool("cmd_template_apply_preview", &cmd_template_apply_preview),
      on_blocking_pool("cmd_apply_template_to_workspace", &cmd_apply_template_to_workspace),
      on_blocking_pool("cmd_initialize_bundled_workspace", &cmd_initialize_bundled_workspace),
      on_blocking_pool("cmd_create_bot_workspace", &cmd_create_bot_workspace),
      on_blocking_pool("cmd_remove_bot_workspace", &cmd_remove_bot_workspace),
  };
}

}  // namespace quillop::workspace_files
