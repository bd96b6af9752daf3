#include "device_link/inbound.hpp"

#include <exception>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "device_link/gates.hpp"
#include "device_link/state.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "time/instant.hpp"
#include "time/rfc3339.hpp"

namespace quillop::device_link::inbound {
namespace {

constexpr std::uint64_t kProtocolVersion = 1;

bool is_protocol_one(boost::json::value const* version) {
  if (!version) return false;
  if (version->is_int64())
    return version->get_int64() == static_cast<std::int64_t>(kProtocolVersion);
  if (version->is_uint64()) return version->get_uint64() == kProtocolVersion;
  return false;
}

std::string utc_now_text(runtime::Clock& clock) {
  auto const instant = time::instant_from_unix_millis(clock.system_now().count());
  return time::format_rfc3339_utc(instant.value_or(time::Instant{}), time::UtcDesignator::numeric);
}

boost::asio::awaitable<void> run_invocation(Dispatcher dispatcher,
                                            std::shared_ptr<DeviceLinkState> state,
                                            std::string device_id, std::string channel,
                                            boost::json::value args, std::string id,
                                            std::string controller) {
  ActionOutcome outcome = ActionCode{"INTERNAL"};
  try {
    outcome = co_await dispatcher(std::move(device_id), channel, std::move(args));
  } catch (std::exception const& failure) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[device-link] {} 执行异常：{}", channel, failure.what()));
  }
  // Dropped when the relay is not connected now: nothing is kept for a later connection.
  state->send(invoke_result(std::move(id), std::move(controller), std::move(outcome)));
}

std::shared_ptr<boost::json::value const> read_config(InboundContext const& context) {
  if (context.config_cache) return context.config_cache->value();
  return std::make_shared<boost::json::value const>(gates::read_config_value(context.config));
}

}  // namespace

void open_link(InboundContext const& context, protocol::Envelope const& envelope) {
  if (!envelope.src) return;
  auto const& controller = *envelope.src;
  auto const config = read_config(context);
  if (!gates::remote_control_enabled(*config)) {
    close_controller(*context.state, controller, "toggle-off");
    return;
  }
  if (gates::revoked_contains(gates::revoked_controllers(*read_config(context)), controller)) {
    close_controller(*context.state, controller, "revoked");
    return;
  }
  auto const payload = envelope.payload_map();
  if (!is_protocol_one(payload.if_contains("protocolVersion"))) {
    close_controller(*context.state, controller, "version-mismatch");
    return;
  }
  context.state->remember_controller(
      {.device_id = controller, .linked_at = utc_now_text(*context.clock)});
  // A revocation runs on another thread: written after the look above, its forget may have come
  // before the controller was taken in, which would leave it linked (and pushed to) although
  // revoked. Looked at again now that it is in, a revocation written since is seen; one written
  // later forgets it afterwards. The revocation sends its own link-close.
  if (gates::revoked_contains(gates::revoked_controllers(*read_config(context)), controller)) {
    context.state->forget_controller(controller);
    return;
  }
  boost::json::array channels;
  for (auto& channel : gates::allowed_channels()) channels.emplace_back(std::move(channel));
  context.state->send(
      protocol::Envelope::of("link-accept")
          .with_id(protocol::next_frame_id())
          .with_dst(controller)
          .with_payload(boost::json::object{{"protocolVersion", kProtocolVersion},
                                            {"allowlistHash", gates::allowlist_hash()},
                                            {"channels", std::move(channels)}}));
  context.state->request_push_now();
  log::unified_log(log::LogLevel::info, fmt::format("[device-link] 控制端 {} 已建链", controller));
}

std::optional<protocol::Envelope> invoke_answer(InboundContext const& context,
                                                protocol::Envelope const& envelope) {
  if (!envelope.id || !envelope.src || !envelope.dst) return std::nullopt;
  if (*envelope.dst != context.device_id) return std::nullopt;
  auto const& id = *envelope.id;
  auto const& controller = *envelope.src;
  // Read in place: a payload that is not an object has none of the members.
  static boost::json::object const kNoMembers;
  auto const& payload = envelope.payload && envelope.payload->is_object()
                            ? envelope.payload->get_object()
                            : kNoMembers;
  auto const* channel = payload.if_contains("channel");
  if (!channel || !channel->is_string()) return invoke_error(id, controller, "BAD_REQUEST");
  auto const config = read_config(context);
  if (!gates::remote_control_enabled(*config) ||
      gates::revoked_contains(gates::revoked_controllers(*config), controller) ||
      !context.state->is_linked(controller))
    return invoke_error(id, controller, "REMOTE_DISABLED");
  if (!context.state->take_invoke_id(controller, id)) return std::nullopt;
  // The actions refuse such a channel without running anything: answered here with the same
  // frame, it costs no task.
  if (!gates::is_allowed_channel(channel->get_string()))
    return invoke_error(id, controller, "BAD_REQUEST");
  boost::json::value args = boost::json::object();
  if (auto const* given = payload.if_contains("args")) args = *given;
  context.runtime->spawn(run_invocation(context.dispatcher, context.state, context.device_id,
                                        std::string(channel->get_string()), std::move(args), id,
                                        controller));
  return std::nullopt;
}

void invoke(InboundContext const& context, protocol::Envelope const& envelope) {
  if (auto answer = invoke_answer(context, envelope)) context.state->send(std::move(*answer));
}

protocol::Envelope invoke_error(std::string id, std::string controller, std::string code) {
  return invoke_result(std::move(id), std::move(controller), ActionCode{std::move(code)});
}

protocol::Envelope invoke_result(std::string id, std::string controller, ActionOutcome outcome) {
  boost::json::object payload;
  if (auto* data = std::get_if<boost::json::value>(&outcome)) {
    payload["ok"] = true;
    payload["data"] = std::move(*data);
  } else {
    payload["ok"] = false;
    payload["code"] = std::get<ActionCode>(outcome).code;
  }
  return protocol::Envelope::of("invoke-result")
      .with_id(std::move(id))
      .with_dst(std::move(controller))
      .with_payload(std::move(payload));
}

bool close_controller(DeviceLinkState& state, std::string controller, std::string reason) {
  return state.send(protocol::Envelope::of("link-close")
                        .with_dst(std::move(controller))
                        .with_payload(boost::json::object{{"reason", std::move(reason)}}));
}

void close_all_controllers(DeviceLinkState& state, std::string const& reason) {
  for (auto& controller : state.controller_ids())
    close_controller(state, std::move(controller), reason);
}

}  // namespace quillop::device_link::inbound
