/*
 * Keeps the maps of sidecar records, owners, activations and generations in step as sessions
 * start, change id and end. A launch records its generation first and registers its sidecar
 * afterwards; owners then come and go, and losing the last one drops the sidecar together with its
 * activation and generation. Notices carry the recorded generation, so they are sent before that
 * entry is erased. Tab-keyed instances live in a separate map without owners or notices, and port
 * candidates come from an atomic counter.
 */
#include "sidecar/manager.hpp"

#include "log/logger.hpp"
#include "sidecar/cleanup.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace quillop::sidecar {

using log::LogLevel;

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

template <class T>
runtime::BroadcastSender<T> sender_only(size_t capacity) {
  // The receiver made with the channel is dropped at once; consumers subscribe later.
  auto [sender, receiver] = runtime::broadcast<T>(capacity);
  // The explicit move is needed because a structured binding is not moved implicitly by a return
  // statement.
  return std::move(sender);
}

}  // namespace

SidecarManager::SidecarManager()
    : lifecycle_tx(sender_only<LifecycleNotice>(kLifecycleChannelCapacity)),
      terminal_tx(sender_only<LifecycleNotice>(kLifecycleChannelCapacity)) {}

// The body runs before the members are destroyed, so the notices still find working channels and
// complete maps.
SidecarManager::~SidecarManager() {
  stop_all();
}

void SidecarManager::insert_instance(std::string key, SidecarInstance instance) {
  // Erase first: the old record must be dropped, not assigned over (that would skip its drop).
  instances.erase(key);
  instances.emplace(std::move(key), std::move(instance));
}

SidecarInstance* SidecarManager::find_instance(std::string const& key) {
  auto found = instances.find(key);
  return found == instances.end() ? nullptr : &found->second;
}

// Extracting unlinks the record without ending its process. The process group ends when the caller
// drops the returned value, so the caller chooses when that happens and whether the lock is still
// held.
std::optional<SidecarInstance> SidecarManager::take_instance(std::string const& key) {
  auto node = instances.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The generation argument is not stored: `record_new_generation` has already written it to the
// map. The erase drops an older sidecar of the same session, as in `insert_instance`, and sends no
// notice for it.
void SidecarManager::insert_sidecar_at_generation(std::string session_id, uint64_t,
                                                  SessionSidecar sidecar) {
  sidecars.erase(session_id);
  sidecars.emplace(std::move(session_id), std::move(sidecar));
}

// The generation is read but its entry stays in the map, so a removed session can still have one
// recorded. A session without an entry is announced with 0, which no launch gets from the counter
// because that starts at 1. The terminal notice depends on the owners in the removed record alone.
std::optional<SessionSidecar> SidecarManager::remove_sidecar(std::string const& session_id) {
  uint64_t generation = 0;
  if (auto found = generations.find(session_id); found != generations.end())
    generation = found->second;
  auto node = sidecars.extract(session_id);
  if (node.empty()) return std::nullopt;
  lifecycle_tx.send(LifecycleNotice{session_id, generation});
  if (node.mapped().owners.empty()) terminal_tx.send(LifecycleNotice{session_id, generation});
  return std::move(node.mapped());
}

// A port is answered only for a sidecar that is both alive and marked healthy; one still starting
// gives nothing, as does an unknown session.
std::optional<uint16_t> SidecarManager::get_session_port(std::string const& session_id) {
  auto found = sidecars.find(session_id);
  if (found == sidecars.end() || found->second.is_dead() ||
      found->second.state != SidecarState::healthy)
    return std::nullopt;
  return found->second.port;
}

std::optional<uint64_t> SidecarManager::generation_for(std::string const& session_id) const {
  // The sidecar map is checked first because a generation entry can exist without a sidecar: it is
  // recorded before the spawn and survives `remove_sidecar`.
  if (!sidecars.contains(session_id)) return std::nullopt;
  auto found = generations.find(session_id);
  if (found == generations.end()) return std::nullopt;
  return found->second;
}

// Resolves an identity whose sidecar may since have been stored under another id, by matching
// generations instead of names. If "a" launched at generation 7 and was upgraded to "b", both
// names map to 7 while only "b" has a sidecar; asking for "a" finds 7 through "b". Once that
// sidecar is gone, the answer is nothing even though the entry for "a" may remain.
std::optional<uint64_t> SidecarManager::generation_for_launch_identity(
    std::string const& identity) const {
  auto found = generations.find(identity);
  if (found == generations.end()) return std::nullopt;
  for (auto const& [session_id, sidecar] : sidecars) {
    auto recorded = generations.find(session_id);
    if (recorded != generations.end() && recorded->second == found->second) return found->second;
  }
  return std::nullopt;
}

// Comparing generations tells a restarted session from its predecessor: with generation 5
// registered, a late question about generation 4 answers false although the session id matches.
bool SidecarManager::is_live(std::string const& session_id, uint64_t generation) const {
  auto recorded = generation_for(session_id);
  return recorded && *recorded == generation;
}

std::set<std::pair<std::string, uint64_t>> SidecarManager::live_sidecar_set() const {
  std::set<std::pair<std::string, uint64_t>> live;
  for (auto const& [session_id, sidecar] : sidecars) {
    auto found = generations.find(session_id);
    // A sidecar without a recorded generation is still listed, with 0, whereas `generation_for`
    // answers nothing for it.
    live.emplace(session_id, found == generations.end() ? 0 : found->second);
  }
  return live;
}

// Joins the owners of the live and the parked record. An owner present in both appears twice, so
// the size is not a count of distinct owners.
std::vector<SidecarOwner> SidecarManager::session_owners(std::string const& session_id) const {
  std::vector<SidecarOwner> owners;
  for (auto const* map : {&sidecars, &parked_sidecars}) {
    if (auto found = map->find(session_id); found != map->end())
      owners.insert(owners.end(), found->second.owners.begin(), found->second.owners.end());
  }
  return owners;
}

bool SidecarManager::session_has_owners(std::string const& session_id) const {
  return !session_owners(session_id).empty();
}

bool SidecarManager::session_has_persistent_owners(std::string const& session_id) const {
  auto owners = session_owners(session_id);
  return std::ranges::any_of(owners,
                             [](SidecarOwner const& owner) { return owner.is_persistent(); });
}

// The owner goes into both records when both exist, so that whichever one remains still knows it.
// False means that the session has neither record and nothing was stored.
bool SidecarManager::add_session_owner(std::string const& session_id, SidecarOwner const& owner) {
  bool found = false;
  if (auto live = sidecars.find(session_id); live != sidecars.end()) {
    log(LogLevel::info, fmt::format("[sidecar] Adding owner {} to session {} (port {})",
                                    owner.debug(), session_id, live->second.port));
    live->second.owners.insert(owner);
    found = true;
  }
  if (auto parked = parked_sidecars.find(session_id); parked != parked_sidecars.end()) {
    parked->second.owners.insert(owner);
    found = true;
  }
  return found;
}

// Answers whether the owner was held and whether the session ended with it. With owners A and B,
// removing A gives {true, false}, then removing B gives {true, true}; removing B once more gives
// {false, false} and changes nothing.
SidecarManager::OwnerRemoval SidecarManager::remove_session_owner(std::string const& session_id,
                                                                  SidecarOwner const& owner) {
  bool removed = false;
  if (auto live = sidecars.find(session_id); live != sidecars.end()) {
    log(LogLevel::info, fmt::format("[sidecar] Removing owner {} from session {} (port {})",
                                    owner.debug(), session_id, live->second.port));
    removed |= live->second.owners.erase(owner) > 0;
  }
  if (auto parked = parked_sidecars.find(session_id); parked != parked_sidecars.end())
    removed |= parked->second.owners.erase(owner) > 0;
  // An owner that was not held must not end the session, even if the session has no owners at all.
  if (!removed) return {false, false};
  if (session_has_owners(session_id)) return {true, false};
  log(LogLevel::info,
      fmt::format("[sidecar] Last owner removed from session {}, stopping Sidecar", session_id));
  // This must precede the erase of the generation below, which its notices carry. The owner set is
  // already empty here, so a live sidecar sends the terminal notice too.
  remove_sidecar(session_id);  // dropped here, under the caller's lock
  parked_sidecars.erase(session_id);
  log(LogLevel::info, fmt::format("[sidecar] Deactivating session {}", session_id));
  session_activations.erase(session_id);
  generations.erase(session_id);
  return {true, true};
}

// Parked records are left out because their processes are dead. Sorting comes before
// `std::unique`, which removes only neighbouring duplicates.
std::vector<uint16_t> SidecarManager::get_all_active_ports() {
  std::vector<uint16_t> ports;
  for (auto& [session_id, sidecar] : sidecars)
    if (!sidecar.is_dead()) ports.push_back(sidecar.port);
  for (auto& [key, instance] : instances)
    if (instance.is_running()) ports.push_back(instance.port);
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// The set keeps a session once even if it is both live and parked or has several such owners, and
// it makes the answer sorted.
std::vector<std::string> SidecarManager::get_background_session_ids() const {
  std::set<std::string> ids;
  for (auto const* map : {&sidecars, &parked_sidecars})
    for (auto const& [session_id, sidecar] : *map)
      for (auto const& owner : session_owners(session_id))
        if (owner.kind == SidecarOwner::Kind::background_completion) ids.insert(session_id);
  return {ids.begin(), ids.end()};
}

void SidecarManager::stop_all() {
  log(LogLevel::info, fmt::format("[sidecar] Stopping all instances (sessions: {}, global: {})",
                                  sidecars.size(), instances.size()));
  // Collecting the ids in a set gives a session that is both live and parked one pair of notices
  // instead of two.
  std::set<std::string> sessions;
  for (auto const* map : {&sidecars, &parked_sidecars})
    for (auto const& [session_id, sidecar] : *map) sessions.insert(session_id);
  for (auto const& session_id : sessions) {
    auto found = generations.find(session_id);
    LifecycleNotice notice{session_id, found == generations.end() ? 0 : found->second};
    lifecycle_tx.send(notice);
    // Unlike `remove_sidecar`, this sends the terminal notice even for sessions that still have
    // owners, since their records are dropped as well.
    terminal_tx.send(notice);
  }
  // Clearing the maps destroys the records and so ends their processes. It follows the notices,
  // which needed the ids and generations.
  sidecars.clear();
  parked_sidecars.clear();
  instances.clear();
  session_activations.clear();
  generations.clear();
  cleanup::remove_global_port_file();
}

void SidecarManager::activate_session(std::string const& session_id,
                                      std::optional<std::string> tab_id,
                                      std::optional<std::string> task_id, uint16_t port,
                                      std::string workspace_path, bool is_cron_task) {
  log(LogLevel::info,
      fmt::format("[sidecar] Activating session {} on port {}, tab: {}, task: {}, cron: {}",
                  session_id, port, debug_optional(tab_id), debug_optional(task_id), is_cron_task));
  // A tab id belongs to at most one activation, so the other holders lose it before this session
  // takes it. An existing activation of this session is then replaced whole, not merged.
  if (tab_id) clear_tab_id_from_other_activations(session_id, *tab_id);
  session_activations.insert_or_assign(
      session_id, SessionActivation{session_id, std::move(tab_id), std::move(task_id), port,
                                    std::move(workspace_path), is_cron_task});
}

std::optional<SessionActivation> SidecarManager::deactivate_session(std::string const& session_id) {
  log(LogLevel::info, fmt::format("[sidecar] Deactivating session {}", session_id));
  auto node = session_activations.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void SidecarManager::clear_tab_id_from_other_activations(std::string const& session_id,
                                                         std::string const& tab_id) {
  // Other activations lose only their tab id; they stay registered with their port, task and
  // workspace.
  for (auto& [other_id, activation] : session_activations) {
    if (other_id == session_id || activation.tab_id != tab_id) continue;
    log(LogLevel::info,
        fmt::format(
            "[sidecar] Clearing stale tab_id {} from session {} (now claimed by session {})",
            debug_text(tab_id), other_id, session_id));
    activation.tab_id.reset();
  }
}

void SidecarManager::update_session_tab(std::string const& session_id,
                                        std::optional<std::string> tab_id) {
  // The other holders give up the tab even when this session turns out to have no activation to
  // receive it.
  if (tab_id) clear_tab_id_from_other_activations(session_id, *tab_id);
  auto found = session_activations.find(session_id);
  if (found == session_activations.end()) return;
  log(LogLevel::info, fmt::format("[sidecar] Updating session {} tab: {} -> {}", session_id,
                                  debug_optional(found->second.tab_id), debug_optional(tab_id)));
  // Gaining a tab ends the cron marking; losing the tab leaves the flag as it was.
  if (tab_id) found->second.is_cron_task = false;
  found->second.tab_id = std::move(tab_id);
}

// True means that this release stopped the sidecar. If a persistent owner remains, or the caller
// reports a persisted one, the activation stays without its tab. If only other owners remain, the
// activation is erased but the sidecar runs on, and the answer is false.
bool SidecarManager::release_tab_session(std::string const& session_id, std::string const& tab_id,
                                         bool has_persisted_owner) {
  auto [removed, stopped] = remove_session_owner(session_id, SidecarOwner::tab(tab_id));
  if (!removed) return false;
  if (session_has_persistent_owners(session_id) || has_persisted_owner) {
    // If the sidecar has stopped, its activation is already erased and this call finds nothing to
    // change.
    update_session_tab(session_id, std::nullopt);
    return stopped;
  }
  if (stopped) return true;
  log(LogLevel::info, fmt::format("[sidecar] Deactivating session {}", session_id));
  session_activations.erase(session_id);
  return false;
}

// Moves a session to a new id without touching its process. With nothing under the new id,
// whatever the old id has, sidecar or activation, is moved. With the new id taken and the old one
// empty, the upgrade counts as already applied, so repeating a call succeeds. If both are in use
// it is refused, since moving would have to displace a record.
bool SidecarManager::upgrade_session_id(std::string const& old_id, std::string const& new_id) {
  log(LogLevel::info, fmt::format("[sidecar] Upgrading session ID: {} -> {}", old_id, new_id));
  bool const s_old = sidecars.contains(old_id);
  bool const a_old = session_activations.contains(old_id);
  if (old_id == new_id) return s_old || a_old;
  bool const new_taken = sidecars.contains(new_id) || session_activations.contains(new_id);
  auto refuse = [&] {
    log(LogLevel::error,
        fmt::format("[sidecar] Refusing session ID upgrade because both identities exist: {} -> {}",
                    old_id, new_id));
    return false;
  };
  if (s_old && new_taken) return refuse();
  if (!s_old && new_taken) {
    if (a_old) return refuse();
    log(LogLevel::debug,
        fmt::format("[sidecar] Session ID upgrade already applied: {} -> {}", old_id, new_id));
    return true;
  }
  if (!s_old && !a_old) return false;
  // Extracting the node and changing its key keeps the same record alive throughout; erasing and
  // rebuilding it would end the process group.
  if (auto node = sidecars.extract(old_id); !node.empty()) {
    node.key() = new_id;
    node.mapped().session_id = new_id;
    sidecars.insert(std::move(node));
    log(LogLevel::info,
        fmt::format("[sidecar] Upgraded sidecars HashMap: {} -> {}", old_id, new_id));
  }
  // The generation is copied, not moved, so the old id still resolves through
  // `generation_for_launch_identity`.
  if (auto found = generations.find(old_id); found != generations.end())
    generations[new_id] = found->second;
  if (auto node = session_activations.extract(old_id); !node.empty()) {
    node.key() = new_id;
    node.mapped().session_id = new_id;
    session_activations.insert(std::move(node));
    log(LogLevel::info,
        fmt::format("[sidecar] Upgraded session_activations HashMap: {} -> {}", old_id, new_id));
  }
  return true;
}

uint64_t SidecarManager::record_new_generation(std::string const& identity) {
  // The atomic step gives each launch its own number, but the map write below still needs the
  // registry lock.
  uint64_t generation = next_generation.fetch_add(1);
  generations[identity] = generation;
  return generation;
}

PortRange port_range_for(std::optional<std::string_view> base) {
  if (!base || base->empty()) return {};
  unsigned first = 0;
  auto [end, error] = std::from_chars(base->data(), base->data() + base->size(), first);
  // The whole text must be a number, so "40000x" and " 40000" fall back to the production range.
  // "40000" gives 40000 to 40099. The highest accepted base, 65435, ends at 65534, so the
  // narrowing casts cannot overflow.
  if (error != std::errc{} || end != base->data() + base->size() || first < 1024 ||
      first > 65535u - kTestPortBand)
    return {};
  return {static_cast<uint16_t>(first), static_cast<uint16_t>(first + kTestPortBand - 1)};
}

PortRange sidecar_port_range() {
  static PortRange const range = [] {
    char const* base = std::getenv(std::string(kTestPortBaseVariable).c_str());
    return port_range_for(base == nullptr ? std::nullopt : std::optional<std::string_view>(base));
  }();
  return range;
}

uint16_t SidecarManager::take_port_candidate() {
  uint16_t current = next_port.load();
  for (;;) {
    uint16_t next = current >= ports.last || current < ports.first ? ports.first
                                                                    : static_cast<uint16_t>(current + 1);
    // On failure the exchange reloads `current`, so the loop recomputes the successor and
    // concurrent callers each claim their own step. In the production range, 31916 is handed out
    // and the counter returns to 31415. The result is only a candidate: nothing here checks
    // whether the port is free.
    if (next_port.compare_exchange_weak(current, next)) return current;
  }
}

SidecarRegistryHandle create_sidecar_state() {
  return std::make_shared<SidecarRegistry>();
}

}  // namespace quillop::sidecar
