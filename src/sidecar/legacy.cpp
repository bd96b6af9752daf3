/*
 * Runs a single sidecar under one fixed key by passing each start and stop to the tab-keyed
 * instances. The ensure path answers a running port or falls into the restart, which reads the old
 * folder, stops the instance and starts again with that folder. Registry lookups happen under the
 * lock, launches outside it.
 */
#include "sidecar/legacy.hpp"

#include "sidecar/instances.hpp"

namespace quillop::sidecar::legacy {

namespace {

std::string const& legacy_key() {
  static std::string const key(instances::kLegacyKey);
  return key;
}

}  // namespace

// The stop comes first because a start answers the port of an instance that already runs, which
// would leave the old folder in use. Its result is ignored.
std::expected<uint16_t, StartError> start_sidecar(SidecarServices& services,
                                                  std::filesystem::path agent_dir,
                                                  std::optional<std::string>) {
  (void)instances::stop_tab_sidecar(services.registry(), legacy_key());
  return instances::start_tab_sidecar(services, legacy_key(), std::move(agent_dir));
}

std::expected<uint16_t, StartError> restart_sidecar(SidecarServices& services) {
  auto const& registry = services.registry();
  std::optional<std::filesystem::path> previous;
  {
    // The folder is copied before the stop, which drops the record holding it. The lock ends with
    // this block because the stop and the start work on the same registry and its mutex is not
    // recursive.
    std::lock_guard lock(registry->mutex);
    if (auto* instance = registry->manager.find_instance(legacy_key()))
      previous = instance->agent_dir;
  }
  (void)instances::stop_tab_sidecar(registry, legacy_key());
  if (!previous) return std::unexpected(StartError::no_previous_agent_dir());
  return instances::start_tab_sidecar(services, legacy_key(), std::move(previous));
}

std::expected<uint16_t, StartError> ensure_sidecar_running(SidecarServices& services) {
  auto const& registry = services.registry();
  {
    std::lock_guard lock(registry->mutex);
    if (auto* instance = registry->manager.find_instance(legacy_key());
        instance && instance->is_running())
      return instance->port;
  }
  return restart_sidecar(services);
}

std::expected<bool, std::string> check_process_alive(SidecarRegistryHandle const& registry) {
  std::lock_guard lock(registry->mutex);
  auto* instance = registry->manager.find_instance(legacy_key());
  return instance != nullptr && instance->is_running();
}

}  // namespace quillop::sidecar::legacy
