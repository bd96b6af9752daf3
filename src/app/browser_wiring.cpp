/*
 * Builds the service step whose start creates the browser manager and whose stop closes its panes,
 * with both callbacks sharing one heap-allocated record. The root is captured by address, so it
 * must outlive the step.
 */
#include "app/browser_wiring.hpp"

#include "app/managed.hpp"
#include "browser/manager.hpp"
#include "sidecar/services.hpp"

namespace quillop::app::browser_wiring {

ServiceStep browser_panes_step(Services& root, std::shared_ptr<sidecar::SidecarServices> sidecars) {
  struct Held {
    std::shared_ptr<browser::BrowserManager> manager;
    std::optional<framework::WeakAppHandle> app;
  };
  auto held = std::make_shared<Held>();
  return {.name = "browser panes",
          .start = [root = &root, sidecars, held](framework::AppHandle const& app) -> std::expected<void, std::string> {
            held->manager = std::make_shared<browser::BrowserManager>(root->clock(), sidecars->update_gate());
            held->app = app.downgrade();
            manage_once(app, held->manager);
            return {};
          },
          .stop = [root = &root, held](ExitPath) {
            // Empty when start never ran, so there is nothing to close. The same goes for an
            // application that is already gone, which the weak handle reveals.
            if (!held->manager || !held->app) return;
            auto app = held->app->lock();
            if (!app) return;
            root->runtime().block_on(browser::close_all_browsers(*app, held->manager));
          }};
}

}  // namespace quillop::app::browser_wiring
