/*
 * Merges repeated changes to a path into one waiting event. `pending_` keeps first-change order,
 * and `index_` maps each path to its position there. `note` fills both, `take_due` splits off what
 * is due, and `next_delivery` applies the same `due_at` and tick rules to say when.
 */
#include "fs/debounce_queue.hpp"

#include <algorithm>
#include <utility>

namespace quillop::fs {

DebounceQueue::DebounceQueue(std::chrono::nanoseconds debounce,
                             std::optional<std::chrono::nanoseconds> tick,
                             std::optional<std::chrono::nanoseconds> max_delay)
    : debounce_(debounce), tick_(tick), max_delay_(max_delay) {}

DebounceQueue::TimePoint DebounceQueue::due_at(Pending const& change) const {
  TimePoint due = change.last_change + debounce_;
  // With debounce 100 ms and maximum delay 500 ms, changes at 0 and 450 ms give min(550, 500) =
  // 500 ms.
  if (max_delay_) due = std::min(due, change.first_change + *max_delay_);
  return due;
}

void DebounceQueue::note(std::filesystem::path const& path, FileEventKind kind, TimePoint now) {
  auto [found, inserted] = index_.try_emplace(path.native(), pending_.size());
  if (inserted) {
    pending_.push_back(Pending{FileEvent{path, kind}, now, now});
    return;
  }
  Pending& change = pending_[found->second];
  change.last_change = now;
  if (!(change.event.kind == FileEventKind::created && kind == FileEventKind::modified))
    change.event.kind = kind;
}

std::vector<FileEvent> DebounceQueue::take_due(TimePoint now) {
  std::vector<FileEvent> due;
  if (tick_ && last_delivery_ && now < *last_delivery_ + *tick_) return due;
  bool const any_due = std::ranges::any_of(
      pending_, [&](Pending const& change) { return due_at(change) <= now; });
  // Returning before `last_delivery_` is set keeps an empty call from starting a new tick.
  if (!any_due) return due;
  std::vector<Pending> waiting;
  for (Pending& change : pending_) {
    if (due_at(change) <= now)
      due.push_back(std::move(change.event));
    else
      waiting.push_back(std::move(change));
  }
  last_delivery_ = now;
  pending_ = std::move(waiting);
  // Removal shifts positions, so old indices would make `note` update the wrong entry.
  index_.clear();
  for (std::size_t i = 0; i < pending_.size(); ++i) index_.emplace(pending_[i].event.path.native(), i);
  return due;
}

std::optional<DebounceQueue::TimePoint> DebounceQueue::next_delivery() const {
  if (pending_.empty()) return std::nullopt;
  TimePoint earliest = due_at(pending_.front());
  for (Pending const& change : pending_) earliest = std::min(earliest, due_at(change));
  // May lie in the past when a delivery is overdue.
  if (tick_ && last_delivery_) earliest = std::max(earliest, *last_delivery_ + *tick_);
  return earliest;
}

}  // namespace quillop::fs
