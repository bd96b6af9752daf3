#pragma once
// The one registry of every sidecar process the application runs: tab-keyed instances,
// session sidecars with their owners, parked (dead but still owned) session sidecars, the
// session activations and the generation of every launch identity.
//
// It starts no process; spawners build records and register them. It does end them: a
// record that leaves the registry is destroyed, which terminates its process group.
// Lifecycle notices (session id, generation) go out on two broadcast channels when session
// sidecars leave: `lifecycle` for every removal, `terminal` only when no owner is left.
//
// Thread-safety: every member expects the registry lock (`SidecarRegistry::mutex`) held,
// except the two atomic counters, which spawners use without it. A std::mutex cannot be
// left broken by a failing holder, so the registry never answers a broken-lock error.
// broadcast.hpp uses std::optional without including it.
#include <optional>

#include "runtime/broadcast.hpp"
#include "sidecar/types.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillop::sidecar {

struct LifecycleNotice {
  std::string session_id;
  uint64_t generation = 0;
  friend bool operator==(LifecycleNotice const&, LifecycleNotice const&) = default;
};

inline constexpr uint16_t kFirstSidecarPort = 31415;
inline constexpr uint16_t kLastSidecarPort = 31916;

// The ports sidecars are started on, both ends included.
struct PortRange {
  uint16_t first = kFirstSidecarPort;
  uint16_t last = kLastSidecarPort;
  friend bool operator==(PortRange const&, PortRange const&) = default;
};
// A test-only setting: the first of `kTestPortBand` ports that this process's sidecars use
// instead of the production range, so that test programs running side by side never share a
// port. The test support sets it before main.
inline constexpr std::string_view kTestPortBaseVariable = "QUILLOP_TEST_SIDECAR_PORT_BASE";
inline constexpr uint16_t kTestPortBand = 100;
// The band from `base` (decimal digits, 1024 to 65535 - band); the production range for
// nothing or any other text.
PortRange port_range_for(std::optional<std::string_view> base);
// `port_range_for` of the variable, read once per process.
PortRange sidecar_port_range();
inline constexpr size_t kLifecycleChannelCapacity = 64;

class SidecarManager {
 public:
  SidecarManager();
  SidecarManager(SidecarManager const&) = delete;
  SidecarManager& operator=(SidecarManager const&) = delete;
  // Runs `stop_all` first.
  ~SidecarManager();

  // Stores the instance under `key`; a previous one is dropped (its group terminated).
  void insert_instance(std::string key, SidecarInstance instance);
  // The instance stored under `key`, to read or change in place; null when there is none.
  SidecarInstance* find_instance(std::string const& key);
  // Removes and returns the instance (the caller drops it), or nothing.
  std::optional<SidecarInstance> take_instance(std::string const& key);

  // Stores the sidecar under `session_id`; the generation was recorded before the spawn.
  void insert_sidecar_at_generation(std::string session_id, uint64_t generation,
                                    SessionSidecar sidecar);
  // Removes the session's sidecar, sends its notices and answers it (the caller drops it).
  std::optional<SessionSidecar> remove_sidecar(std::string const& session_id);
  std::optional<uint16_t> get_session_port(std::string const& session_id);
  std::optional<uint64_t> generation_for(std::string const& session_id) const;
  std::optional<uint64_t> generation_for_launch_identity(std::string const& identity) const;
  bool is_live(std::string const& session_id, uint64_t generation) const;
  std::set<std::pair<std::string, uint64_t>> live_sidecar_set() const;
  std::vector<SidecarOwner> session_owners(std::string const& session_id) const;
  bool session_has_owners(std::string const& session_id) const;
  bool session_has_persistent_owners(std::string const& session_id) const;
  bool add_session_owner(std::string const& session_id, SidecarOwner const& owner);
  struct OwnerRemoval {
    bool removed = false;
    bool stopped = false;
    friend bool operator==(OwnerRemoval const&, OwnerRemoval const&) = default;
  };
  OwnerRemoval remove_session_owner(std::string const& session_id, SidecarOwner const& owner);
  std::vector<uint16_t> get_all_active_ports();
  std::vector<std::string> get_background_session_ids() const;
  // Sends a notice for every session, empties every map and removes the global port file.
  void stop_all();

  // Session activations.
  void activate_session(std::string const& session_id, std::optional<std::string> tab_id,
                        std::optional<std::string> task_id, uint16_t port,
                        std::string workspace_path, bool is_cron_task);
  std::optional<SessionActivation> deactivate_session(std::string const& session_id);
  void clear_tab_id_from_other_activations(std::string const& session_id,
                                           std::string const& tab_id);
  void update_session_tab(std::string const& session_id, std::optional<std::string> tab_id);
  bool release_tab_session(std::string const& session_id, std::string const& tab_id,
                           bool has_persisted_owner);
  bool upgrade_session_id(std::string const& old_id, std::string const& new_id);

  // Takes the next generation (the first is 1) and records it under `identity`.
  uint64_t record_new_generation(std::string const& identity);
  // The next port to try: the counter's value, which then advances and wraps past the
  // range's last port to its first.
  uint16_t take_port_candidate();

  std::unordered_map<std::string, SessionSidecar> sidecars;
  std::unordered_map<std::string, SessionSidecar> parked_sidecars;
  std::map<std::string, SidecarInstance> instances;
  std::unordered_map<std::string, SessionActivation> session_activations;
  std::unordered_map<std::string, uint64_t> generations;
  runtime::BroadcastSender<LifecycleNotice> lifecycle_tx;
  runtime::BroadcastSender<LifecycleNotice> terminal_tx;
  std::atomic<uint64_t> next_generation{1};
  PortRange const ports = sidecar_port_range();
  std::atomic<uint16_t> next_port{ports.first};
};

// The shared, lock-guarded registry handle that the application keeps as managed state.
struct SidecarRegistry {
  std::mutex mutex;
  SidecarManager manager;
};
using SidecarRegistryHandle = std::shared_ptr<SidecarRegistry>;

SidecarRegistryHandle create_sidecar_state();

}  // namespace quillop::sidecar
