#include "task_store/session_binding.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "text/white_space.hpp"

namespace quillop::task_store {

using task_center::Task;
using task_center::TaskDispatchOrigin;
using task_center::TaskRunMode;
using task_center::TaskStatus;

std::vector<std::string> task_bound_session_ids(Task const& task) {
  std::vector<std::string> ids;
  ids.reserve(task.session_ids.size() + 1);
  for (auto const& id : task.session_ids) {
    if (!text::is_blank(id)) ids.push_back(id);
  }
  if (task.preselected_session_id && !text::is_blank(*task.preselected_session_id)) {
    ids.push_back(*task.preselected_session_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool task_protects_sessions(Task const& task) {
  if (task.deleted) return false;
  if (task.dispatch_origin == TaskDispatchOrigin::attached_session) {
    switch (task.status) {
      case TaskStatus::todo:
      case TaskStatus::running:
      case TaskStatus::verifying:
      case TaskStatus::blocked:
      case TaskStatus::stopped:
        return true;
      case TaskStatus::done:
      case TaskStatus::archived:
      case TaskStatus::deleted:
        return false;
    }
    return false;
  }
  return task.status == TaskStatus::running && task.run_mode == TaskRunMode::single_session;
}

std::vector<std::string> task_protected_session_ids(Task const& task) {
  if (!task_protects_sessions(task)) return {};
  return task_bound_session_ids(task);
}

bool task_protects_session_identity(Task const& task, std::string_view session_id) {
  if (!task_protects_sessions(task)) return false;
  auto const bound = task_bound_session_ids(task);
  return std::find(bound.begin(), bound.end(), session_id) != bound.end();
}

Task with_session_appended(Task task, std::string const& session_id) {
  auto const& ids = task.session_ids;
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end())
    task.session_ids.push_back(session_id);
  return task;
}

Task with_execution_session(Task task, std::string const& session_id) {
  task.preselected_session_id = session_id;
  return with_session_appended(std::move(task), session_id);
}

// Members go in ascending key order: the interface compares payloads as written.
boost::json::value session_appended_payload(std::string_view task_id, std::string_view session_id) {
  boost::json::object payload;
  payload["sessionId"] = session_id;
  payload["taskId"] = task_id;
  return payload;
}

boost::json::value session_rebound_payload(std::string_view task_id, std::string_view session_id,
                                           std::string_view replaced_session_id) {
  boost::json::object payload;
  payload["reason"] = "session_missing";
  payload["replacedSessionId"] = replaced_session_id;
  payload["sessionId"] = session_id;
  payload["taskId"] = task_id;
  return payload;
}

}  // namespace quillop::task_store
