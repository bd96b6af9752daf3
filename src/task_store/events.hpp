#pragma once

// The interface event that announces a task's status: "task:status-changed". A status move
// and a creation share it; a creation's payload says so with "event":"created" and has a
// null "from". Payload keys are inserted in ascending order, so the payload reads the same
// whichever writer prints it.
//
// Payload of a move: {"actor","at","from","message","source","taskId","to"}; "from",
// "message" and "source" are null when the history entry has none. A creation adds
// "event" between "at" and "from".
//
// Events go out only after the change is committed; before the application handle exists
// the neighbours drop them, and a failed send is never reported.

#include <string_view>

#include <boost/json/object.hpp>

#include "task_center/status_transition.hpp"

namespace quillop::task_store {

class Neighbours;

inline constexpr std::string_view status_changed_event = "task:status-changed";

// The payload of a move of `task_id` recorded by `entry`.
boost::json::object status_changed_payload(std::string_view task_id,
                                           task_center::StatusTransition const& entry);

// The payload of the creation of `task_id`, `entry` being the task's first history entry.
boost::json::object created_payload(std::string_view task_id,
                                    task_center::StatusTransition const& entry);

// Builds the payload and sends "task:status-changed" through `neighbours`.
void emit_status_changed(Neighbours& neighbours, std::string_view task_id,
                         task_center::StatusTransition const& entry);
void emit_created(Neighbours& neighbours, std::string_view task_id,
                  task_center::StatusTransition const& entry);

}  // namespace quillop::task_store
