/*
 * Packs the terminal manager's life into one start-up step: start builds it with callbacks into
 * the application, and stop closes its terminals. The two closures meet only in a shared slot.
 */
#include "app/terminal_wiring.hpp"

#include "app/managed.hpp"
#include "app/sidecar_services.hpp"
#include "framework/outflow.hpp"
#include "identity/resources.hpp"
#include "sidecar/services.hpp"
#include "terminal/manager.hpp"

namespace quillop::app::terminal_wiring {

ServiceStep terminals_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars) {
  // A pointer to a pointer: both closures copy the outer one, so the manager that start stores
  // inside is visible to stop.
  auto manager = std::make_shared<std::shared_ptr<terminal::TerminalManager>>();
  return {.name = "terminals",
          .start = [root = &root, sidecars, manager](framework::AppHandle const& app) -> std::expected<void, std::string> {
            terminal::TerminalHost host;
            // Weak: the manager lives in the application's own state.
            host.emit = [weak = app.downgrade()](std::string name, boost::json::value payload) {
              // Events that arrive after the application is gone are dropped.
              if (auto alive = weak.lock()) (void)alive->emit(std::move(name), payload);
            };
            // Without a managed `Outflow`, `host.room` stays unset.
            if (auto outflow = app.try_state<framework::Outflow>())
              host.room = [outflow] { return outflow->room(); };
            host.resource_dir = []() -> std::optional<std::filesystem::path> {
              auto folder = identity::staged_resource_dir();
              if (!folder) return std::nullopt;
              return *folder;
            };
            *manager = std::make_shared<terminal::TerminalManager>(
                root->runtime(), root->clock(),
                terminal::Timings{}.scaled(sidecar_services::timing_scale_from_environment()),
                sidecars->update_gate(), std::move(host));
            manage_once(app, *manager);
            return {};
          },
          .stop = [root = &root, manager](ExitPath) {
            // The slot is still empty when start never ran, and then there is nothing to close.
            if (*manager) (void)root->runtime().block_on(terminal::close_all_terminals(*manager));
          }};
}

}  // namespace quillop::app::terminal_wiring
