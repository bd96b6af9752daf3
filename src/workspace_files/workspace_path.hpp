#pragma once

// The comparable identity of a workspace folder path. Stores of several areas keep and
// compare workspaces by this text, so every one of them must derive it here.

#include <string>
#include <string_view>

namespace quillop::workspace_files {

// Windows-style paths (second byte ":", or a leading "\\\\" or "//") get "/" separators and
// ASCII lower case; trailing "/" go, except that a root ("/", "//", "C:/") stays. Nothing
// else changes: no "." or ".." resolution, no link resolution, no case change elsewhere.
std::string normalize_workspace_path_identity(std::string_view path);

}  // namespace quillop::workspace_files
