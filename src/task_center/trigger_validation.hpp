#pragma once

// The one check every surface applies to a trigger before it is stored or tested. An always
// detector passes whatever else it holds. A command detector must name a program (trimmed,
// not empty, no NUL; a bare name, or an absolute path to an existing file), its arguments
// hold no NUL, a given time-out lies in 1000..=300000 ms, and a given working folder is an
// existing absolute directory written without NUL or surrounding white space. The first
// failing rule answers, in that order. Nothing is changed: the trigger is stored as given.
//
// Reads file-system metadata (following symbolic links) for an absolute executable and for
// the working folder; callable from any thread.

#include <expected>
#include <string>

#include "task_center/task_trigger.hpp"

namespace quillop::task_center {

// Success, or the message for people that the caller passes on unchanged.
std::expected<void, std::string> validate_task_trigger(TaskTrigger const& trigger);

}  // namespace quillop::task_center
