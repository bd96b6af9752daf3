#include "app/worktree_wiring.hpp"

#include "app/managed.hpp"
#include "app/sidecar_services.hpp"
#include "worktree/service.hpp"

namespace quillop::app::worktree_wiring {

std::shared_ptr<worktree::WorktreeService> create_service(Services& root) {
  return std::make_shared<worktree::WorktreeService>(
      root.runtime(), root.clock(), worktree::Timings{}.scaled(sidecar_services::timing_scale_from_environment()));
}

ServiceStep start_step(Services& root, std::shared_ptr<worktree::WorktreeService> service) {
  return {.name = "worktree reconcile",
          .start = [runtime = &root.runtime(), service](framework::AppHandle const& app) -> std::expected<void, std::string> {
            manage_once(app, service);
            runtime->block_on(service->startup_reconcile());
            return {};
          }};
}

}  // namespace quillop::app::worktree_wiring
