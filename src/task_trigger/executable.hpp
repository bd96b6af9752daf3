#pragma once

// Which program a command detector starts. Resolved again for every run (nothing is kept), so
// a program installed or a search path changed since the last run counts at the next one.
//
// "node" and "node.exe" (any letter case) name the application's own Node.js runtime, found
// as the sidecars find theirs; an absolute path is taken as it is (a missing file fails when
// the runner starts it); any other name is looked up on the child search path, the same text
// the detector gets as its PATH. Relative entries of that path are skipped: the detector
// starts in another folder, where they would name other places. The answer is the joined
// path itself, symbolic links in it left as they are.
//
// Blocks on file-system queries, and on the first computation of the host's search path
// (the login shell is asked once); call it from a blocking worker. Thread-safe.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::sidecar {
class SidecarHost;
}

namespace quillop::task_trigger {

// The path to start, or the message for people: "Quillop bundled Node.js v24 was not found"
// or "Executable was not found: " and the trimmed name.
std::expected<std::filesystem::path, std::string> resolve_executable(
    sidecar::SidecarHost const& host, std::string_view executable);

// The search step alone: the first entry of `search_path` (entries joined with ':') under
// which `name` is a regular file, after following links, that the real user may execute. An
// entry whose first component is "~" has it replaced by `home` (the entry is skipped without
// one); relative and empty entries are skipped.
std::optional<std::filesystem::path> find_on_search_path(
    std::string_view name, std::string_view search_path,
    std::optional<std::filesystem::path> const& home);

}  // namespace quillop::task_trigger
