/*
 * Creates the worktree service and the start step that publishes it, together with the git access
 * of the commit graph, before reconciling.
 */
#include "app/worktree_wiring.hpp"

#include "app/managed.hpp"
#include "app/sidecar_services.hpp"
#include "git_graph/git_graph.hpp"
#include "worktree/service.hpp"

namespace quillop::app::worktree_wiring {
namespace {

// Each closure holds its own copy of the runner, so the result does not depend on the service it
// came from.
git_graph::GitGraphGit git_graph_git(worktree::GitRunner git) {
  return {.available = [git] { return worktree::git_available(git); },
          .run = [git](std::filesystem::path const& dir, std::vector<std::string> const& args) {
            return worktree::run_git(git, dir, args);
          }};
}

}  // namespace

std::shared_ptr<worktree::WorktreeService> create_service(Services& root) {
  return std::make_shared<worktree::WorktreeService>(
      root.runtime(), root.clock(), worktree::Timings{}.scaled(sidecar_services::timing_scale_from_environment()));
}

ServiceStep start_step(Services& root, std::shared_ptr<worktree::WorktreeService> service) {
  // The step shares ownership of the service but keeps only the runtime's address, so the runtime
  // must outlive it.
  return {.name = "worktree reconcile",
          .start = [runtime = &root.runtime(), service](framework::AppHandle const& app) -> std::expected<void, std::string> {
            manage_once(app, service);
            // The commit graph runs git as the worktrees do, with the same deadline.
            manage_once(app, std::make_shared<git_graph::GitGraphGit>(git_graph_git(service->git())));
            // Blocks until the reconcile has ended; the following setup steps wait for it.
            runtime->block_on(service->startup_reconcile());
            return {};
          }};
}

}  // namespace quillop::app::worktree_wiring
