#pragma once

// The daily windows of local time the hidden memory maintenance tasks run in, and the start
// times they are armed with: the auto-update batch of a workspace and the two memory
// evolution tasks (gardener and molt) of an agent. Pure arithmetic over the settings, the
// injected clock's wall-clock time and the time-zone database; any thread may call it.
//
// Times of day are minutes after local midnight (seconds ignored). A window (start, end)
// holds m when start <= m < end; start > end runs over midnight; start == end is empty.
// Zones are names of the database, matched exactly ("asia/shanghai" is not a zone).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_config/agent_config.hpp"
#include "cron_task/schedule.hpp"
#include "runtime/clock.hpp"
#include "task_center/recurring_window.hpp"
#include "time/instant.hpp"

namespace quillop::memory_auto_update {

// "HH:MM" as minutes after midnight: the cron core's reader, the one copy.
using cron_task::parse_hhmm;

// The zone used when neither the settings nor the heartbeat name one.
inline constexpr std::string_view kFallbackZone = "Asia/Shanghai";

// Gives settings without "updateWindowTimezone" the zone of the heartbeat's active hours,
// when there is a heartbeat with active hours; otherwise nothing changes.
void apply_heartbeat_timezone_fallback(agent_config::MemoryAutoUpdateConfig& settings,
                                       std::optional<agent_config::HeartbeatConfig> const& heartbeat);

// Whether the clock's current local time lies in the auto-update window (zone: the settings'
// own, else the fallback zone; an unreadable start reads 00:00, end 06:00). An invalid zone
// logs WARN "[memory-auto-update] invalid timezone '{zone}', assuming in-window" and answers
// true.
bool is_in_update_window(agent_config::MemoryAutoUpdateConfig const& settings, runtime::Clock const& clock);

// When the auto-update task is armed to start: now + 10 s inside the window or for an invalid
// zone; else today's window start when still ahead, else it plus 86,400 s; now + 60 s when
// today's start falls on a skipped or repeated local time.
time::Instant next_scan_start_at(agent_config::MemoryAutoUpdateConfig const& settings, runtime::Clock const& clock);

// The auto-update task's window: the settings' zone or the fallback zone, the two texts as
// they stand.
task_center::RecurringWindow recurring_window(agent_config::MemoryAutoUpdateConfig const& settings);

// The first start of a memory evolution task of `interval_minutes` (at least 5) from now,
// moved to the window's next start when it falls outside (zone: the settings', else the
// heartbeat's active hours', else the fallback; no settings: the default ones; unreadable
// start 21:00, end 09:00). A skipped start moves forward in 60 s steps up to 7,200 s; a
// repeated one takes its first pass. An invalid zone logs WARN "[memory-evolution] invalid
// timezone '{zone}'; using unaligned first start" and keeps the unaligned time. Written as
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string first_start_at(std::uint32_t interval_minutes,
                           std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
                           std::optional<agent_config::HeartbeatConfig> const& heartbeat, runtime::Clock const& clock);

// A memory evolution task's window: the zone chosen as in `first_start_at`, the settings'
// two texts as they stand ("21:00" and "09:00" without settings).
task_center::RecurringWindow evolution_recurring_window(
    std::optional<agent_config::MemoryAutoUpdateConfig> const& settings,
    std::optional<agent_config::HeartbeatConfig> const& heartbeat);

// A start time as tasks store it: RFC 3339 UTC with "+00:00", fraction only when not zero.
std::string format_start_at(time::Instant instant);

}  // namespace quillop::memory_auto_update
