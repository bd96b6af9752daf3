#pragma once

// The attachment store and the rules its names follow. The user's images are copied to
// `$HOME/.quillop/attachments/<sessionId>/<uuid>.<ext>` and the webview loads them by the
// relative path `<sessionId>/<uuid>.<ext>`; the same one-component rule guards every segment
// that the store, the tool-attachment relay and the export build a path or a URL from.
// Pure functions: no state, no input or output.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::workspace_files::user_attachments {

inline constexpr std::string_view kInvalidSessionSegment = "Invalid session id for attachment path";

// The MIME type of an image by its extension (no dot), compared exactly: callers lowercase
// first. Anything unknown, the empty text included, is "application/octet-stream".
std::string_view mime_for_ext(std::string_view ext);

// The extension (no dot) a stored copy gets: by MIME type first, then by the source extension
// when it is one of the accepted image ones, else "bin".
std::string_view extension_for_mime_or_source(std::string_view mime, std::optional<std::string_view> source_ext);

// Whether `segment` may become one path component: not empty, not "." or "..", no ".."
// anywhere, no "/" or "\", no character below U+0020.
bool is_safe_segment(std::string_view segment);

// `is_safe_segment` for a session id, with the store's refusal text.
std::expected<void, std::string> validate_session_segment(std::string_view session_id);

// `<home>/.quillop/attachments`, derived from the home folder on every call; nothing when no
// home folder is known (there is no fallback).
std::optional<std::filesystem::path> attachments_folder();

}  // namespace quillop::workspace_files::user_attachments
