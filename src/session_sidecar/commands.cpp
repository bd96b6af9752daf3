/*
 * Keeps one constant table that ties each IPC command name to its handler and to the way the
 * handler is run, and hands that table out as a span. An entry has two layers: the inner adapter
 * wraps the session handler, the outer one decides where it runs. The background handlers show the
 * pairing: the awaitable start goes through `run_session_task` and `as_runtime_task`, while the
 * two plain functions go through `run_session_command` and `on_main_thread`. A handler that
 * changes between the two forms needs both layers changed together.
 */
#include "session_sidecar/commands.hpp"

#include "session_sidecar/activation.hpp"
#include "session_sidecar/background.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_release.hpp"

#include <array>

namespace quillop::session_sidecar {
namespace {

using framework::as_runtime_task;
using framework::on_main_thread;

namespace lifecycle = session_lifecycle;

// In the order of the interface's command list.
constexpr std::array kCommands = {
    as_runtime_task("cmd_ensure_session_sidecar", &run_session_task<&lifecycle::cmd_ensure_session_sidecar>),
    as_runtime_task("cmd_release_tab_session", &run_session_task<&lifecycle::cmd_release_tab_session>),
    as_runtime_task("cmd_upgrade_session_id", &run_session_task<&lifecycle::cmd_upgrade_session_id>),
    as_runtime_task("cmd_delete_session_if_unowned", &run_session_task<&lifecycle::cmd_delete_session_if_unowned>),
    as_runtime_task("cmd_session_has_persistent_owners", &run_session_task<&lifecycle::cmd_session_has_persistent_owners>),
    on_main_thread("cmd_release_session_sidecar", &run_session_command<&lifecycle::cmd_release_session_sidecar>),
    on_main_thread("cmd_has_session_sidecar", &run_session_command<&lifecycle::cmd_has_session_sidecar>),
    on_main_thread("cmd_get_session_port", &run_session_command<&lifecycle::cmd_get_session_port>),
    on_main_thread("cmd_get_session_generation", &run_session_command<&lifecycle::cmd_get_session_generation>),
    on_main_thread("cmd_activate_session", &run_session_command<&activation::cmd_activate_session>),
    on_main_thread("cmd_update_session_tab", &run_session_command<&activation::cmd_update_session_tab>),
    on_main_thread("cmd_deactivate_session", &run_session_command<&activation::cmd_deactivate_session>),
    on_main_thread("cmd_get_session_activation", &run_session_command<&activation::cmd_get_session_activation>),
    as_runtime_task("cmd_start_background_completion", &run_session_task<&background::cmd_start_background_completion>),
    on_main_thread("cmd_cancel_background_completion", &run_session_command<&background::cmd_cancel_background_completion>),
    on_main_thread("cmd_get_background_sessions", &run_session_command<&background::cmd_get_background_sessions>),
};

}  // namespace

// The span refers to `kCommands` itself, which has static storage, so it stays valid for the whole
// run and the call copies no entries.
std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::session_sidecar
