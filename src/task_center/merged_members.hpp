#pragma once

// Writing a described record's members into an object that another writer has opened: how
// the task views carry the task's members ahead of their own.

#include "json/encoder.hpp"
#include "json/record.hpp"

namespace quillop::task_center {

// Writes each member of `object` that its skip rule lets through, in declared order.
// Requires: `out` is inside an object, between members; `object` is of the described type.
void write_members(json::RecordCore const& description, json::Encoder& out, void const* object);

template <class T>
void write_members(json::Encoder& out, T const& value) {
  write_members(json_record(std::type_identity<T>{}), out, &value);
}

}  // namespace quillop::task_center
