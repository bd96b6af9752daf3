/*
 * Builds and describes the data that notifications carry, maps it to JSON, and reads the user's
 * preferences. Click targets pass through a cleaning step, so blank texts count as absent before
 * the validity rule is applied. Each `json_record` function ties a struct's fields to their JSON
 * keys. Preferences go from the data folder through a file cache to a tolerant parse, and each
 * stage has defaults to fall back on.
 */
#include "notification/records.hpp"

#include "fs/bom.hpp"
#include "fs/parsed_file_cache.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "text/debug_escape.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

namespace quillop::notification {

std::optional<std::string> clean_optional_string(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copies the trimmed text into a string of its own, as `value` ends with this call.
  return std::string(trimmed);
}

std::optional<NotificationNavigation> NotificationNavigation::make(std::optional<std::string> tab_id,
                                                                   std::optional<std::string> session_id,
                                                                   std::optional<std::string> workspace_path) {
  NotificationNavigation out;
  out.tab_id_ = clean_optional_string(std::move(tab_id));
  out.session_id_ = clean_optional_string(std::move(session_id));
  out.workspace_path_ = clean_optional_string(std::move(workspace_path));
  // Checked after cleaning: session "s1" with workspace "  " and no tab gives none. With tab "t1"
  // the same input is accepted and keeps the session id, so a target that has a tab may still hold
  // only one of the other two.
  if (!out.tab_id_ && (!out.session_id_ || !out.workspace_path_)) return std::nullopt;
  return out;
}

std::string describe_optional(std::optional<std::string> const& value) {
  if (!value) return "None";
  // The wrapper keeps an absent value apart from a text that reads None: the first is logged as
  // None, the second as Some("None").
  return fmt::format("Some({})", text::quote_debug(*value));
}

std::string NotificationNavigation::describe() const {
  return fmt::format("tab_id={} session_id={} workspace_path={}", describe_optional(tab_id_),
                     describe_optional(session_id_), describe_optional(workspace_path_));
}

// The id may be absent; the target then says only that a task is meant.
NotificationBadgeTarget NotificationBadgeTarget::task(std::optional<std::string> task_id) {
  return {.type = "task", .task_id = std::move(task_id), .session_id = {}, .workspace_path = {}};
}

// Takes plain strings, so a session target always has both fields set, though they are not cleaned
// or checked for being empty.
NotificationBadgeTarget NotificationBadgeTarget::session(std::string session_id, std::string workspace_path) {
  return {.type = "session", .task_id = {}, .session_id = std::move(session_id),
          .workspace_path = std::move(workspace_path)};
}

// The argument carries no data; its type selects the overload, and argument-dependent lookup can
// find it through the struct's namespace. The function-local static is built on first use, which
// the language makes thread-safe, and the returned reference stays valid after the call.
json::Record<NotificationBadgeTarget> const& json_record(std::type_identity<NotificationBadgeTarget>) {
  static auto const record = json::Record<NotificationBadgeTarget>("NotificationBadgeTarget")
                                 .required("type", &NotificationBadgeTarget::type)
                                 .optional("task_id", &NotificationBadgeTarget::task_id)
                                 .optional("session_id", &NotificationBadgeTarget::session_id)
                                 .optional("workspace_path", &NotificationBadgeTarget::workspace_path);
  return record;
}

// The nested target is described by its own record, so "createdAt" in camel case sits beside snake
// case keys inside "target". The interface sees these names, so renaming a key here changes the
// event.
json::Record<NotificationBadgeIncrement> const& json_record(std::type_identity<NotificationBadgeIncrement>) {
  static auto const record = json::Record<NotificationBadgeIncrement>("NotificationBadgeIncrement")
                                 .required("id", &NotificationBadgeIncrement::id)
                                 .required("source", &NotificationBadgeIncrement::source)
                                 .required("createdAt", &NotificationBadgeIncrement::created_at)
                                 .required("target", &NotificationBadgeIncrement::target);
  return record;
}

// Uses the same camel case names as the arguments of `cmd_show_notification`, unlike the badge
// target's keys.
json::Record<NotificationClickPayload> const& json_record(std::type_identity<NotificationClickPayload>) {
  static auto const record = json::Record<NotificationClickPayload>("NotificationClickPayload")
                                 .optional("tabId", &NotificationClickPayload::tab_id)
                                 .optional("sessionId", &NotificationClickPayload::session_id)
                                 .optional("workspacePath", &NotificationClickPayload::workspace_path);
  return record;
}

namespace {

// The four keys this reader knows; every other key is skipped whatever its value.
struct PartialAppConfig {
  // Optional rather than plain bool, because an absent key must stay distinct from false for the
  // fallback to work.
  std::optional<bool> os_notifications;
  std::optional<bool> cron_notifications;
  std::optional<bool> notification_sound;
  std::optional<bool> notification_badge;
};

json::Record<PartialAppConfig> const& json_record(std::type_identity<PartialAppConfig>) {
  static auto const record = json::Record<PartialAppConfig>("PartialAppConfig")
                                 .optional("osNotifications", &PartialAppConfig::os_notifications)
                                 .optional("cronNotifications", &PartialAppConfig::cron_notifications)
                                 .optional("notificationSound", &PartialAppConfig::notification_sound)
                                 .optional("notificationBadge", &PartialAppConfig::notification_badge);
  return record;
}

}  // namespace

NotificationPrefs notification_prefs_from_text(std::string_view text) {
  auto read = json::from_text<PartialAppConfig>(fs::strip_bom(text));
  // One bad key discards the whole document: with "notificationSound" false and "osNotifications"
  // set to "yes", the sound falls back to on as well.
  if (!read) return {};
  // The older-placed key counts only when the first is absent: "cronNotifications" false alone
  // turns notifications off, but with "osNotifications" true beside it they stay on.
  return {.os_notifications = read->os_notifications.value_or(read->cron_notifications.value_or(true)),
          .sound = read->notification_sound.value_or(true),
          .badge = read->notification_badge.value_or(false)};
}

NotificationPrefsReader::NotificationPrefsReader(runtime::Clock& clock)
    : cache_(std::make_unique<fs::ParsedFileCache<NotificationPrefs>>(&notification_prefs_from_text,
                                                                      NotificationPrefs{}, clock)) {}

// Defined here because the header only declares `ParsedFileCache`, and destroying the `unique_ptr`
// needs the complete type.
NotificationPrefsReader::~NotificationPrefsReader() = default;

NotificationPrefs NotificationPrefsReader::read() const {
  auto folder = identity::quillop_data_dir();
  if (!folder) return {};
  // The result is returned by value, so callers hold a snapshot that later file changes do not
  // affect.
  return *cache_->get(*folder / "config.json");
}

NotificationPrefs read_notification_prefs() {
  // Never destroyed: notifications are shown from threads that may outlive static destructors.
  static auto const* reader = new NotificationPrefsReader(runtime::system_clock());
  // All callers share this reader and therefore its cache, so an unchanged file is not parsed anew
  // for each notification.
  return reader->read();
}

}  // namespace quillop::notification
