#include "task_store/neighbours.hpp"

#include <boost/json/serialize.hpp>

#include "log/logger.hpp"

namespace quillop::task_store {

namespace {

using session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;

class IdleNeighbours final : public Neighbours {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string, KeyedLifecycleGuard const&) override {
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string, KeyedLifecycleGuard const&) override {
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> execution_projection(
      std::string) override {
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> read_trigger_state(
      std::string) override {
    co_return TriggerRuntimeState{};
  }

  boost::asio::awaitable<std::expected<TriggerRuntimeState, std::string>> cancel_pending_activation(
      std::string) override {
    co_return TriggerRuntimeState{};
  }

  void show_notification(std::string title, std::string body) override {
    auto handle = log::app_handle();
    if (!handle) {
      log::unified_log(log::LogLevel::warn, "[task] notification skipped — no app handle");
      return;
    }
    if (auto shown = handle->show_notification(std::move(title), std::move(body)); !shown)
      log::unified_log(log::LogLevel::warn, "[task] notification skipped — " + shown.error());
  }

  void emit_event(std::string_view name, boost::json::value const& payload) override {
    // A failure to send is not the sender's concern.
    if (auto handle = log::app_handle()) (void)handle->emit(name, boost::json::serialize(payload));
  }
};

}  // namespace

std::shared_ptr<Neighbours> idle_neighbours() {
  return std::make_shared<IdleNeighbours>();
}

}  // namespace quillop::task_store
