#pragma once
// Background completion: a session whose turn is still running keeps its sidecar after its
// tab lets go. An owner of kind BackgroundCompletion (its id is the session id, so a session
// has at most one) holds the sidecar while a poller, a task on the services' runtime, asks the
// sidecar for its session state every poll period (a sleep on the services' clock, then a
// request through the services' HTTP client; neither holds a thread). When the turn has ended the poller hands the turn's end-of-turn
// record to the completion notifier, releases the owner (which stops the sidecar when it was
// the last one) and tells the interface with "session:background-complete".
//
// At most one poller runs per session: the session state's `BackgroundPollers` names the
// sessions that have one. A poller leaves the set under the registry lock at the moment it
// stops looking after the owner, so a start that comes later always finds the set free and a
// start that finds the set taken can count on the running poller to see its owner. The
// session monitor restarts the poller of a restarted session through
// `ensure_background_poller`. Stopping the pollers aborts every task; an aborted poller leaves
// the set and keeps its owner (the exit step stops the sidecars).
//
// The registry lock is a std::mutex, which a failing holder cannot leave broken, so none of
// these answers a broken-lock error and the poller never finishes for that reason.
#include "notification/completion.hpp"
#include "runtime/join_handle.hpp"
#include "session_sidecar/session_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::net {
class HttpClient;
}

namespace quillop::session_sidecar::background {

// A session sidecar's answer to GET "/api/session-state".
struct SidecarSessionSnapshot {
  std::string session_state;
  // The last turn's end-of-turn record, passed on unread; absent when none or null.
  std::optional<boost::json::object> completion_terminal;
};

// "running" and "starting" mean a turn is active.
bool is_active_state(std::string_view session_state);

// The snapshot in `body`, or nothing when it is not JSON, lacks a text `sessionState`, or
// carries a `completionTerminal` that is neither an object nor null. Other keys are ignored.
std::optional<SidecarSessionSnapshot> parse_session_snapshot(std::string_view body);

// One GET of the session state on 127.0.0.1:`port` through `http` within `request_timeout`;
// nothing on any failure, a status outside 200 to 299 or an unreadable body.
// Requires: `http` outlives the awaited call.
boost::asio::awaitable<std::optional<SidecarSessionSnapshot>> check_sidecar_session_snapshot(
    net::HttpClient& http, uint16_t port, std::chrono::nanoseconds request_timeout);

// The active-turn probe: true at the first port whose session has an active turn; ports that
// do not answer are passed over (one request per port at most, one after another).
boost::asio::awaitable<bool> has_active_turn(net::HttpClient& http, std::vector<uint16_t> ports,
                                             std::chrono::nanoseconds request_timeout);

// The answer of a start: {"started", "sessionId"} in this order.
struct BackgroundCompletionStart {
  bool started = false;
  std::string session_id;
  friend bool operator==(BackgroundCompletionStart const&,
                         BackgroundCompletionStart const&) = default;
};
boost::json::value to_json(BackgroundCompletionStart const& start);

// The poll period, the safety limit of one completion and the time-out of one state request.
struct BackgroundTimings {
  std::chrono::nanoseconds poll_period = std::chrono::seconds(2);
  std::chrono::nanoseconds safety_limit = std::chrono::seconds(3600);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(3);
  // Requires: `scale` > 0.
  BackgroundTimings scaled(double scale) const;
};

// The running pollers of one session state: which sessions have one, their tasks, and the
// completion seam the pollers hand finished turns to. Thread-safety: every member may be called from any thread at once. Lock
// order: the registry lock, then this object's lock.
class BackgroundPollers {
 public:
  explicit BackgroundPollers(BackgroundTimings timings = {});
  BackgroundPollers(BackgroundPollers const&) = delete;
  BackgroundPollers& operator=(BackgroundPollers const&) = delete;

  BackgroundTimings const& timings() const { return timings_; }
  // Where finished turns go; the application manages the same seam, so the pollers and the
  // event-stream relay share one submitter.
  std::shared_ptr<notification::CompletionSeam> const& completion_seam() const { return seam_; }
  void notify_completion(boost::json::object const& terminal) const;

  // Whether a poller runs for the session right now.
  bool running(std::string const& session_id) const;
  // Enters the session into the set; false when it is there already or the pollers stopped.
  bool claim(std::string const& session_id);
  // Takes the session out of the set. Requires: the registry lock is held.
  void leave(std::string const& session_id);
  // Keeps the task of a claimed session so that `stop` can abort it.
  void adopt(std::string const& session_id, runtime::JoinHandle<void> task);
  // Aborts every poller task and refuses every later claim. Idempotent.
  void stop();
  bool stopped() const;

 private:
  BackgroundTimings const timings_;
  std::shared_ptr<notification::CompletionSeam> const seam_ =
      std::make_shared<notification::CompletionSeam>();
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::set<std::string> sessions_;
  std::map<std::string, runtime::JoinHandle<void>> tasks_;
  bool stopped_ = false;
};

enum class PollerStart { started, already_running };

// Starts `poll_background_completion` for the session as a task of the services' runtime
// unless a poller already runs for it. When none can be started (the pollers have stopped, or
// the context has no services), the session's background owner is removed again (stopping the
// sidecar when it was the last owner) and the error says so.
// Requires: the session's sidecar carries the background owner; no registry lock held.
std::expected<PollerStart, std::string> start_background_completion(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation);

// The same, for the session monitor after it moved the owners of a restarted session to the
// new sidecar.
std::expected<PollerStart, std::string> ensure_background_poller(
    SessionContext const& context, std::string const& session_id, uint16_t port,
    std::optional<uint64_t> generation);

// The poller's body (see the header comment). Runs until the turn ends, the owner goes, the
// sidecar leaves the registry, dies, stops answering or the safety limit passes.
// Requires: the caller has entered the session into the set of running pollers; the context
// has its services and state.
boost::asio::awaitable<void> poll_background_completion(SessionContext context,
                                                        std::string session_id, uint16_t port,
                                                        std::optional<uint64_t> generation);

// Adds the background owner to the session's Healthy sidecar and starts its poller, without
// asking the sidecar for its state (inbox delivery and the device link use it).
std::expected<BackgroundCompletionStart, std::string> start_headless_background_completion(
    SessionContext const& context, std::string const& session_id);

// IPC commands.
// {sessionId} -> BackgroundCompletionStart: started only while a turn is active.
boost::asio::awaitable<SessionCommandResult> cmd_start_background_completion(SessionCall call);
// {sessionId} -> whether a background owner was found and released; its poller then ends
// without a second release and without an event.
SessionCommandResult cmd_cancel_background_completion(SessionContext const& context,
                                                      framework::CommandArgs const& args);
// {} -> the ids of the sessions whose registered or parked sidecar has a background owner.
SessionCommandResult cmd_get_background_sessions(SessionContext const& context,
                                                 framework::CommandArgs const& args);

}  // namespace quillop::session_sidecar::background
