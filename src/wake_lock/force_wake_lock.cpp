/*
 * Carries the user's forced wake-lock choice between the configuration file, the held inhibition,
 * the tray and the interface. A switch changes the inhibition first, then stores, shows and
 * announces the value; the start-up path only reads the file and fills the slot. Both change the
 * shared slot under the state's mutex. Reading falls back to off, and a failed step of a switch is
 * logged without stopping the later ones.
 */
#include "wake_lock/force_wake_lock.hpp"

#include "config/config_io.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"

#include <type_traits>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace quillop::wake_lock {
namespace {

using log::LogLevel;

// The one member of `config.json` read here, through the record reader: a key named twice, or
// holding anything but a boolean, makes the document unreadable, which reads as off.
struct PartialForceWakeLockConfig {
  // Empty when the key is missing, which `read_choice` takes as off.
  std::optional<bool> force_wake_lock;
};

json::Record<PartialForceWakeLockConfig> const& json_record(std::type_identity<PartialForceWakeLockConfig>) {
  static auto const record = json::Record<PartialForceWakeLockConfig>("PartialForceWakeLockConfig")
                                 .optional("forceWakeLock", &PartialForceWakeLockConfig::force_wake_lock);
  return record;
}

char const* text_of(bool value) { return value ? "true" : "false"; }

bool read_choice(std::filesystem::path const& config_path) {
  auto bytes = fs::read_file(config_path);
  if (!bytes) return false;
  auto config = json::from_text<PartialForceWakeLockConfig>(fs::strip_bom(*bytes));
  return config && config->force_wake_lock.value_or(false);
}

// Sets the tray's check item, when the tray has been built.
void sync_tray(framework::AppHandle const& app, bool value) {
  auto menu = app.tray_menu();
  // No tray means there is no mark to set, so this is not logged; a tray without the item is.
  if (!menu) return;
  auto item = menu->find(kTrayItemId);
  if (!item) {
    log::unified_log(LogLevel::warn, "[force-wake-lock] tray set_checked failed: the tray has no wake-lock item");
    return;
  }
  item->set_checked(value);
}

void emit_change(framework::AppHandle const& app, bool value) {
  if (!app.emit(std::string(kChangedEvent), boost::json::value(value)))
    log::unified_log(LogLevel::warn, "[force-wake-lock] emit failed: invalid event name");
}

void persist_logged(bool value) {
  if (auto stored = persist_to_disk(value); !stored)
    log::unified_log(LogLevel::warn, fmt::format("[force-wake-lock] persist failed: {}", stored.error()));
}

}  // namespace

bool should_force_wake_lock() {
  auto data = identity::quillop_data_dir();
  if (!data) {
    log::unified_log(LogLevel::debug, "[force-wake-lock] disk: data dir unresolved, default false");
    return false;
  }
  bool const on = read_choice(*data / "config.json");
  log::unified_log(LogLevel::debug, fmt::format("[force-wake-lock] disk: forceWakeLock={}", text_of(on)));
  return on;
}

std::expected<void, std::string> persist_to_disk(bool on) {
  auto data = identity::quillop_data_dir();
  if (!data) return std::unexpected(std::string("[force-wake-lock] cannot resolve data dir"));
  // The document is changed inside the callback, while the configuration lock is held, so an
  // update by another holder of that lock cannot fall between the read and the write.
  auto written = config::config_io::with_config_lock(
      *data / "config.json", config::config_io::Backup::no,
      [on](boost::json::value& config) -> std::expected<void, std::string> {
        if (!config.is_object()) config = boost::json::object();
        config.as_object()["forceWakeLock"] = on;
        return {};
      });
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

void toggle_lock_inner(std::optional<PlatformImpl>& slot, bool on) {
  if (on) {
    // The inhibition already held is kept; taking another would only replace it with an equal one.
    if (slot) return;
    auto taken = PlatformImpl::acquire(std::string(kForcedReason));
    // The slot stays empty after a failure, so a later switch to on tries again.
    if (!taken) {
      log::unified_log(LogLevel::warn, fmt::format("[force-wake-lock] acquire failed: {} — UI shows on but no protection held",
                                                   taken.error()));
      return;
    }
    slot.emplace(std::move(*taken));
    log::unified_log(LogLevel::info, "[force-wake-lock] acquired (user opted in)");
    return;
  }
  if (!slot) return;
  // Destroying the value closes its descriptor, and that is what ends the inhibition.
  slot.reset();
  log::unified_log(LogLevel::info, "[force-wake-lock] released (user opted out)");
}

void apply_force_wake_lock(framework::AppHandle const& app, bool value) {
  auto state = app.try_state<ForceWakeLockState>();
  // Without the managed state there is neither a slot to fill nor a mutex to take, yet the choice
  // is still stored so that the next start can restore it.
  if (!state) {
    log::unified_log(LogLevel::warn, "[force-wake-lock] ForceWakeLockState not registered; OS toggle skipped");
    persist_logged(value);
    emit_change(app, value);
    return;
  }
  // Held to the end of the switch: if an on and an off arrive together, one finishes its store,
  // tray mark and event before the other begins, so the four cannot end up showing different
  // choices.
  std::lock_guard lock(state->mutex);
  toggle_lock_inner(state->slot, value);
  persist_logged(value);
  sync_tray(app, value);
  emit_change(app, value);
  log::unified_log(LogLevel::debug, fmt::format("[force-wake-lock] state synchronized to {}", text_of(value)));
}

void init_from_disk(framework::AppHandle const& app) {
  bool const on = should_force_wake_lock();
  // Off needs no step, because the slot starts empty. A failed acquire is logged by
  // `toggle_lock_inner`, and the closing log line still reports the stored choice, not whether an
  // inhibition is held.
  if (on) {
    if (auto state = app.try_state<ForceWakeLockState>()) {
      std::lock_guard lock(state->mutex);
      toggle_lock_inner(state->slot, true);
    }
  }
  log::unified_log(LogLevel::info, fmt::format("[force-wake-lock] boot hydration: value={}", text_of(on)));
}

}  // namespace quillop::wake_lock
