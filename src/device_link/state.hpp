#pragma once

// The device link's one shared object: the phase the interface shows, the outbox through which
// every part of the device link queues frames for the relay, the controllers linked on the
// current connection (with the invoke ids each has used there), the decision cards offered to
// them, and the two flags that wake the activity push.
//
// The outbox is the owner's own event channel, open to other tasks only while a connection is
// online: `attach_outbox` names that connection and `detach_outbox` ends it, after which
// `send` refuses frames (nothing is kept for a later connection) and the owner drops every
// frame still queued under the old connection's number.
//
// Thread-safety: every member may be called from any thread or task. Each member group has its
// own lock, held only for the operation and never across a wait; no method takes two.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "device_link/protocol.hpp"
#include "runtime/mpsc.hpp"

namespace quillop::device_link {

enum class LinkPhase { disabled, connecting, online, backoff, replaced };
std::string_view phase_text(LinkPhase phase);

enum class OwnerCommand { enable, disable };

// What the relay owner reads from its one channel. `connection` numbers the relay connection
// an event belongs to (0 for commands); the owner drops events of a connection that has ended.
struct OwnerEvent {
  enum class Kind {
    command,      // `command`
    frame,        // an outbox frame to write: `frame`
    text,         // an inbound text message: `text` (empty when it was too long and dropped)
    other,        // an inbound message that is not text
    closed,       // the relay closed: `close_code`
    read_failed,  // `text` is the error's description
    ended,        // the stream ended
    dialled,      // the dial finished: `text` empty on success, else the failure
    ping_tick,    // the connection's ping period came round
    writable,     // the connection may take frames again: `text` empty, else it can take none
  };
  Kind kind = Kind::command;
  std::uint64_t connection = 0;
  OwnerCommand command = OwnerCommand::enable;
  protocol::Envelope frame{};
  std::string text{};
  int close_code = 0;
  bool oversized = false;
};

struct ControllerLink {
  std::string device_id{};
  std::string device_name{};
  std::string platform{};
  std::string app_version{};
  std::string linked_at{};  // RFC 3339, UTC, "+00:00"
};
// {"deviceId","deviceName","platform","appVersion","linkedAt"}.
boost::json::value to_json(ControllerLink const& link);

enum class DecisionStatus { pending, approved, rejected, expired };
std::string_view decision_status_text(DecisionStatus status);

struct DecisionRecord {
  std::string id{};
  std::string task_id{};
  std::string request_id{};
  std::string kind{};
  std::string title{};
  std::string summary{};
  std::optional<std::string> expires_at{};
  std::uint16_t port = 0;
  DecisionStatus status = DecisionStatus::pending;
};

// How many invoke ids of one controller are remembered on a connection.
inline constexpr std::size_t kInvokeIdWindow = 4096;

class DeviceLinkState {
 public:
  // `owner_events` is the owner task's channel; the state keeps it for the life of the process.
  explicit DeviceLinkState(runtime::Sender<OwnerEvent> owner_events)
      : owner_events_(std::move(owner_events)) {}
  DeviceLinkState(DeviceLinkState const&) = delete;
  DeviceLinkState& operator=(DeviceLinkState const&) = delete;

  // Queues the frame for the online connection without waiting: false (the frame dropped)
  // when no connection is online.
  bool send(protocol::Envelope envelope);
  // Opens the outbox for `connection`, replacing any earlier one.
  void attach_outbox(std::uint64_t connection);
  void detach_outbox();
  // The connection the outbox is open for, if any.
  std::optional<std::uint64_t> outbox_connection() const;

  // A sender of the owner's channel, for the owner's own reader and dial coroutines.
  runtime::Sender<OwnerEvent> owner_sender() const { return owner_events_; }
  // Hands a command to the owner; false only when the owner is gone.
  bool command(OwnerCommand command);

  std::pair<LinkPhase, std::string> phase() const;
  void set_phase(LinkPhase phase, std::string detail);

  void remember_controller(ControllerLink link);
  void forget_controller(std::string const& device_id);
  void forget_all_controllers();
  bool is_linked(std::string const& device_id) const;
  std::vector<std::string> controller_ids() const;
  // Sorted by device id, ascending bytes.
  std::vector<ControllerLink> controller_links() const;
  // Takes `id` as used by the linked `controller`: false when it already used it on this
  // connection (among its last `kInvokeIdWindow` ids) or is not linked.
  bool take_invoke_id(std::string const& controller, std::string const& id);

  std::string next_decision_id();
  void insert_decision(DecisionRecord record);
  std::optional<DecisionRecord> decision_record(std::string const& id) const;
  // Whether any record, whatever its status, holds the sidecar request `request_id` of `port`.
  bool has_decision_for(std::uint16_t port, std::string const& request_id) const;
  // The status now held; nothing for an unknown id. Only a pending record changes.
  std::optional<DecisionStatus> resolve_decision(std::string const& id, bool approve);
  // `resolve_decision` for an answer its sidecar has confirmed: a record that a push cycle
  // expired meanwhile (the sidecar no longer reported it, having taken this answer) takes the
  // answer too. An approved or rejected record keeps its status.
  std::optional<DecisionStatus> confirm_decision(std::string const& id, bool approve);
  void mark_decision_expired(std::string const& id);
  std::vector<DecisionRecord> pending_decisions() const;

  // Raises `push_pending`, then `push_now`: the push loop sends at once.
  void request_push_now();
  std::atomic<bool> push_pending{false};
  std::atomic<bool> push_now{false};

 private:
  struct UsedIds {
    std::deque<std::string> order;
    std::unordered_set<std::string> ids;
  };

  // try_send is safe from any thread; the object itself is set once.
  mutable runtime::Sender<OwnerEvent> owner_events_;

  mutable std::mutex outbox_mutex_;
  std::optional<std::uint64_t> outbox_;  // guarded by outbox_mutex_

  mutable std::mutex phase_mutex_;
  LinkPhase phase_ = LinkPhase::disabled;  // guarded by phase_mutex_
  std::string detail_{};                   // guarded by phase_mutex_

  mutable std::mutex controllers_mutex_;
  std::map<std::string, ControllerLink> controllers_;  // guarded by controllers_mutex_
  std::unordered_map<std::string, UsedIds> used_ids_;  // guarded by controllers_mutex_

  mutable std::mutex decisions_mutex_;
  std::map<std::string, DecisionRecord> decisions_;  // guarded by decisions_mutex_

  std::mutex decision_seq_mutex_;
  std::uint64_t decision_seq_ = 0;  // guarded by decision_seq_mutex_
};

}  // namespace quillop::device_link
