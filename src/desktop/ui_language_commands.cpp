/*
 * Exposes reading, changing and re-reading the interface language as IPC commands. Each body runs
 * inside a wrapper that turns exceptions into error replies with the command's prefix, while
 * failures returned as values are passed on without it. Setting and syncing also relabel the tray
 * and notify the windows; the state query only reads.
 */
#include "desktop/ui_language_commands.hpp"

#include "desktop/ui_language.hpp"

#include <exception>
#include <string>

namespace quillop::desktop {
namespace {

// A body that fails on its thread answers the command's own prefix with the failure's text.
template <typename Work>
framework::CommandResult joined(std::string_view prefix, Work work) {
  // Keeps exceptions from leaving the command. A runtime_error("disk full") during a set is
  // answered as "[i18n] task join: disk full".
  try {
    return work();
  } catch (std::exception const& error) {
    return framework::command_error(std::string(prefix) + error.what());
  } catch (...) {
    return framework::command_error(std::string(prefix) + "unknown failure");
  }
}

framework::CommandResult cmd_set_ui_language(framework::CommandCall const& call) {
  // Checked outside the wrapper, so a missing value answers the plain argument error.
  auto value = call.args().required<std::string>("value");
  if (!value) return framework::command_error(value.error());
  return joined("[i18n] task join: ", [&]() -> framework::CommandResult {
    // An unrecognised text is not refused: "fr" is read as `system`, and that is what gets stored.
    auto applied = apply_ui_language(call.app, ui_language_from_text(*value));
    if (!applied) return framework::command_error(applied.error());
    return boost::json::value(applied->to_json());
  });
}

framework::CommandResult cmd_get_ui_language_state(framework::CommandCall const&) {
  return joined("[i18n] state task join: ", []() -> framework::CommandResult {
    return boost::json::value(ui_language_payload(i18n::current_ui_language()).to_json());
  });
}

framework::CommandResult cmd_sync_ui_language_from_config(framework::CommandCall const& call) {
  return joined("[i18n] sync task join: ", [&]() -> framework::CommandResult {
    return boost::json::value(sync_ui_language_from_config(call.app).to_json());
  });
}

constexpr framework::Command ui_language_command_list[] = {
    framework::on_blocking_pool("cmd_set_ui_language", &cmd_set_ui_language),
    framework::on_blocking_pool("cmd_get_ui_language_state", &cmd_get_ui_language_state),
    framework::on_blocking_pool("cmd_sync_ui_language_from_config", &cmd_sync_ui_language_from_config),
};

}  // namespace

std::span<framework::Command const> ui_language_commands() { return ui_language_command_list; }

}  // namespace quillop::desktop
