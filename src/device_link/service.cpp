#include "device_link/service.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "device_link/gates.hpp"
#include "log/logger.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "text/white_space.hpp"

namespace quillop::device_link {
namespace {

// The owner's channel carries every queued frame; nothing may refuse one for want of room.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

boost::asio::awaitable<void> DeviceLinkService::sync_switch(
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(bool)> sync, bool value,
    std::shared_ptr<SyncOrder> order, std::uint64_t number) {
  auto running = co_await order->running.lock();
  if (order->latest.load() != number) co_return;
  std::expected<void, std::string> done = std::unexpected(std::string("no account service"));
  try {
    if (sync) done = co_await sync(value);
  } catch (boost::system::system_error const& failure) {
    // The service's stop aborts a sync in flight: that ends it, and is no failed sync.
    if (failure.code() == boost::asio::error::operation_aborted) throw;
    done = std::unexpected(std::string(failure.what()));
  } catch (std::exception const& failure) {
    done = std::unexpected(std::string(failure.what()));
  }
  if (!done)
    log::unified_log(log::LogLevel::warn,
                     "[device-link] 服务端远程控制同步失败（本地闸门仍为事实源）：" + done.error());
}

std::expected<std::shared_ptr<DeviceLinkService>, std::string> DeviceLinkService::start(
    DeviceLinkContext context) {
  auto identity =
      context.identity ? context.identity() : std::unexpected(std::string("no identity source"));
  if (!identity) {
    log::unified_log(log::LogLevel::warn,
                     "[device-link] 本机身份不可用，模块未启动：" + identity.error());
    return std::unexpected(identity.error());
  }
  auto [sender, receiver] = runtime::channel<OwnerEvent>(kUnbounded);
  auto state = std::make_shared<DeviceLinkState>(std::move(sender));
  auto device_id = identity->device_id;
  std::shared_ptr<DeviceLinkService> service(
      new DeviceLinkService(std::move(context), state, device_id));
  OwnerContext owner{
      .inbound = {.state = state,
                  .config = service->context_.config,
                  .config_cache = std::make_shared<gates::ConfigCache>(service->context_.config),
                  .device_id = device_id,
                  .dispatcher = service->context_.dispatcher,
                  .runtime = service->context_.runtime,
                  .clock = service->context_.clock},
      .identity = std::move(*identity),
      .relay = service->context_.relay,
      .socket = service->context_.socket,
      .timings = service->context_.timings,
      .probe = service->probe_};
  auto handle = service->context_.runtime->spawn_on(
      service->link_thread_.executor(), run_owner(std::move(owner), std::move(receiver)));
  std::optional<runtime::JoinHandle<void>> pushing;
  if (service->context_.activity) {
    push::PushContext push{.source = *service->context_.activity,
                           .state = state,
                           .device_id = device_id,
                           .clock = service->context_.clock,
                           .timings = service->context_.timings,
                           .probe = service->push_probe_};
    pushing.emplace(service->context_.runtime->spawn(push::poll_loop(std::move(push))));
  }
  std::lock_guard lock(service->tasks_mutex_);
  service->owner_.emplace(std::move(handle));
  service->push_ = std::move(pushing);
  return service;
}

DeviceLinkService::~DeviceLinkService() {
  stop();
}

boost::json::value DeviceLinkService::snapshot() const {
  auto const [phase, detail] = state_->phase();
  auto const config = gates::read_config_value(context_.config);
  boost::json::array controllers;
  for (auto const& link : state_->controller_links()) controllers.push_back(to_json(link));
  boost::json::array revoked;
  for (auto& id : gates::revoked_controllers(config)) revoked.emplace_back(std::move(id));
  boost::json::array actions;
  for (auto& channel : gates::allowed_channels()) actions.emplace_back(std::move(channel));
  return boost::json::object{{"enabled", gates::remote_control_enabled(config)},
                             {"phase", phase_text(phase)},
                             {"detail", detail},
                             {"controllers", std::move(controllers)},
                             {"revoked", std::move(revoked)},
                             {"actions", std::move(actions)},
                             {"allowlistHash", gates::allowlist_hash()},
                             {"pendingDecisions", state_->pending_decisions().size()}};
}

std::expected<boost::json::value, std::string> DeviceLinkService::set_enabled(bool value) {
  {
    std::lock_guard order(switch_mutex_);
    if (auto persisted = gates::persist_remote_control_enabled(context_.config, value); !persisted)
      return std::unexpected(std::move(persisted).error());
    state_->command(value ? OwnerCommand::enable : OwnerCommand::disable);
    auto const number = sync_order_->latest.fetch_add(1) + 1;
    std::lock_guard lock(tasks_mutex_);
    if (!stopped_) {
      std::erase_if(syncs_,
                    [](runtime::JoinHandle<void> const& handle) { return handle.is_finished(); });
      syncs_.push_back(context_.runtime->spawn(
          sync_switch(context_.sync_remote_control, value, sync_order_, number)));
    }
  }
  return snapshot();
}

std::expected<boost::json::value, std::string> DeviceLinkService::revoke_controller(
    std::string_view device_id) {
  if (auto revoked = gates::revoke_controller(context_.config, device_id); !revoked)
    return std::unexpected(std::move(revoked).error());
  auto const trimmed = std::string(text::trim(device_id));
  state_->forget_controller(trimmed);
  inbound::close_controller(*state_, trimmed, "revoked");
  return snapshot();
}

void DeviceLinkService::stop() {
  std::optional<runtime::JoinHandle<void>> owner;
  std::optional<runtime::JoinHandle<void>> pushing;
  std::vector<runtime::JoinHandle<void>> syncs;
  {
    std::lock_guard lock(tasks_mutex_);
    stopped_ = true;
    owner = std::move(owner_);
    owner_.reset();
    pushing = std::move(push_);
    push_.reset();
    syncs = std::move(syncs_);
  }
  if (owner) owner->abort();
  if (pushing) pushing->abort();
  for (auto& sync : syncs) sync.abort();
}

}  // namespace quillop::device_link
