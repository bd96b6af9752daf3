#pragma once

// The forced wake lock: the user's switch (the tray's check item and `cmd_set_force_wake_lock`)
// stored in `config.json` as `forceWakeLock`, restored at start-up and announced to the
// interface as "force-wake-lock-changed" (payload the new value). While it is on,
// `ForceWakeLockState` holds one inhibition with the reason "Quillop force wake-lock".
//
// A failed acquire never stops the switch: the value is still stored and announced (the
// interface shows it on while nothing is held, as the warning says). A failed store leaves the
// inhibition as switched and the event still goes out.
//
// Lock order: the state's mutex, then the configuration lock folder (in `persist_to_disk`).

#include "framework/app.hpp"
#include "wake_lock/platform.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::wake_lock {

inline constexpr std::string_view kForcedReason = "Quillop force wake-lock";
inline constexpr std::string_view kChangedEvent = "force-wake-lock-changed";
// The tray's check item that shows the switch.
inline constexpr std::string_view kTrayItemId = "force_wake_lock";

// Managed state of the forced lock, registered when the application is built with an empty
// slot; dropping it (the application's end) lets a held inhibition go.
// Thread-safety: `slot` only under `mutex`, which one whole switch holds.
struct ForceWakeLockState {
  std::mutex mutex;
  std::optional<PlatformImpl> slot;  // guarded by mutex
};

// The stored choice: true only when `forceWakeLock` of `~/.quillop/config.json` is the boolean
// true. Reads without the lock; a missing, unreadable or unparsable file (a non-boolean value
// included) is false. Blocks on the file.
bool should_force_wake_lock();

// Sets `forceWakeLock` under the configuration lock, keeping every other key (a root that is
// not an object becomes an object first). Fails with "[force-wake-lock] cannot resolve data
// dir" without a home folder, or with the locked update's text unchanged. Blocks.
std::expected<void, std::string> persist_to_disk(bool on);

// Takes or lets go of the forced inhibition in `slot`. On with one held, or off with none,
// does nothing. Requires: the caller holds the state's mutex. Blocks on the bus when taking.
void toggle_lock_inner(std::optional<PlatformImpl>& slot, bool on);

// The whole switch, in order: the inhibition, the stored value, the tray's check mark, the
// event; each failure is logged and the steps go on. Serialised by the state's mutex (without
// the state only the store and the event run). Blocks: run it on the blocking pool.
void apply_force_wake_lock(framework::AppHandle const& app, bool value);

// The start-up restore: takes the forced inhibition when the stored choice is on; writes and
// emits nothing. Logs "[force-wake-lock] boot hydration: value=<choice>". Setup thread.
void init_from_disk(framework::AppHandle const& app);

}  // namespace quillop::wake_lock
