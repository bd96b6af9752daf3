#pragma once

// The worktrees in the application: one `worktree::WorktreeService` per process over the
// root's runtime and clock, kept as managed state (where the worktree commands and the task
// runs find it). Its start step reconciles the registry and applies the limit before the main
// window exists, blocking the setup while git runs (each git run has its deadline). No exit
// step: nothing of it outlives an operation.
//
// Thread-safety: the step runs on the main thread.

#include <memory>

#include "app/services.hpp"

namespace quillop::worktree {
class WorktreeService;
}

namespace quillop::app::worktree_wiring {

// The service with the production bounds, scaled by the sidecar timing scale for the
// integration runs, and the git found in PATH.
std::shared_ptr<worktree::WorktreeService> create_service(Services& root);

// "worktree reconcile": manages the service, then `startup_reconcile` by `block_on`.
ServiceStep start_step(Services& root, std::shared_ptr<worktree::WorktreeService> service);

}  // namespace quillop::app::worktree_wiring
