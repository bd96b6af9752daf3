/*
 * Keeps the link's shared state behind short locked operations and turns its enums and controller
 * links into text and JSON. Frames and commands both end in the owner's event channel, but a frame
 * is accepted only while the outbox names a connection, and it carries that connection's number.
 * Queries return copies, so a result may be out of date by the time the caller uses it. Linked
 * controllers and their used invoke ids share one lock and are forgotten together. A decision
 * record, once inserted, stays: later calls only move its status.
 */
#include "device_link/state.hpp"

#include "device_link/sign.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

namespace quillop::device_link {

std::string_view phase_text(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::disabled:
      return "disabled";
    case LinkPhase::connecting:
      return "connecting";
    case LinkPhase::online:
      return "online";
    case LinkPhase::backoff:
      return "backoff";
    case LinkPhase::replaced:
      return "replaced";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "disabled";
}

std::string_view decision_status_text(DecisionStatus status) {
  switch (status) {
    case DecisionStatus::pending:
      return "pending";
    case DecisionStatus::approved:
      return "approved";
    case DecisionStatus::rejected:
      return "rejected";
    case DecisionStatus::expired:
      return "expired";
  }
  return "pending";
}

boost::json::value to_json(ControllerLink const& link) {
  return boost::json::object{{"deviceId", link.device_id},
                             {"deviceName", link.device_name},
                             {"platform", link.platform},
                             {"appVersion", link.app_version},
                             {"linkedAt", link.linked_at}};
}

// The lock is held from the check to the queuing, so `detach_outbox` cannot fall between them:
// once it has returned, no frame is queued until another attach. With the outbox at 7, the event
// goes out with `connection` 7. A `try_send` that yields no value also gives false.
bool DeviceLinkState::send(protocol::Envelope envelope) {
  std::lock_guard lock(outbox_mutex_);
  if (!outbox_) return false;
  OwnerEvent event{
      .kind = OwnerEvent::Kind::frame, .connection = *outbox_, .frame = std::move(envelope)};
  return owner_events_.try_send(std::move(event)).has_value();
}

// Frames already queued keep the number they were given; only later sends carry the new one.
void DeviceLinkState::attach_outbox(std::uint64_t connection) {
  std::lock_guard lock(outbox_mutex_);
  outbox_ = connection;
}

void DeviceLinkState::detach_outbox() {
  std::lock_guard lock(outbox_mutex_);
  outbox_.reset();
}

std::optional<std::uint64_t> DeviceLinkState::outbox_connection() const {
  std::lock_guard lock(outbox_mutex_);
  return outbox_;
}

// Skips the outbox check and leaves `connection` at 0, so the link can be enabled while nothing is
// online.
bool DeviceLinkState::command(OwnerCommand command) {
  return owner_events_.try_send(OwnerEvent{.kind = OwnerEvent::Kind::command, .command = command})
      .has_value();
}

// Both parts are copied under one lock, so the detail belongs to the phase it was set with.
std::pair<LinkPhase, std::string> DeviceLinkState::phase() const {
  std::lock_guard lock(phase_mutex_);
  return {phase_, detail_};
}

void DeviceLinkState::set_phase(LinkPhase phase, std::string detail) {
  std::lock_guard lock(phase_mutex_);
  phase_ = phase;
  detail_ = std::move(detail);
}

// The id is needed twice, as key and inside the value, so it is copied before the link is moved. A
// link under a known id replaces the old one but keeps its used invoke ids, so they are still
// refused.
void DeviceLinkState::remember_controller(ControllerLink link) {
  std::lock_guard lock(controllers_mutex_);
  auto id = link.device_id;
  controllers_.insert_or_assign(std::move(id), std::move(link));
}

// The used ids go too: a device linked again starts with an empty window.
void DeviceLinkState::forget_controller(std::string const& device_id) {
  std::lock_guard lock(controllers_mutex_);
  controllers_.erase(device_id);
  used_ids_.erase(device_id);
}

void DeviceLinkState::forget_all_controllers() {
  std::lock_guard lock(controllers_mutex_);
  controllers_.clear();
  used_ids_.clear();
}

bool DeviceLinkState::is_linked(std::string const& device_id) const {
  std::lock_guard lock(controllers_mutex_);
  return controllers_.contains(device_id);
}

std::vector<std::string> DeviceLinkState::controller_ids() const {
  std::lock_guard lock(controllers_mutex_);
  std::vector<std::string> ids;
  ids.reserve(controllers_.size());
  for (auto const& [id, link] : controllers_) ids.push_back(id);
  return ids;
}

std::vector<ControllerLink> DeviceLinkState::controller_links() const {
  std::lock_guard lock(controllers_mutex_);
  std::vector<ControllerLink> links;
  links.reserve(controllers_.size());
  // The map is ordered by id in byte order already.
  for (auto const& [id, link] : controllers_) links.push_back(link);
  return links;
}

namespace {

// How an invoke id is remembered. An id may be as long as a frame (2 MiB), and a window of
// 4,096 of them would hold gigabytes: a long one is kept as its digest, marked apart from the
// short ones kept as they are, so that no short id can pass for a long one.
constexpr std::size_t kKeptIdBytes = 64;

// Bounds a key at 65 bytes: "abc" becomes "=abc", while an id of 65 bytes or more becomes "#" and
// 64 hex digits.
std::string remembered_id(std::string const& id) {
  if (id.size() <= kKeptIdBytes) return "=" + id;
  return "#" + sign::hex_sha256(id);
}

}  // namespace

bool DeviceLinkState::take_invoke_id(std::string const& controller, std::string const& id) {
  std::lock_guard lock(controllers_mutex_);
  // Checked before `used_ids_` is indexed, since indexing would create an entry for a controller
  // that is not linked.
  if (!controllers_.contains(controller)) return false;
  auto& used = used_ids_[controller];
  auto key = remembered_id(id);
  // A repeated id leaves before `order` is touched, so the set and the queue hold the same keys
  // and a repeat does not renew its place.
  if (!used.ids.insert(key).second) return false;
  used.order.push_back(std::move(key));
  // The 4,097th id pushes out the oldest, which would then be accepted again. The set is cleared
  // first because `pop_front` destroys the key that `front()` refers to.
  if (used.order.size() > kInvokeIdWindow) {
    used.ids.erase(used.order.front());
    used.order.pop_front();
  }
  return true;
}

// Increments before use, so the first id is "dec-1".
std::string DeviceLinkState::next_decision_id() {
  std::lock_guard lock(decision_seq_mutex_);
  return "dec-" + std::to_string(++decision_seq_);
}

// A record under an existing id is replaced whole, its status included.
void DeviceLinkState::insert_decision(DecisionRecord record) {
  std::lock_guard lock(decisions_mutex_);
  auto id = record.id;
  decisions_.insert_or_assign(std::move(id), std::move(record));
}

std::optional<DecisionRecord> DeviceLinkState::decision_record(std::string const& id) const {
  std::lock_guard lock(decisions_mutex_);
  auto found = decisions_.find(id);
  if (found == decisions_.end()) return std::nullopt;
  return found->second;
}

// Records are keyed by decision id, so this walks them until both port and request id match in one
// record.
bool DeviceLinkState::has_decision_for(std::uint16_t port, std::string const& request_id) const {
  std::lock_guard lock(decisions_mutex_);
  return std::any_of(decisions_.begin(), decisions_.end(), [&](auto const& entry) {
    return entry.second.port == port && entry.second.request_id == request_id;
  });
}

std::optional<DecisionStatus> DeviceLinkState::resolve_decision(std::string const& id,
                                                                bool approve) {
  std::lock_guard lock(decisions_mutex_);
  auto found = decisions_.find(id);
  if (found == decisions_.end()) return std::nullopt;
  // The first answer stands: rejecting an approved record returns approved, which tells the caller
  // its own answer was not taken.
  if (found->second.status == DecisionStatus::pending)
    found->second.status = approve ? DecisionStatus::approved : DecisionStatus::rejected;
  return found->second.status;
}

std::optional<DecisionStatus> DeviceLinkState::confirm_decision(std::string const& id,
                                                                bool approve) {
  std::lock_guard lock(decisions_mutex_);
  auto found = decisions_.find(id);
  if (found == decisions_.end()) return std::nullopt;
  auto& status = found->second.status;
  // An expired record confirmed with `approve` true becomes approved; a later call with false
  // still returns approved.
  if (status == DecisionStatus::pending || status == DecisionStatus::expired)
    status = approve ? DecisionStatus::approved : DecisionStatus::rejected;
  return status;
}

void DeviceLinkState::mark_decision_expired(std::string const& id) {
  std::lock_guard lock(decisions_mutex_);
  auto found = decisions_.find(id);
  // Expiry does not override an answer already given, and an unknown id is ignored.
  if (found != decisions_.end() && found->second.status == DecisionStatus::pending)
    found->second.status = DecisionStatus::expired;
}

// The order is that of the ids as text, not of creation: "dec-10" comes before "dec-2".
std::vector<DecisionRecord> DeviceLinkState::pending_decisions() const {
  std::lock_guard lock(decisions_mutex_);
  std::vector<DecisionRecord> pending;
  for (auto const& [id, record] : decisions_)
    if (record.status == DecisionStatus::pending) pending.push_back(record);
  return pending;
}

void DeviceLinkState::request_push_now() {
  // Raised first, so a reader that sees this call's `push_now` also finds `push_pending` raised,
  // unless it was cleared in between.
  push_pending.exchange(true);
  push_now.exchange(true);
}

}  // namespace quillop::device_link
