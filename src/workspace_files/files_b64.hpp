#pragma once

// Files that cross the interface as base64 text: the import of dropped files into a
// workspace folder, and the read of image files (given by absolute path) for display.
//
// The import never replaces anything: each file is created exclusively under its name or,
// while that is taken, under stem + "_" + n + extension (n from 1 to 9999, split as for
// copies), so two imports of one name at once both keep their bytes. The first entry that
// fails ends the import; files written before it stay.
//
// The image read holds at most one file of 10 MiB (and its base64 text) at a time and checks
// the size before it reads.
//
// Every function is synchronous, blocks on the file system and takes no lock: call it on a
// blocking-pool thread.

#include "json/record.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillop::workspace_files::files_b64 {

// One dropped file: {"name","content"} (both required, other keys ignored) or the array of
// the two.
struct Base64FileEntry {
  std::string name;
  std::string content;  // standard base64, canonical padding
};
quillop::json::Record<Base64FileEntry> const& json_record(std::type_identity<Base64FileEntry>);

// The MIME type of an image extension (lower-cased, without its dot);
// "application/octet-stream" for anything else, the empty extension included.
std::string_view mime_for_ext(std::string_view extension);

// The import's file name for `name`: trimmed of white space, "untitled" when nothing is left,
// each of `"*/:<>?\|`, each character below U+0020 and U+007F replaced by "_".
std::string clean_import_name(std::string_view name);

// Creates a new file for `bytes` in `folder` (inside the canonical `root`) under `name` or
// the first numbered name free at the moment of creation; the new file gets 0666 less the
// umask. Answers its path relative to the root. Failures: "Too many filename collisions for
// <name>", "Failed to create <candidate>: " or "Failed to write <candidate>: " + system error
// (the partly written file stays), "Resolved path escaped workspace".
std::expected<std::string, std::string> write_unique_file(std::filesystem::path const& folder,
                                                          std::filesystem::path const& root,
                                                          std::string_view name,
                                                          std::string_view bytes);
// The same in the folder held open as `folder` (whose lexical path is `folder_path`), as the
// import writes: every candidate is created in that very folder.
std::expected<std::string, std::string> write_unique_file(int folder, std::filesystem::path const& folder_path,
                                                          std::filesystem::path const& root, std::string_view name,
                                                          std::string_view bytes);

struct ImportRequest {
  std::string workspace;
  std::vector<Base64FileEntry> files;
  std::optional<std::string> target_dir;  // relative to the root; none is the root
};

// Writes every entry in order into the target folder (created with its parents) and answers
// the created paths. Fails with "No files provided", the root's and the target's checks
// ("Path escapes workspace root via symlink" when the target's real location leaves the
// workspace), "Failed to create target directory: " + system error, "Invalid base64 for
// <name as sent>: " + the decoder's text, or `write_unique_file`'s texts.
std::expected<std::vector<std::string>, std::string> import_files(ImportRequest const& request);

// {"success":true,"files"} in this order.
boost::json::value import_result_json(std::vector<std::string> const& files);

// Images larger than this are refused.
inline constexpr std::uint64_t kMaximumImageBytes = 10 * 1024 * 1024;

// One image of the read: on failure `mime_type` and `data` are empty and `error` holds the
// reason.
struct ReadAsBase64Item {
  std::string path;  // as sent
  std::string name;  // its last component, empty when it has none
  std::string mime_type;
  std::string data;  // standard base64 with padding
  std::optional<std::string> error;
  friend bool operator==(ReadAsBase64Item const&, ReadAsBase64Item const&) = default;
};

// {"path","name","mimeType","data","error"} in this order, the error null on success.
boost::json::value to_json(ReadAsBase64Item const& item);

struct ReadAsBase64Response {
  std::vector<ReadAsBase64Item> files;
};

// {"success":true,"files"} in this order.
boost::json::value to_json(ReadAsBase64Response const& response);

// Reads the image at the absolute `path`. Reasons, first failing check first: "Only image
// files are allowed" (by extension; the file is not touched), "Access denied: " + the external
// read check's text, "File not found", "Symlinks are not allowed", "Not a regular file", "File
// too large (max 10MB)", "Open failed: " or "Read failed: " + system error.
ReadAsBase64Item read_image_as_base64(std::string_view path);

// Every path in order. Fails only with "paths is required" for an empty list.
std::expected<ReadAsBase64Response, std::string> read_files_b64(
    std::vector<std::string> const& paths);

}  // namespace quillop::workspace_files::files_b64
