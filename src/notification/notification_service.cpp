/*
 * Keeps the single pending click and the set of claimed completions, each under its own mutex, so
 * neither kind of call waits for the other. Queuing and taking both swap the pending state for
 * Empty first and then decide from the old value and the current time. No timer runs: a stale
 * entry stays until the next queue or take looks at its age.
 */
#include "notification/notification_service.hpp"

#include "log/logger.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

namespace quillop::notification {

using log::LogLevel;

NotificationService::NotificationService(runtime::Clock& clock, NotificationTimings timings)
    : clock_(clock), timings_(timings) {}

bool NotificationService::expired(std::chrono::milliseconds since, std::chrono::milliseconds now) const {
  // With the default of 30 seconds, an entry aged exactly 30000 ms is still fresh and one aged
  // 30001 ms is expired.
  return now - since > timings_.click_expiry;
}

void NotificationService::queue_pending_click(NotificationNavigation navigation) {
  // Built now because `navigation` may be moved from before the log line below.
  auto const description = navigation.describe();
  {
    std::lock_guard lock(pending_mutex_);
    auto const now = clock_.now();
    auto old = std::exchange(pending_, Empty{});
    if (auto const* target = std::get_if<Target>(&old); target && !expired(target->queued_at, now)) {
      // Keeps the first target's time, so further toasts do not prolong the ambiguity. With
      // targets queued at 0 s, 10 s and 20 s the state stays Ambiguous(0 s); one queued at 31 s
      // finds it expired and becomes a fresh Target.
      pending_ = Ambiguous{target->queued_at};
    } else if (auto const* ambiguous = std::get_if<Ambiguous>(&old);
               ambiguous && !expired(ambiguous->first_queued_at, now)) {
      pending_ = *ambiguous;
    } else {
      pending_ = Target{std::move(navigation), now};
    }
    // Logged in every case, also when the new target was discarded.
    log::unified_log(LogLevel::info, fmt::format("[Notification] Pending click queued {}", description));
  }
}

std::optional<NotificationNavigation> NotificationService::take_pending_click() {
  PendingState old;
  std::chrono::milliseconds now{};
  {
    std::lock_guard lock(pending_mutex_);
    now = clock_.now();
    old = std::exchange(pending_, Empty{});
  }
  // Tested without regard to age, since an ambiguous state gives no target whether fresh or stale.
  if (std::holds_alternative<Ambiguous>(old)) {
    log::unified_log(LogLevel::debug, "[Notification] Pending click was Ambiguous; raising window without deep-link");
    return std::nullopt;
  }
  auto* target = std::get_if<Target>(&old);
  if (!target) return std::nullopt;
  if (expired(target->queued_at, now)) {
    log::unified_log(LogLevel::debug,
                     fmt::format("[Notification] Pending click for {} expired", target->navigation.describe()));
    return std::nullopt;
  }
  return std::move(target->navigation);
}

bool NotificationService::claim_session_completion(std::string session_id, std::string turn_id) {
  std::lock_guard lock(claims_mutex_);
  // Lookup and insertion are one step under the lock, so of two threads claiming the same pair
  // exactly one gets true.
  return claims_.emplace(std::move(session_id), std::move(turn_id)).second;
}

}  // namespace quillop::notification
