#pragma once
// The records of a desktop notification: where a click on it leads (`NotificationNavigation`),
// the count it adds to the interface's unread badge (`NotificationBadgeIncrement`, the payload
// of "notification:badge-increment"), what a consumed click tells the interface
// (`NotificationClickPayload`, of "notification:click"), and the user's notification
// preferences as `config.json` holds them.

#include "json/record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillop::fs {
template <class T>
class ParsedFileCache;
}

namespace quillop::runtime {
class Clock;
}

namespace quillop::notification {

// `value` without leading and trailing White_Space; none when nothing is left.
std::optional<std::string> clean_optional_string(std::optional<std::string> value);

// A click target: always a tab id, or both a session id and a workspace path; no text in it
// is empty or has white space at either end. Made only by `make`.
class NotificationNavigation {
 public:
  // The three texts cleaned; none unless a tab id is left, or both a session id and a
  // workspace path are.
  static std::optional<NotificationNavigation> make(std::optional<std::string> tab_id,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> workspace_path);

  std::optional<std::string> const& tab_id() const { return tab_id_; }
  std::optional<std::string> const& session_id() const { return session_id_; }
  std::optional<std::string> const& workspace_path() const { return workspace_path_; }

  // "tab_id=<v> session_id=<v> workspace_path=<v>", each None or Some("…") (escaped).
  std::string describe() const;

 private:
  NotificationNavigation() = default;
  std::optional<std::string> tab_id_;
  std::optional<std::string> session_id_;
  std::optional<std::string> workspace_path_;
};

// None or Some("…") around the escaped text, as the log lines write an optional text.
std::string describe_optional(std::optional<std::string> const& value);

// What a badge increment is about, tagged by "type": a task ("task_id", left out when
// absent) or an agent session in a workspace. Its keys are snake case.
struct NotificationBadgeTarget {
  std::string type;
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;

  static NotificationBadgeTarget task(std::optional<std::string> task_id);
  static NotificationBadgeTarget session(std::string session_id, std::string workspace_path);
};

struct NotificationBadgeIncrement {
  std::string id;
  std::string source;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch (UTC)
  NotificationBadgeTarget target;
};

// The payload of "notification:click": the target's fields that are present.
struct NotificationClickPayload {
  std::optional<std::string> tab_id;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
};

quillop::json::Record<NotificationBadgeTarget> const& json_record(std::type_identity<NotificationBadgeTarget>);
quillop::json::Record<NotificationBadgeIncrement> const& json_record(std::type_identity<NotificationBadgeIncrement>);
quillop::json::Record<NotificationClickPayload> const& json_record(std::type_identity<NotificationClickPayload>);

struct NotificationPrefs {
  bool os_notifications = true;
  bool sound = true;
  bool badge = false;
};

// Reads the preferences from `~/.quillop/config.json` (the home folder looked up at each call)
// straight from disk without the configuration lock, as the file is at the call:
// "osNotifications" (else "cronNotifications", else on), "notificationSound" (on),
// "notificationBadge" (off); null counts as absent. A missing home folder or file, an
// unreadable one, or a document in which one of the four keys is repeated or not a boolean or
// null gives the defaults. Never fails.
//
// Each call looks at the file (a stat, and a read while its last change is recent), so an edit
// by any writer, by hand too, applies to the next call; the parse is done again only when the
// bytes changed, which keeps the main thread's share of a notification small.
// Thread-safety: `read` may be called from any thread at once. `clock` (its system time, which
// says how recent a change is) must outlive the reader.
class NotificationPrefsReader {
 public:
  explicit NotificationPrefsReader(runtime::Clock& clock);
  ~NotificationPrefsReader();
  NotificationPrefsReader(NotificationPrefsReader const&) = delete;
  NotificationPrefsReader& operator=(NotificationPrefsReader const&) = delete;

  NotificationPrefs read() const;

 private:
  std::unique_ptr<fs::ParsedFileCache<NotificationPrefs>> const cache_;
};

// `NotificationPrefsReader::read` of the process's one reader, on the system clock.
NotificationPrefs read_notification_prefs();
// The same for the text of such a document (a leading byte-order mark skipped).
NotificationPrefs notification_prefs_from_text(std::string_view text);

}  // namespace quillop::notification
