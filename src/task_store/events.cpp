/*
 * Turns a task's history entry into the JSON object that the interface receives, and sends it
 * through the neighbours. Moves and creations share one builder and one event name, and differ in
 * the optional `event` text handed to the builder, which decides both the "event" key and how
 * "from" is filled.
 */
#include "task_store/events.hpp"

#include <optional>
#include <string>

#include "task_center/task_enums.hpp"
#include "task_store/neighbours.hpp"

namespace quillop::task_store {

namespace {

// Keeps an absent value in the object as JSON null, so a reader finds the key whether or not there
// is a value.
boost::json::value text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return boost::json::string(*text);
}

// The order of the assignments is the order of the keys, so a new key belongs at its alphabetical
// place. A move from `running` to `verifying` carries both spellings and no "event" key; with
// "created" passed, the same entry would give a null "from".
boost::json::object payload(std::string_view task_id, task_center::StatusTransition const& entry,
                            std::optional<std::string_view> event) {
  using task_center::spelling;
  boost::json::object out;
  out["actor"] = spelling(entry.actor);
  out["at"] = entry.at;
  if (event) out["event"] = *event;
  // A creation has no earlier status, whatever the entry holds.
  out["from"] =
      text_or_null(entry.from && !event ? std::optional(spelling(*entry.from)) : std::nullopt);
  out["message"] =
      text_or_null(entry.message ? std::optional<std::string_view>(*entry.message) : std::nullopt);
  out["source"] =
      text_or_null(entry.source ? std::optional(spelling(*entry.source)) : std::nullopt);
  out["taskId"] = task_id;
  out["to"] = spelling(entry.to);
  return out;
}

}  // namespace

boost::json::object status_changed_payload(std::string_view task_id,
                                           task_center::StatusTransition const& entry) {
  return payload(task_id, entry, std::nullopt);
}

boost::json::object created_payload(std::string_view task_id,
                                    task_center::StatusTransition const& entry) {
  return payload(task_id, entry, "created");
}

void emit_status_changed(Neighbours& neighbours, std::string_view task_id,
                         task_center::StatusTransition const& entry) {
  neighbours.emit_event(status_changed_event, status_changed_payload(task_id, entry));
}

void emit_created(Neighbours& neighbours, std::string_view task_id,
                  task_center::StatusTransition const& entry) {
  neighbours.emit_event(status_changed_event, created_payload(task_id, entry));
}

}  // namespace quillop::task_store
