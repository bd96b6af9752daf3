#pragma once

// The pieces direct creation and the migration of legacy cron tasks share: the checks of a
// direct request, the record it describes, and the locked half of the commit that gives the
// new task its documents folder with "task.md".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "task_center/status_transition.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

// The checks both creations make of a request, in their order: the name, the trigger, the
// runtime pinning (applied to `request`), the provider routing and the managed kind.
// Returns the managed kind to store.
std::expected<std::optional<std::string>, std::string> check_direct_request(
    task_center::TaskCreateDirectInput& request);

// The task `request` describes (its runtime already pinned), under `id`, created at `now`
// in the status of `first`, with `first` as its only history entry. The workspace path is
// `workspace_path` (already trimmed); `managed_kind` the normalized kind.
task_center::Task task_from_direct_request(task_center::TaskCreateDirectInput const& request,
                                           std::string id, std::string workspace_path,
                                           std::optional<std::string> managed_kind,
                                           std::int64_t now, task_center::StatusTransition first);

// The locked half of creating `task`: makes `folder` with its parents, writes "task.md" in
// it, then commits the live map with the task added. A failed rewrite removes the folder
// again; when that removal fails too, `cleanup_warning` + "id=... path=... err=..." is
// logged at warn. Requires: the caller holds the store's write lock. Blocking.
std::expected<void, std::string> commit_new_task_locked(TaskStore& store,
                                                        task_center::Task const& task,
                                                        std::filesystem::path const& folder,
                                                        std::string_view task_md_content,
                                                        std::string_view cleanup_warning);

}  // namespace quillop::task_store
