/*
 * Turns IPC calls into sidecar operations and their results into JSON or an error text. A call
 * enters through `run`, which fetches the managed context and hands it with the arguments to one
 * command body; the body's `Result` then becomes the framework's answer. The bodies keep no state
 * of their own: they work on the services' registry, where an instance is found by its key, a tab
 * id or one of the two fixed keys. Starts share `run_start`, so their log lines and their order
 * stay alike.
 */
#include "sidecar/commands.hpp"

#include "log/logger.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/legacy.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/types.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json/string.hpp>

namespace quillop::sidecar::commands {

namespace sc = quillop::sidecar;
using log::LogLevel;

using Result = std::expected<boost::json::value, std::string>;

namespace {

// Held as strings because the helpers below take their key as `std::string const&`; a view would
// need a new string at every call.
std::string const kLegacy(sc::instances::kLegacyKey);
std::string const kGlobal(sc::instances::kGlobalKey);

void log(Context& context, LogLevel level, std::string message) {
  log::emit_log(context.services->host(), level, std::move(message));
}

// Looks the key up in the registry and converts the result to JSON; a failed lookup passes its
// error text on unchanged.
Result status_of(Context& context, std::string const& key) {
  auto status = sc::instances::get_tab_sidecar_status(context.services->registry(), key);
  if (!status) return std::unexpected(status.error());
  return sc::to_json(*status);
}

// The texts that differ between the start commands. Both prefixes are completed by plain
// appending, the port after one and the error text after the other, so they carry their own
// trailing space.
struct StartLines {
  std::optional<std::string> start;  // info
  std::string success_prefix;
  LogLevel success_level = LogLevel::info;
  std::string failure_prefix;
};

// The shared pattern of the start commands: start line, start, failure line or the extra
// step, then the key's status and the success line.
template <class Start, class Extra>
Result run_start(Context& context, std::string const& key, StartLines const& lines, Start start,
                 Extra extra) {
  // The start is passed in as a callable so that this line is written before any work begins; an
  // empty `start` leaves it out.
  if (lines.start) log(context, LogLevel::info, *lines.start);
  auto port = start();
  if (!port) {
    // The start's typed error is flattened to text once, so the log and the caller get the same
    // words.
    std::string text = port.error().text();
    log(context, LogLevel::error, lines.failure_prefix + text);
    return std::unexpected(std::move(text));
  }
  // Comes before the status lookup, so the extra step has run even if that lookup then fails.
  extra(*port);
  // The status is read afresh from the registry under `key`, so the key given here must be the one
  // that `start` fills. If the lookup fails, the caller gets the error and neither the success nor
  // the failure line is written.
  auto status = sc::instances::get_tab_sidecar_status(context.services->registry(), key);
  if (!status) return std::unexpected(status.error());
  log(context, lines.success_level, lines.success_prefix + std::to_string(*port));
  return sc::to_json(*status);
}

// The extra step of the starts that have none.
void no_extra(uint16_t) {}

Result cmd_start_sidecar(Context& context, framework::CommandArgs const& args) {
  auto agent_dir = args.required<std::string>("agentDir");
  if (!agent_dir) return std::unexpected(agent_dir.error());
  // Two layers: the outer one fails when the argument cannot be decoded, the inner one is empty
  // when it was not given. Only the first ends the command; an empty prompt is passed on as it is.
  auto prompt = args.optional<std::string>("initialPrompt");
  if (!prompt) return std::unexpected(prompt.error());
  return run_start(
      context, kLegacy,
      {"[sidecar] Starting for project: " + *agent_dir, "[sidecar] Started on port ",
       LogLevel::info, "[sidecar] Failed to start: "},
      [&] {
        return sc::legacy::start_sidecar(*context.services, *agent_dir, *prompt);
      },
      no_extra);
}

Result cmd_stop_sidecar(Context& context, framework::CommandArgs const&) {
  if (auto stopped = sc::instances::stop_tab_sidecar(context.services->registry(), kLegacy); !stopped)
    return std::unexpected(stopped.error());
  // A null pointer converts to JSON null, the answer of commands that have nothing to report.
  return nullptr;
}

Result cmd_get_sidecar_status(Context& context, framework::CommandArgs const&) {
  return status_of(context, kLegacy);
}

Result cmd_get_server_url(Context& context, framework::CommandArgs const&) {
  auto status = sc::instances::get_tab_sidecar_status(context.services->registry(), kLegacy);
  if (!status) return std::unexpected(status.error());
  // Without this test the caller would get a URL for a port on which no running sidecar is
  // recorded.
  if (!status->running) return std::unexpected(std::string("Sidecar is not running"));
  return boost::json::string(fmt::format("http://127.0.0.1:{}", status->port));
}

Result cmd_restart_sidecar(Context& context, framework::CommandArgs const&) {
  return run_start(
      context, kLegacy,
      {"[sidecar] Restart requested", "[sidecar] Restarted on port ", LogLevel::info,
       "[sidecar] Restart failed: "},
      [&] { return sc::legacy::restart_sidecar(*context.services); }, no_extra);
}

// Has no start line and reports success at debug level, unlike the other starts; a failure is
// still logged as an error.
Result cmd_ensure_sidecar_running(Context& context, framework::CommandArgs const&) {
  return run_start(
      context, kLegacy,
      {std::nullopt, "[sidecar] Ensured running on port ", LogLevel::debug,
       "[sidecar] Ensure running failed: "},
      [&] { return sc::legacy::ensure_sidecar_running(*context.services); }, no_extra);
}

Result cmd_check_sidecar_alive(Context& context, framework::CommandArgs const&) {
  auto alive = sc::legacy::check_process_alive(context.services->registry());
  if (!alive) return std::unexpected(alive.error());
  return *alive;
}

Result cmd_start_tab_sidecar(Context& context, framework::CommandArgs const& args) {
  auto tab_id = args.required<std::string>("tabId");
  if (!tab_id) return std::unexpected(tab_id.error());
  auto agent_dir_text = args.optional<std::string>("agentDir");
  if (!agent_dir_text) return std::unexpected(agent_dir_text.error());
  // Stays empty when the call named no folder, and the start receives it that way; an absent
  // folder is not turned into an empty path.
  std::optional<std::filesystem::path> agent_dir;
  if (*agent_dir_text) agent_dir = std::filesystem::path(**agent_dir_text);
  return run_start(
      context, *tab_id,
      {fmt::format("[sidecar] Starting for tab {}, agent_dir: {}", *tab_id,
                   sc::debug_optional(*agent_dir_text)),
       fmt::format("[sidecar] Tab {} started on port ", *tab_id), LogLevel::info,
       fmt::format("[sidecar] Tab {} failed to start: ", *tab_id)},
      [&] {
        return sc::instances::start_tab_sidecar(*context.services, *tab_id, agent_dir);
      },
      no_extra);
}

Result cmd_stop_tab_sidecar(Context& context, framework::CommandArgs const& args) {
  auto tab_id = args.required<std::string>("tabId");
  if (!tab_id) return std::unexpected(tab_id.error());
  // Logged before the attempt, so the line shows a request to stop, not a completed stop.
  log(context, LogLevel::info, "[sidecar] Stopping tab " + *tab_id);
  if (auto stopped = sc::instances::stop_tab_sidecar(context.services->registry(), *tab_id); !stopped)
    return std::unexpected(stopped.error());
  return nullptr;
}

// Takes the finished URL from the registry's lookup, whereas `cmd_get_server_url` builds one from
// the status.
Result url_of(Context& context, std::string const& key) {
  auto url = sc::instances::get_tab_server_url(context.services->registry(), key);
  if (!url) return std::unexpected(url.error());
  return boost::json::string(*url);
}

Result cmd_get_tab_server_url(Context& context, framework::CommandArgs const& args) {
  auto tab_id = args.required<std::string>("tabId");
  if (!tab_id) return std::unexpected(tab_id.error());
  return url_of(context, *tab_id);
}

Result cmd_get_tab_sidecar_status(Context& context, framework::CommandArgs const& args) {
  auto tab_id = args.required<std::string>("tabId");
  if (!tab_id) return std::unexpected(tab_id.error());
  return status_of(context, *tab_id);
}

// The one start with an extra step: once the sidecar has its port, the port file is written. A
// failure to write it is logged there and does not fail the command, because the sidecar is
// already up.
Result cmd_start_global_sidecar(Context& context, framework::CommandArgs const&) {
  return run_start(
      context, kGlobal,
      {"[sidecar] Starting global sidecar", "[sidecar] Global sidecar started on port ",
       LogLevel::info, "[sidecar] Global sidecar failed: "},
      [&] {
        return sc::instances::start_tab_sidecar(*context.services, kGlobal, std::nullopt);
      },
      [](uint16_t port) { sc::cleanup::write_global_port_file(port); });
}

Result cmd_get_global_server_url(Context& context, framework::CommandArgs const&) {
  return url_of(context, kGlobal);
}

Result cmd_stop_all_sidecars(Context& context, framework::CommandArgs const&) {
  log(context, LogLevel::info, "[sidecar] Stopping all instances");
  if (auto stopped = sc::shutdown::stop_all_sidecars(*context.services->registry()); !stopped)
    return std::unexpected(stopped.error());
  return nullptr;
}

Result cmd_shutdown_for_update(Context& context, framework::CommandArgs const&) {
  log(context, LogLevel::info, "[sidecar] Shutdown for update requested");
  // The gate is taken before anything is stopped, and the monitor of the global sidecar skips its
  // rounds while a shutdown is in progress; otherwise it could restart what is being stopped. If
  // the gate refuses, the command ends here with nothing stopped.
  auto guard = context.services->update_gate().begin_shutdown();
  if (!guard) return std::unexpected(guard.error());
  // The outcome is kept, not returned at once, so that the gate is released before either answer
  // leaves.
  auto outcome = sc::shutdown::shutdown_for_update_verified(*context.services);
  { auto released = std::move(*guard); }  // opens the gate whatever the shutdown answered
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

// The table's entry for `Body`: the application's context and the call's arguments.
template <Result (*Body)(Context&, framework::CommandArgs const&)>
framework::CommandResult run(framework::CommandCall const& call) {
  // Looked up on each call; if the application has not stored a context, the caller gets an error
  // and no body runs.
  auto context = call.app.try_state<Context>();
  if (!context) return framework::command_error("sidecar services are not available");
  return framework::to_command_result(Body(*context, call.args()));
}

// `run` is instantiated once per body, which gives each entry a plain function pointer with the
// body built in. The bodies share one signature, so the compiler cannot notice a name paired with
// the wrong body.
constexpr std::array kCommands = {
    framework::on_blocking_pool("cmd_start_sidecar", &run<&cmd_start_sidecar>),
    framework::on_blocking_pool("cmd_stop_sidecar", &run<&cmd_stop_sidecar>),
    framework::on_blocking_pool("cmd_get_sidecar_status", &run<&cmd_get_sidecar_status>),
    framework::on_blocking_pool("cmd_get_server_url", &run<&cmd_get_server_url>),
    framework::on_blocking_pool("cmd_restart_sidecar", &run<&cmd_restart_sidecar>),
    framework::on_blocking_pool("cmd_ensure_sidecar_running", &run<&cmd_ensure_sidecar_running>),
    framework::on_blocking_pool("cmd_check_sidecar_alive", &run<&cmd_check_sidecar_alive>),
    framework::on_blocking_pool("cmd_start_tab_sidecar", &run<&cmd_start_tab_sidecar>),
    framework::on_blocking_pool("cmd_stop_tab_sidecar", &run<&cmd_stop_tab_sidecar>),
    framework::on_blocking_pool("cmd_get_tab_server_url", &run<&cmd_get_tab_server_url>),
    framework::on_blocking_pool("cmd_get_tab_sidecar_status", &run<&cmd_get_tab_sidecar_status>),
    framework::on_blocking_pool("cmd_start_global_sidecar", &run<&cmd_start_global_sidecar>),
    framework::on_blocking_pool("cmd_get_global_server_url", &run<&cmd_get_global_server_url>),
    framework::on_blocking_pool("cmd_stop_all_sidecars", &run<&cmd_stop_all_sidecars>),
    framework::on_blocking_pool("cmd_shutdown_for_update", &run<&cmd_shutdown_for_update>),
};

}  // namespace

// The span points into a constant of static storage duration, so it stays valid for as long as the
// program runs.
std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::sidecar::commands
