#pragma once

// The data-folder marker. One instance runs per data folder, and everything that ends "our"
// processes must end only processes of this data folder. Every child this program starts
// carries the variable `kInstanceMarkerVariable` set to this instance's marker value; the
// variable is inherited by the child's own children and stays in `/proc/<pid>/environ` even
// after they are reparented, so leftovers of a crashed run of the same data folder still
// carry it while other instances' and the user's own processes do not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::process {

inline constexpr std::string_view kInstanceMarkerVariable = "QUILLOP_INSTANCE_DATA_DIR";

// The marker value of this instance: the data folder as text, or the current folder when no
// home folder is known (the application's own fall-back). Read afresh on every call.
std::string instance_marker_value();

// "QUILLOP_INSTANCE_DATA_DIR=" + `instance_marker_value()`, ready for an environment block.
std::string instance_marker_entry();

}  // namespace quillop::process
