/*
 * Describes the JSON form of a history entry for both writing and reading.
 */
#include "task_center/status_transition.hpp"

#include "json/record.hpp"

namespace quillop::task_center {

json::Record<StatusTransition> const& json_record(std::type_identity<StatusTransition>) {
  // The order of these calls also sets the positions in the array form. The two members that may
  // be left off stand last, so that a shorter array does not shift the others.
  static auto const description = json::Record<StatusTransition>("StatusTransition")
                                      .nullable("from", &StatusTransition::from, json::Skip::never)
                                      .required("to", &StatusTransition::to)
                                      .required("at", &StatusTransition::at)
                                      .required("actor", &StatusTransition::actor)
                                      .optional("message", &StatusTransition::message)
                                      .optional("source", &StatusTransition::source);
  return description;
}

}  // namespace quillop::task_center
