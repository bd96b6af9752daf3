#pragma once
// The activity push: one task for the life of the device link that, while the relay link is
// online, rebuilds the activity snapshot every period, pushes it to the linked controllers
// when it changed (at most once per throttle, unless a push is asked for at once), and turns
// the sidecars' pending decisions into decision records announced to the controllers.
//
// Thread-safety: `poll_loop` is one task; cycles never overlap. `emit_activity` and
// `sync_decisions` take the state's own locks and may be called from any task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "device_link/activity.hpp"
#include "device_link/state.hpp"
#include "device_link/timings.hpp"

namespace quillop::runtime {
class Clock;
}  // namespace quillop::runtime

namespace quillop::device_link::push {

// What the loop has done, for tests and diagnostics: ticks handled to their end (skipped or
// not), cycles run while online with the real (steady) time each took from its start to its
// end, and the clock times of the activity pushes that reached at least one controller.
struct PushProbe {
  using Span = std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>;
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> cycles{0};
  std::vector<std::chrono::milliseconds> pushes() const {
    std::lock_guard lock(mutex);
    return pushed;
  }
  std::vector<Span> spans() const {
    std::lock_guard lock(mutex);
    return cycle_spans;
  }
  void note_push(std::chrono::milliseconds at) {
    std::lock_guard lock(mutex);
    if (pushed.size() >= kKept) pushed.erase(pushed.begin());
    pushed.push_back(at);
  }
  void note_cycle(Span span) {
    std::lock_guard lock(mutex);
    if (cycle_spans.size() >= kKept) cycle_spans.erase(cycle_spans.begin());
    cycle_spans.push_back(span);
  }

 private:
  // Only the latest are kept: the loop runs for the life of the process.
  static constexpr std::size_t kKept = 256;
  mutable std::mutex mutex;
  std::vector<std::chrono::milliseconds> pushed;  // guarded by mutex
  std::vector<Span> cycle_spans;                  // guarded by mutex
};

struct PushContext {
  activity::ActivitySource source{};
  std::shared_ptr<DeviceLinkState> state{};
  std::string device_id{};
  runtime::Clock* clock = nullptr;
  Timings timings{};
  std::shared_ptr<PushProbe> probe = std::make_shared<PushProbe>();
};

// The loop; runs until cancelled. The first tick comes at once; ticks missed while a cycle
// ran come at once, one after another, until the timer has caught up. A tick does nothing
// unless the phase is online and an outbox is attached.
// Requires: the clock, runtime and HTTP client of `context` outlive the task.
boost::asio::awaitable<void> poll_loop(PushContext context);

// Queues the snapshot with "topic": "tasks:activity" as a "push" frame to every linked
// controller; true when at least one was queued.
bool emit_activity(DeviceLinkState& state, boost::json::value const& snapshot);

// Records the decisions first reported in this cycle (one per port and request id, whatever
// became of an earlier record), expires every pending record the cycle did not report, and
// announces each new record as "decision:request" to every linked controller (a frame that
// cannot be queued is dropped), logging "[device-link] 决策卡 <id> 已下发（会话 <task id>）".
void sync_decisions(DeviceLinkState& state, std::vector<activity::SidecarActivity> const& activities);

}  // namespace quillop::device_link::push
