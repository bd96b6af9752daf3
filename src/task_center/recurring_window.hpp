#pragma once

// The daily window within which interval runs of a task may start. Its times are read by
// the schedule code; here it is only a record: three required texts, all always written,
// unknown keys skipped.

#include <string>
#include <type_traits>

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct RecurringWindow {
  std::string timezone;  // IANA time-zone name
  std::string start;     // local "HH:MM"
  std::string end;       // local "HH:MM"; before `start` means the window runs past midnight
  friend bool operator==(RecurringWindow const&, RecurringWindow const&) = default;
};

json::Record<RecurringWindow> const& json_record(std::type_identity<RecurringWindow>);

}  // namespace quillop::task_center
