#include "task_center/task_op_error.hpp"

#include "json/json.hpp"

namespace quillop::task_center {

std::string TaskOpError::to_text() const { return json::to_text(*this); }

json::Record<TaskOpError> const& json_record(std::type_identity<TaskOpError>) {
  static auto const description = json::Record<TaskOpError>("TaskOpError")
                                      .required("code", &TaskOpError::code)
                                      .required("message", &TaskOpError::message);
  return description;
}

}  // namespace quillop::task_center
