/*
 * Writes the two task views as single flat JSON objects: the task's members come first, then those
 * the view adds. The added members are described by records private to this file and written by
 * `write_members`, so the views are written here but have no reader.
 */
#include "task_center/task_views.hpp"

#include "json/record.hpp"
#include "task_center/merged_members.hpp"

namespace quillop::task_center {

// The directory and the task document must be there; the other three documents are optional
// because a task may lack them.
json::Record<TaskDocs> const& json_record(std::type_identity<TaskDocs>) {
  static auto const description = json::Record<TaskDocs>("TaskDocs")
                                      .required("dir", &TaskDocs::dir)
                                      .required("taskMd", &TaskDocs::task_md)
                                      .optional("verifyMd", &TaskDocs::verify_md)
                                      .optional("progressMd", &TaskDocs::progress_md)
                                      .optional("alignmentMd", &TaskDocs::alignment_md);
  return description;
}

namespace {

// The views' own members; the task's come from its description. Not hooks: a view is not
// a record of its own members alone.
json::Record<TaskWithDocs> const& task_with_docs_members() {
  static auto const description = json::Record<TaskWithDocs>("TaskWithDocs")
                                      .required("docs", &TaskWithDocs::docs)
                                      .optional("executionState", &TaskWithDocs::execution_state)
                                      .optional("executionError", &TaskWithDocs::execution_error)
                                      .optional("triggerState", &TaskWithDocs::trigger_state);
  return description;
}

// The lighter view: it adds the execution state and error, but neither the docs nor the trigger
// state.
json::Record<TaskProjection> const& task_projection_members() {
  static auto const description = json::Record<TaskProjection>("TaskProjection")
                                      .optional("executionState", &TaskProjection::execution_state)
                                      .optional("executionError", &TaskProjection::execution_error);
  return description;
}

}  // namespace

}  // namespace quillop::task_center

namespace quillop::json {

// The braces are opened and closed here because both calls in between add members to the same
// object. A key added to a view must therefore differ from every key of the task.
void Codec<task_center::TaskWithDocs>::write(Encoder& out, task_center::TaskWithDocs const& view) {
  out.begin_object();
  view.task.serialize_members(out);
  task_center::write_members(task_center::task_with_docs_members(), out, &view);
  out.end_object();
}

void Codec<task_center::TaskProjection>::write(Encoder& out, task_center::TaskProjection const& view) {
  out.begin_object();
  view.task.serialize_members(out);
  task_center::write_members(task_center::task_projection_members(), out, &view);
  out.end_object();
}

}  // namespace quillop::json
