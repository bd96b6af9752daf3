#pragma once

// The record of an alignment session's "metadata.json": the workspace it belongs to, the
// thought it started from and when the file was written. The file is 2-space indented JSON
// with no line feed after the closing brace; `sourceThoughtId` is written as null when
// absent and its array position is required. Where the file lives, and the atomic write,
// belong to the command that records the session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/error.hpp"

namespace quillop::json {
template <class T>
class Record;
}

namespace quillop::task_center {

struct AlignmentSessionMetadata {
  std::string workspace_id;
  std::string workspace_path;
  std::optional<std::string> source_thought_id;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch

  // The file's text. Cannot fail.
  std::string to_file_text() const;
  // Reads the file's text: the record and nothing but white space after it. Failures carry
  // the position.
  static json::Result<AlignmentSessionMetadata> from_file_text(std::string_view text);

  friend bool operator==(AlignmentSessionMetadata const&, AlignmentSessionMetadata const&) = default;
};

json::Record<AlignmentSessionMetadata> const& json_record(std::type_identity<AlignmentSessionMetadata>);

}  // namespace quillop::task_center
