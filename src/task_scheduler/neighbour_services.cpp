#include "task_scheduler/neighbour_services.hpp"

#include "workspace_files/memory_rules.hpp"

namespace quillop::task_scheduler {

std::string resolve_task_workspace(std::string const&, std::string const& workspace_path, bool) {
  return workspace_path;
}

std::expected<void, std::string> ensure_memory_rule_substrate(std::filesystem::path const& root) {
  auto ensured = workspace_files::memory_rules::ensure_memory_rule_substrate(root);
  if (!ensured) return std::unexpected(std::move(ensured).error());
  return {};
}

boost::asio::awaitable<std::expected<ManagedBatchResult, std::string>> run_managed_task_batch(
    framework::AppHandle, task_center::Task const&, std::string) {
  co_return std::unexpected(std::string(kMemoryBatchUnavailable));
}

}  // namespace quillop::task_scheduler
