#include "device_link/push.hpp"

#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "device_link/json_members.hpp"
#include "device_link/protocol.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"

namespace quillop::device_link::push {

namespace {

using boost::json::object;
using boost::json::value;

std::string key_of(std::uint16_t port, std::string_view request_id) {
  return fmt::format("{}:{}", port, request_id);
}

// Every `push` frame goes to each controller by its device id, without a frame id.
bool send_to_controllers(DeviceLinkState& state, value const& payload) {
  bool queued = false;
  for (auto& controller : state.controller_ids()) {
    auto frame = protocol::Envelope::of("push").with_dst(std::move(controller)).with_payload(payload);
    if (state.send(std::move(frame))) queued = true;
  }
  return queued;
}

bool link_is_online(DeviceLinkState const& state) {
  return state.phase().first == LinkPhase::online && state.outbox_connection().has_value();
}

}  // namespace

bool emit_activity(DeviceLinkState& state, value const& snapshot) {
  value payload = snapshot;
  if (auto* members = payload.if_object()) (*members)["topic"] = "tasks:activity";
  return send_to_controllers(state, payload);
}

void sync_decisions(DeviceLinkState& state, std::vector<activity::SidecarActivity> const& activities) {
  std::set<std::string> reported;
  std::vector<DecisionRecord> fresh;
  for (auto const& activity : activities) {
    for (auto const& element : activity.decisions) {
      auto const* members = element.if_object();
      if (members == nullptr) continue;
      auto const* request = members->if_contains("requestId");
      if (request == nullptr || !request->is_string()) continue;
      std::string request_id(request->get_string());
      reported.insert(key_of(activity.port, request_id));
      // An answered or expired record still holds the request: it is never raised again.
      if (state.has_decision_for(activity.port, request_id)) continue;
      DecisionRecord record{.id = state.next_decision_id(),
                            .task_id = activity.session_id,
                            .request_id = std::move(request_id),
                            .kind = text_member(element, "kind"),
                            .title = text_member(element, "title"),
                            .summary = text_member(element, "summary"),
                            .expires_at = std::nullopt,
                            .port = activity.port,
                            .status = DecisionStatus::pending};
      state.insert_decision(record);
      fresh.push_back(std::move(record));
    }
  }
  // A sidecar that failed to answer this cycle reports nothing, so its decisions expire too.
  for (auto const& record : state.pending_decisions())
    if (!reported.contains(key_of(record.port, record.request_id))) state.mark_decision_expired(record.id);
  for (auto const& record : fresh) {
    value payload = object{{"topic", "decision:request"},
                           {"decisionId", record.id},
                           {"taskId", record.task_id},
                           {"kind", record.kind},
                           {"title", record.title},
                           {"summary", record.summary},
                           {"options", boost::json::array{"approve", "reject"}}};
    send_to_controllers(state, payload);
    log::unified_log(log::LogLevel::info,
                     fmt::format("[device-link] 决策卡 {} 已下发（会话 {}）", record.id, record.task_id));
  }
}

boost::asio::awaitable<void> poll_loop(PushContext context) {
  auto& state = *context.state;
  auto& clock = *context.clock;
  value last_snapshot = nullptr;
  std::optional<std::chrono::milliseconds> last_push;
  // Deadlines are absolute: a tick whose time has passed while a cycle ran comes at once.
  auto next_tick = clock.now();
  for (;;) {
    auto sleeping = clock.sleep_until(next_tick);
    co_await std::move(sleeping);
    next_tick += context.timings.push_period;
    if (!link_is_online(state)) {
      context.probe->ticks.fetch_add(1);
      continue;
    }
    auto const started = std::chrono::steady_clock::now();
    auto collecting = activity::collect(context.source);
    auto activities = co_await std::move(collecting);
    auto indexing = activity::metadata_index(context.source);
    auto index = co_await std::move(indexing);
    auto snapshot = activity::snapshot_from(activities, index, context.device_id);
    sync_decisions(state, activities);
    if (snapshot != last_snapshot) {
      last_snapshot = snapshot;
      state.push_pending.store(true);
    }
    auto const now = clock.now();
    bool const due = state.push_now.exchange(false) || !last_push ||
                     now - *last_push >= context.timings.push_throttle;
    if (due && state.push_pending.exchange(false)) {
      if (emit_activity(state, snapshot)) {
        last_push = now;
        context.probe->note_push(now);
      } else {
        // No controller took it: the push stays owed for the next cycle.
        state.push_pending.store(true);
      }
    }
    context.probe->note_cycle({started, std::chrono::steady_clock::now()});
    context.probe->cycles.fetch_add(1);
    context.probe->ticks.fetch_add(1);
  }
}

}  // namespace quillop::device_link::push
