#pragma once

// The attachment store and the rules its names follow. The user's images are copied to
// `$HOME/.quillop/attachments/<sessionId>/<uuid>.<ext>` and the webview loads them by the
// relative path `<sessionId>/<uuid>.<ext>`; the same one-component rule guards every segment
// that the store, the tool-attachment relay and the export build a path or a URL from.
// Pure functions: no state, no input or output.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The last component of `path` as sent, trailing slashes and "." components ignored, with
// invalid UTF-8 replaced by U+FFFD; empty when there is none ("/", "", a path ending in "..").
std::string file_name_of(std::string_view path);

// The extension of a file name: the bytes after its last ".", or nothing when the name has no
// dot or its only dot is its first character (".png" has none, "a." has the empty one).
std::optional<std::string_view> extension_of(std::string_view file_name);

// The name shown for a copied file: `raw_name` trimmed of Unicode white space, then each of
// " * / : < > ? \ | and each character below U+0020 or U+007F replaced by "_".
std::string display_name_for(std::string_view raw_name);

// The extension of an accepted image source, lower-cased ASCII: "png", "jpg", "jpeg", "gif"
// or "webp"; nothing for anything else (no extension, an empty or unknown one).
std::optional<std::string> accepted_image_extension(std::string_view file_name);

// One copied image.
struct PreparedUserImageAttachment {
  std::string id;             // the copy's UUID, also its base name
  std::string name;           // the display name
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string relative_path;  // <sessionId>/<id>.<ext>, relative to the attachments folder
  friend bool operator==(PreparedUserImageAttachment const&, PreparedUserImageAttachment const&) = default;
};

// One refused source.
struct PrepareUserImageAttachmentError {
  std::string path;  // exactly as the interface sent it
  std::string name;  // the raw last component, neither trimmed nor sanitised
  std::string code;
  std::string message;
  friend bool operator==(PrepareUserImageAttachmentError const&, PrepareUserImageAttachmentError const&) = default;
};

// The command's answer: every source lands in exactly one of the lists, in request order.
struct PrepareUserImageAttachmentsResponse {
  std::vector<PreparedUserImageAttachment> attachments;
  std::vector<PrepareUserImageAttachmentError> errors;
};

// {"id","name","mimeType","sizeBytes","relativePath"} in this order.
boost::json::value to_json(PreparedUserImageAttachment const& attachment);
// {"path","name","code","message"} in this order.
boost::json::value to_json(PrepareUserImageAttachmentError const& error);
// {"success":true,"attachments","errors"} in this order.
boost::json::value to_json(PrepareUserImageAttachmentsResponse const& response);

// `<home>/.quillop/attachments`, derived from the home folder on every call; nothing when no
// home folder is known (there is no fallback).
std::optional<std::filesystem::path> attachments_folder();

}  // namespace quillop::workspace_files::user_attachments
