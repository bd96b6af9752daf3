// The four generation commands: start on request, the automatic update check, cancel and
// status. They hold nothing of their own; the coordinator (kept as managed state) owns the
// runs, and the file work (path resolution, the book probe, the manifest) runs on the
// blocking pool.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/services.hpp"
#include "wiki/commands.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/probe.hpp"
#include "wiki/store.hpp"

namespace quillop::wiki {
namespace {

constexpr std::string_view kCoordinatorNotReady = "wiki coordinator not ready";
constexpr std::string_view kSidecarsUnavailable = "sidecar services are not available";

// A null result covers both a missing sidecar context and a context without services; the callers
// turn either into the same refusal.
std::shared_ptr<sidecar::SidecarServices> sidecar_services(framework::CommandCall const& call) {
  auto context = call.app.try_state<sidecar::commands::Context>();
  if (!context) return nullptr;
  return context->services;
}

// What a command that may reach the global sidecar starts from, in the order it is checked.
struct Steering {
  std::string workspace;
  std::shared_ptr<WikiCoordinator> coordinator;
  std::shared_ptr<sidecar::SidecarServices> services;
};

// Checks the path argument, then the coordinator, then the services, and reports the first that
// fails. Nothing is started here; the caller moves the three parts out of the result.
std::expected<Steering, std::string> steering(framework::CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspacePath");
  if (!workspace) return std::unexpected(std::string(workspace.error()));
  auto coordinator = call.app.try_state<WikiCoordinator>();
  if (!coordinator) return std::unexpected(std::string(kCoordinatorNotReady));
  auto services = sidecar_services(call);
  if (!services) return std::unexpected(std::string(kSidecarsUnavailable));
  return Steering{std::move(*workspace), std::move(coordinator), std::move(services)};
}

framework::CommandResult view_result(WikiStatusView const& view) { return json::to_value(view); }

// A refusal from the coordinator keeps its text as a command error; a success is answered in the
// same JSON shape as the status command.
framework::CommandResult run_result(std::expected<WikiStatusView, std::string> const& outcome) {
  if (!outcome) return framework::command_error(outcome.error());
  return view_result(*outcome);
}


// Last step of both the manual start and the automatic check. `call` is taken by reference, which
// holds because both callers keep it in their own coroutine frame and await this one before they
// return; run detached, it would outlive what it refers to.
boost::asio::awaitable<framework::CommandResult> start(framework::CommandCall const& call,
                                                       std::shared_ptr<WikiCoordinator> coordinator,
                                                       std::string workspace, std::string mode) {
  auto services = sidecar_services(call);
  // For the manual start this is the first look at the services, so their absence is reported
  // after a bad mode, a bad path or a missing coordinator.
  if (!services) co_return framework::command_error(kSidecarsUnavailable);
  auto starting = coordinator::start_generation(*coordinator, *services, std::move(workspace), std::move(mode));
  auto outcome = co_await std::move(starting);
  co_return run_result(outcome);
}

// Whether the last update is recent enough to skip the check: a book project never is; a
// store that cannot be resolved or a manifest without a readable time never is either.
bool within_cooldown(std::filesystem::path const& root, runtime::Clock const& clock) {
  // False sends the caller on to start a run, so a failure in here leans towards asking the
  // coordinator, not towards skipping the update.
  if (probe::workspace_is_novel(root)) return false;
  auto store_root = store::repowiki_root(root);
  if (!store_root) return false;
  auto manifest = store::read_manifest(*store_root);
  return probe::within_auto_cooldown(manifest ? manifest->last_updated_at : std::nullopt, clock);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_workspace(std::string const& path) {
  // The registry's key and the readers' root are one and the same path.
  return coordinator::canonical_workspace(path);
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_generate(framework::CommandCall call) {
  auto args = call.args();
  // The mode is judged before anything else, the path included.
  auto given = args.optional<std::string>("mode");
  // Two layers are unpacked here: an argument that cannot be read is an error, while an absent one
  // falls back to "full".
  if (!given) co_return framework::command_error(given.error());
  std::string mode = given->value_or("full");
  if (mode != "full" && mode != "auto") co_return framework::command_error("invalid mode: " + mode);
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto coordinator = call.app.try_state<WikiCoordinator>();
  if (!coordinator) co_return framework::command_error(kCoordinatorNotReady);
  auto starting = start(call, std::move(coordinator), std::move(*workspace), std::move(mode));
  co_return co_await std::move(starting);
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_check_update(framework::CommandCall call) {
  auto opened = steering(call);
  if (!opened) co_return framework::command_error(opened.error());
  auto [workspace, coordinator, services] = std::move(*opened);
  auto& runtime = call.app.runtime();

  auto reading = runtime.spawn_blocking([] { return coordinator::read_wiki_config(); });
  auto config = co_await std::move(reading);
  // The two settings are tested differently: this one must be true, while the next refuses on an
  // explicit false alone. If a setting is unset, the first test therefore refuses and the second
  // lets the check go on.
  if (config.repo_wiki_enabled != true) co_return framework::command_error("repoWikiEnabled is off");
  if (config.repo_wiki_auto_update == false) co_return framework::command_error("repoWikiAutoUpdate is off");

  // `workspace` is passed without a move because the start at the end still needs the text the
  // caller gave.
  auto resolving = coordinator::canonical_workspace_on_pool(runtime, workspace);
  auto root = co_await std::move(resolving);
  if (!root) co_return framework::command_error(root.error());

  // The task owns its copy of the root but borrows the clock. `services` stays in this coroutine's
  // frame until the await is over, which keeps the clock alive.
  auto testing = runtime.spawn_blocking([root = *root, &clock = services->clock()] { return within_cooldown(root, clock); });
  bool const recent = co_await std::move(testing);
  // A recent update is not an error: the caller gets the current status and no run is started.
  if (recent) {
    auto viewing = coordinator::status_view(*coordinator, *root);
    auto view = co_await std::move(viewing);
    co_return view_result(view);
  }
  auto starting = start(call, std::move(coordinator), std::move(workspace), "auto");
  co_return co_await std::move(starting);
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_cancel(framework::CommandCall call) {
  auto opened = steering(call);
  if (!opened) co_return framework::command_error(opened.error());
  // The services go along to the cancellation, so unlike the status command this one is refused
  // without them.
  auto [workspace, coordinator, services] = std::move(*opened);
  auto cancelling = coordinator::cancel_generation(*coordinator, *services, std::move(workspace));
  auto outcome = co_await std::move(cancelling);
  co_return run_result(outcome);
}

boost::asio::awaitable<framework::CommandResult> cmd_wiki_status(framework::CommandCall call) {
  auto args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto coordinator = call.app.try_state<WikiCoordinator>();
  if (!coordinator) co_return framework::command_error(kCoordinatorNotReady);
  // No sidecar is asked for, so the status stays readable while those services are missing. The
  // view is looked up by the canonical path, the key the runs are registered under, not by the
  // caller's spelling.
  auto resolving = coordinator::canonical_workspace_on_pool(call.app.runtime(), std::move(*workspace));
  auto root = co_await std::move(resolving);
  if (!root) co_return framework::command_error(root.error());
  auto viewing = coordinator::status_view(*coordinator, *root);
  auto view = co_await std::move(viewing);
  co_return view_result(view);
}

}  // namespace quillop::wiki
