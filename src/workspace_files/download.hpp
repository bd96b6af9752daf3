#pragma once

// Handing a file's content to the interface: as raw bytes (the `_bytes` commands answer a
// binary answer) or as a `DownloadResult` with its name, MIME type and base64 text; and saving
// edited text back over a workspace file, refused when the file no longer holds what the
// interface started from. A workspace file is named by its path relative to the root and must
// really lie inside it (links followed); a local file by an absolute path that the open check
// of system_open.hpp admits. Nothing here opens a dialog or writes a copy anywhere.

#include "framework/command.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::workspace_files::download {

// The most a download reads: 50 MiB.
inline constexpr std::uint64_t kDownloadLimitBytes = 52'428'800;
// The most a save writes, in UTF-8 bytes: 2 MiB.
inline constexpr std::uint64_t kSaveLimitBytes = 2'097'152;

// The bytes of the regular file at `path` (links followed), or: "File not found" (its
// status cannot be read), "Not a regular file", "File too large to preview (max 50 MB)"
// (also for a file that grows past the limit while it is read), "Open failed: " or
// "Read failed: " + the system's text. Blocking.
std::expected<std::string, std::string> read_bounded_bytes(std::filesystem::path const& path);
// The same for a file already held (an `O_PATH` descriptor): what the commands read, so the
// file their path checks resolved is the file read.
std::expected<std::string, std::string> read_bounded_bytes(int held);

struct DownloadResult {
  std::string name;       // the display path's last component, lossy UTF-8
  std::string mime_type;  // from that component's extension, by `mime_type_for`
  std::string data;       // the bytes in standard base64 with padding
};

// The last component of `display_path` as the interface wrote it (a trailing "/" or "."
// component does not count; none for a path ending in ".."), or the whole text when it has
// none.
std::string display_name(std::string_view display_path);

// The MIME type for the extension of `name` (after its last ".", none when that dot is the
// first character; lower-cased in ASCII): png, jpg/jpeg, gif, svg, bmp, ico, tif/tiff, webp,
// avif and pdf have their types, anything else is "application/octet-stream".
std::string_view mime_type_for(std::string_view name);

// The held file (an `O_PATH` descriptor) for download, named by `display_path` (so a link a.png to b.jpg
// downloads as a.png, "image/png"). Fails with the texts of `read_bounded_bytes`. Blocking.
std::expected<DownloadResult, std::string> download_file_resolved(int held, std::string_view display_path);

// {"workspace", "path"}: the bytes of the workspace file. "Missing path" for a blank path
// (before the root is looked at), else the path checks' texts or `read_bounded_bytes`'s.
framework::CommandBytesResult cmd_workspace_download_bytes(framework::CommandCall const& call);
// {"fullPath", "workspace"?}: the bytes of the local file, its path trimmed; "Missing path",
// the open check's texts or `read_bounded_bytes`'s.
framework::CommandBytesResult cmd_download_local_bytes(framework::CommandCall const& call);
// As `cmd_workspace_download_bytes`, answering the `DownloadResult` named by "path" as sent.
framework::CommandResult cmd_workspace_download_file(framework::CommandCall const& call);
// As `cmd_download_local_bytes`, answering the `DownloadResult` named by the trimmed path.
framework::CommandResult cmd_download_local_file(framework::CommandCall const& call);

// {"workspace", "path", "content", "expectedContent"?}: replaces an existing regular file of
// the workspace with "content" through the atomic write of path_safety.hpp, which keeps the
// file's permission bits. Fails with "path is required" (blank path), "Content too large"
// (above 2 MiB, before the root is looked at), the path checks' texts, "File not found", "Not
// a regular file", or the atomic write's texts ("File changed externally" when the file no
// longer equals "expectedContent"); a refused save changes nothing and leaves no temporary
// behind. Answers null.
framework::CommandResult cmd_workspace_save_file(framework::CommandCall const& call);

}  // namespace quillop::workspace_files::download
