/*
 * Walks a record description and writes an untyped object's members through an encoder it neither
 * opens nor closes.
 */
#include "task_center/merged_members.hpp"

namespace quillop::task_center {

void write_members(json::RecordCore const& description, json::Encoder& out, void const* object) {
  for (auto const& entry : description.entries()) {
    // Tested before the key goes out, since a key without a value would break the JSON.
    if (!entry.field->written(object)) continue;
    out.key(entry.key);
    entry.field->write(out, object);
  }
}

}  // namespace quillop::task_center
