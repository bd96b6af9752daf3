#pragma once
// Brings running sidecars up to date with the user's proxy settings: the settings stored in
// config.json at that moment, pushed to every running sidecar's loopback "/api/proxy/set".
// Sidecars started later take the settings from their environment.
//
// One propagation runs at a time (waiters in arrival order), so a later call reads the
// settings and pushes only after the earlier one has sent all of its pushes. The registry's
// lock is held only while the port list is copied, never across a push; pushes go one after
// the other, each bounded by the push time-out.
#include "framework/command.hpp"
#include "sidecar/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <span>

namespace quillop::runtime {
class Mutex;
}  // namespace quillop::runtime

namespace quillop::sidecar::proxy {

inline constexpr std::chrono::milliseconds push_timeout{5000};

// Admits one whole propagation at a time, in arrival order; created on first use.
runtime::Mutex& proxy_propagation_lock();

// {"enabled", "protocol", "host", "port", "scope"} from the stored settings ("enabled" only when
// the proxy URL can be built; the scope in normal form), or {"enabled": false, "scope":
// {"mode": "all"}} when none are stored.
boost::json::value build_proxy_payload();

struct PropagationCounts {
  std::size_t updated = 0;  // answered 2xx
  std::size_t failed = 0;   // another status, or no answer
};

// Pushes `build_proxy_payload()` to every port of `SidecarManager::get_all_active_ports`, in
// ascending order, through the services' client with every proxy off.
boost::asio::awaitable<PropagationCounts> propagate_proxy(
    SidecarServices const& services, std::chrono::milliseconds timeout = push_timeout);

// `cmd_propagate_proxy`, a runtime task: {"updated", "failed"}.
std::span<framework::Command const> commands();

}  // namespace quillop::sidecar::proxy
