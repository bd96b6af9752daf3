#include "task_scheduler/neighbour_services.hpp"

#include <mutex>

#include "workspace_files/memory_rules.hpp"

namespace quillop::task_scheduler {

namespace {

std::mutex hook_mutex;
ManagedBatchHook installed_hook;  // guarded by hook_mutex

ManagedBatchHook current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook;
}

}  // namespace

void install_managed_batch_hook(ManagedBatchHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(hook);
}

std::string resolve_task_workspace(std::string const&, std::string const& workspace_path, bool) {
  return workspace_path;
}

std::expected<void, std::string> ensure_memory_rule_substrate(std::filesystem::path const& root) {
  auto ensured = workspace_files::memory_rules::ensure_memory_rule_substrate(root);
  if (!ensured) return std::unexpected(std::move(ensured).error());
  return {};
}

boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>> run_managed_task_batch(
    framework::AppHandle app, task_center::Task const& task, std::string execution_id) {
  auto hook = current_hook();
  if (!hook) co_return std::unexpected(std::string(kMemoryBatchUnavailable));
  co_return co_await hook(std::move(app), task, std::move(execution_id));
}

}  // namespace quillop::task_scheduler
