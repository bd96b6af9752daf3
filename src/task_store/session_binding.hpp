#pragma once

// Which chat sessions a task is bound to, and when it holds on to them. A task records
// every session it was given (`sessionIds`) and the one its next turn uses
// (`preselectedSessionId`); while it protects them, those sessions must keep their identity
// (the session lifecycle asks before it retires or renames one). The rule depends only on
// the task's value, so it is computed, never stored, and takes no lock.
//
// Protection, in this order: a deleted task protects nothing; an attached-session task
// protects its sessions in every status but "done", "archived" and "deleted"; any other task
// only while it is "running" with the run mode "single-session".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "task_center/task.hpp"

namespace quillop::task_store {

// `sessionIds` and then `preselectedSessionId`, without the entries that are blank (the
// ones kept are not trimmed), sorted by bytes, each once.
std::vector<std::string> task_bound_session_ids(task_center::Task const& task);

// True when the protection rule above holds for `task`.
bool task_protects_sessions(task_center::Task const& task);

// The bound sessions when the task protects them, else none.
std::vector<std::string> task_protected_session_ids(task_center::Task const& task);

// True when the task protects its sessions and `session_id`, compared byte for byte and not
// trimmed, is one of them.
bool task_protects_session_identity(task_center::Task const& task, std::string_view session_id);

// The task as it would be with `session_id` in `sessionIds` (appended when absent).
task_center::Task with_session_appended(task_center::Task task, std::string const& session_id);

// The task as it would be with `session_id` as its execution session, and listed.
task_center::Task with_execution_session(task_center::Task task, std::string const& session_id);

// The payloads of "task:session-appended" and "task:session-rebound" (the reason is always
// "session_missing").
boost::json::value session_appended_payload(std::string_view task_id, std::string_view session_id);
boost::json::value session_rebound_payload(std::string_view task_id, std::string_view session_id,
                                           std::string_view replaced_session_id);

}  // namespace quillop::task_store
