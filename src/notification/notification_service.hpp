#pragma once
// The state behind desktop notifications, one per application (managed state, built by the
// composition root on its clock): the pending click and the claimed session completions.
//
// A toast tells the program nothing when it is clicked; a click only brings the application
// forward. So the click target of the last toast is kept for a while, and the next external
// activation counts as a click on it. Two toasts with targets close together make the click
// ambiguous: neither target is used.
//
//   Empty --queue--> Target(nav, t) --queue within the expiry--> Ambiguous(t)
//   Target older than the expiry, or Ambiguous older than it: the next queue starts afresh.
//   take: always back to Empty; a fresh Target is the answer, anything else none.
//
// Thread-safety: every member may be called from any thread at once; each takes one leaf
// lock of its own for its whole decision and logs after releasing it where it can.

#include "notification/records.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace quillop::runtime {
class Clock;
}

namespace quillop::notification {

struct NotificationTimings {
  // A pending target (or ambiguity) older than this, strictly, is stale.
  std::chrono::milliseconds click_expiry = std::chrono::seconds(30);
};

class NotificationService {
 public:
  // `clock` must outlive the service; its steady time ages the pending click, its system
  // time stamps badge increments.
  explicit NotificationService(runtime::Clock& clock, NotificationTimings timings = {});
  NotificationService(NotificationService const&) = delete;
  NotificationService& operator=(NotificationService const&) = delete;

  runtime::Clock& clock() const { return clock_; }

  // Keeps `navigation` as the pending click, or makes the pending click ambiguous when a
  // fresh one is there already (the table above); logs "[Notification] Pending click queued".
  void queue_pending_click(NotificationNavigation navigation);
  // The fresh pending target, if any; the state is empty afterwards.
  std::optional<NotificationNavigation> take_pending_click();

  // True the first time (session id, turn id) is claimed in this service, false ever after.
  bool claim_session_completion(std::string session_id, std::string turn_id);

 private:
  struct Empty {};
  struct Target {
    NotificationNavigation navigation;
    std::chrono::milliseconds queued_at;
  };
  struct Ambiguous {
    std::chrono::milliseconds first_queued_at;
  };
  using PendingState = std::variant<Empty, Target, Ambiguous>;

  bool expired(std::chrono::milliseconds since, std::chrono::milliseconds now) const;

  runtime::Clock& clock_;
  NotificationTimings const timings_;
  std::mutex pending_mutex_;
  PendingState pending_ = Empty{};  // guarded by pending_mutex_
  std::mutex claims_mutex_;
  std::set<std::pair<std::string, std::string>> claims_;  // guarded by claims_mutex_
};

}  // namespace quillop::notification
