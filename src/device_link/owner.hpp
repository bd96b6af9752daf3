#pragma once

// The relay owner: one long-lived task that holds this desktop's one websocket to the relay.
// It decides when to dial (the switch in config.json and the owner commands), builds the dial
// address from the account service's base address and access token, performs the hello
// handshake, keeps the link with pings, routes controller frames to the inbound handlers,
// writes the frames every other task queues on the state's outbox, and waits with back-off
// after failures. It alone writes the link phase and opens and closes the outbox.
//
// The task reads one channel (the state's owner events): commands, outbox frames and the
// messages its reader coroutine takes off the socket. While the owner waits online with
// nothing queued, the reader routes a message itself instead and writes the answer decided on
// the spot at once: nothing is ahead of it, so the order is the channel's. Reader and owner
// run on the task's executor, which runs one handler at a time (the service gives the task a
// thread of its own), so the socket is never touched from two threads; every wait is on the
// Clock. Frames written in a run leave the socket together (relay_socket.hpp).
//
// The dial address carries the access token: it is never logged and never part of an error.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/device_identity.hpp"
#include "device_link/inbound.hpp"
#include "device_link/relay_socket.hpp"
#include "device_link/state.hpp"
#include "device_link/timings.hpp"
#include "runtime/mpsc.hpp"

namespace quillop::device_link {

inline constexpr int kReplacedCloseCode = 4409;
inline constexpr std::string_view kDefaultDeviceName = "Quillop Desktop";

// Where the dial address comes from.
struct RelayAccess {
  // The account's access token; nothing when signed out or when no token can be had.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> access_token;
  // The account service's base address; nothing when it is unknown.
  std::function<std::optional<std::string>()> base_url;
};

// The dial address for a base address and token: "wss" for an "https" base, "ws" for an
// "http" one, the base's host and path without scheme or trailing "/", then
// "/device-link?access_token=" and the token with every byte but A-Z a-z 0-9 - . _ ~
// written %XX. Nothing for a base of another scheme.
std::optional<std::string> dial_address(std::string_view base_url, std::string_view token);

// What the owner reports of itself, for the interface's tests and diagnostics.
struct OwnerProbe {
  std::atomic<std::int64_t> last_backoff_ms{-1};
  std::atomic<std::uint32_t> dials{0};
};

struct OwnerContext {
  inbound::InboundContext inbound{};  // state, config, device id, dispatcher, runtime, clock
  config::device_identity::DeviceIdentity identity{};
  RelayAccess relay{};
  RelaySocket::Settings socket{};
  Timings timings{};
  std::shared_ptr<OwnerProbe> probe = std::make_shared<OwnerProbe>();
};

// The owner's whole life; runs until cancelled. Requires: `events` is the receiving end of
// the channel whose sender the state holds; the runtime and clock outlive the task.
boost::asio::awaitable<void> run_owner(OwnerContext context, runtime::Receiver<OwnerEvent> events);

}  // namespace quillop::device_link
