/*
 * Turns the session metadata into JSON text and back. Both directions use the one description in
 * json_record, so a change to a key there affects writing and reading alike.
 */
#include "task_center/alignment_session_metadata.hpp"

#include "json/json.hpp"

namespace quillop::task_center {

std::string AlignmentSessionMetadata::to_file_text() const { return json::to_text(*this, json::Layout::pretty); }

json::Result<AlignmentSessionMetadata> AlignmentSessionMetadata::from_file_text(std::string_view text) {
  return json::from_text<AlignmentSessionMetadata>(text);
}

// The description is built at the first call and then shared; the order of its members is the
// order in which the file lists them.
json::Record<AlignmentSessionMetadata> const& json_record(std::type_identity<AlignmentSessionMetadata>) {
  static auto const description =
      json::Record<AlignmentSessionMetadata>("AlignmentSessionMetadata")
          .required("workspaceId", &AlignmentSessionMetadata::workspace_id)
          .required("workspacePath", &AlignmentSessionMetadata::workspace_path)
          .nullable("sourceThoughtId", &AlignmentSessionMetadata::source_thought_id, json::Skip::never)
          .required("createdAt", &AlignmentSessionMetadata::created_at);
  return description;
}

}  // namespace quillop::task_center
