#pragma once

// The text preview of a small UTF-8 file, of the open workspace (named relative to its root,
// really inside it) or local (an absolute path the open check of system_open.hpp admits).
// Names that mark images, media, archives, programs, fonts, office documents or databases are
// refused before the file is opened, files above 2 MiB by their size, and content that is not
// UTF-8 after reading; there is no partial preview.

#include "framework/command.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files::read_preview {

// The largest file previewed: 2 MiB.
inline constexpr std::uint64_t kPreviewLimitBytes = 2'097'152;

struct PreviewResult {
  std::string content;  // the whole file, a byte-order mark included
  std::string name;     // the display path's last component
  std::uint64_t size = 0;  // the size the file's status reported before the read
};

// True when the extension of `name` (after its last "."; ".DS_Store" has "ds_store", "notes."
// has none), lower-cased in ASCII, is one of the 95 that are never text.
bool is_refused_extension(std::string_view name);

// The preview of the file at `read_path`, named by `display_path`. Fails, in the order the
// checks run, with "File not found", "Not a regular file", "File type not supported", "File
// too large to preview (max 2 MB)", "Open failed: " + system text, "Failed to read " +
// `display_path` + ": " + system text, or "File is not valid UTF-8: " + `text::utf8_fault_text`. A
// named pipe or device is never opened for reading. Blocking.
std::expected<PreviewResult, std::string> read_preview_resolved(std::filesystem::path const& read_path,
                                                                std::string_view display_path);
// The same for a file already held (an `O_PATH` descriptor), as the commands read it.
std::expected<PreviewResult, std::string> read_preview_resolved(int held, std::string_view display_path);

// {"workspace", "path"}: "Missing path" for a blank path (before the root is looked at),
// then the path checks' texts (the path used as sent) or the preview's. Answers
// {content, name, size}.
framework::CommandResult cmd_workspace_read_preview(framework::CommandCall const& call);
// {"fullPath", "workspace"?}: the path trimmed, "Missing path", the open check's texts or the
// preview's, named by the trimmed path.
framework::CommandResult cmd_read_local_preview(framework::CommandCall const& call);

}  // namespace quillop::workspace_files::read_preview
