#pragma once

// The device link of this process: the shared state, the relay owner task, and the account
// sync tasks the switch command starts. The composition root makes one at start-up (after the
// worktree reconcile) and keeps it as managed state, where the commands find it; stopping it
// aborts its tasks.
//
// Start-up needs this device's identity: without it nothing starts, a warning says why, and
// every device-link command answers "远程控制模块未初始化" (no service is registered).
//
// With an activity source, start also runs the activity push task (push.hpp) on the same clock
// and timings.
//
// The owner task runs on a thread of the service's own (runtime/thread_context.hpp), not on
// the runtime's workers: its socket stack completes every read by a post, and on the runtime
// each one would move the task to another worker. The owner's state stays on that one thread;
// the other tasks reach it through the state's channel as before.
//
// Thread-safety: every member may be called from any thread or task once `start` returned.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/device_identity.hpp"
#include "device_link/inbound.hpp"
#include "device_link/owner.hpp"
#include "device_link/push.hpp"
#include "device_link/relay_socket.hpp"
#include "device_link/state.hpp"
#include "device_link/timings.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mutex.hpp"
#include "runtime/thread_context.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::device_link {

inline constexpr std::string_view kNotInitialised = "远程控制模块未初始化";

struct DeviceLinkContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  Timings timings{};
  // config.json of the data folder; none when no home folder is known.
  std::optional<std::filesystem::path> config{};
  RelayAccess relay{};
  RelaySocket::Settings socket{};
  Dispatcher dispatcher{};
  std::function<std::expected<config::device_identity::DeviceIdentity, std::string>()> identity{};
  // Reports the switch to the account service; the failure's text.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(bool enabled)>
      sync_remote_control{};
  // Where the activity push reads the sidecars; without it no push task runs.
  std::optional<activity::ActivitySource> activity{};
};

class DeviceLinkService {
 public:
  // Reads the identity and starts the owner. An identity failure is logged
  // ("[device-link] 本机身份不可用，模块未启动：" and its text) and answered.
  // Requires: the runtime and clock outlive the service.
  static std::expected<std::shared_ptr<DeviceLinkService>, std::string> start(
      DeviceLinkContext context);
  ~DeviceLinkService();
  DeviceLinkService(DeviceLinkService const&) = delete;
  DeviceLinkService& operator=(DeviceLinkService const&) = delete;

  // {"enabled","phase","detail","controllers","revoked","actions","allowlistHash",
  // "pendingDecisions"}, in this order.
  boost::json::value snapshot() const;

  // Persists the switch, tells the owner, starts the account sync (its failure is one
  // warning; it runs after any earlier one, and not at all once a later switch is waiting),
  // and answers the snapshot at once. The persist's error text otherwise.
  std::expected<boost::json::value, std::string> set_enabled(bool value);

  // Adds the trimmed id to the revoked list, forgets that controller and queues a link-close
  // "revoked" to it; the snapshot. The gate's error text otherwise (nothing else done).
  std::expected<boost::json::value, std::string> revoke_controller(std::string_view device_id);

  // Aborts the owner and any sync still running. Idempotent.
  void stop();

  std::shared_ptr<DeviceLinkState> const& state() const { return state_; }
  OwnerProbe const& probe() const { return *probe_; }
  push::PushProbe const& push_probe() const { return *push_probe_; }
  std::string const& device_id() const { return device_id_; }

 private:
  DeviceLinkService(DeviceLinkContext context, std::shared_ptr<DeviceLinkState> state,
                    std::string device_id)
      : context_(std::move(context)), state_(std::move(state)), device_id_(std::move(device_id)) {}

  // The account syncs run one at a time, and one that a later switch superseded before it
  // began runs not at all: the account ends with the switch config.json ends with, however the
  // requests of overlapping syncs would have met at the account service.
  struct SyncOrder {
    runtime::Mutex running;
    std::atomic<std::uint64_t> latest{0};  // the number of the newest sync asked for
  };
  // One account sync, numbered `number` among those asked for.
  static boost::asio::awaitable<void> sync_switch(
      std::function<boost::asio::awaitable<std::expected<void, std::string>>(bool)> sync,
      bool value, std::shared_ptr<SyncOrder> order, std::uint64_t number);

  DeviceLinkContext const context_;
  std::shared_ptr<DeviceLinkState> const state_;
  std::string const device_id_;
  std::shared_ptr<OwnerProbe> const probe_ = std::make_shared<OwnerProbe>();
  std::shared_ptr<push::PushProbe> const push_probe_ = std::make_shared<push::PushProbe>();
  // Where the owner runs. Declared before the handles: it goes after them, once the aborted
  // owner has unwound.
  runtime::ThreadContext link_thread_{"quillop-link"};

  // Held across a switch's persist and the numbering of its account sync, so that the syncs
  // are numbered in the order in which config.json took the values.
  std::mutex switch_mutex_;
  std::shared_ptr<SyncOrder> const sync_order_ = std::make_shared<SyncOrder>();

  std::mutex tasks_mutex_;
  // Guarded by tasks_mutex_.
  std::optional<runtime::JoinHandle<void>> owner_;
  std::optional<runtime::JoinHandle<void>> push_;
  std::vector<runtime::JoinHandle<void>> syncs_;
  bool stopped_ = false;
};

}  // namespace quillop::device_link
