#pragma once

// Tool attachments and exports. A file an agent's tool produced stays with the session's
// sidecar, which serves it on its loopback port under "/api/attachment/tool/<session>/<a>/<b>";
// the interface names it by that reference path. Here the reference is checked and turned
// into the sidecar's URL, the file fetched within a size and time bound, and an export written
// beside its destination and renamed over it, so a reader sees the old file or the whole new
// one, never a part.
//
// Every failure is an error text handed to the interface unchanged; a text ending in ": " is
// followed by the system's or the HTTP client's description.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}  // namespace boost::json

namespace quillop::net {
class HttpClient;
}  // namespace quillop::net

namespace quillop::sidecar {
struct SidecarRegistry;
}  // namespace quillop::sidecar

namespace quillop::attachments::attachment_export {

// The most a fetched attachment or an exported text may hold: 25 MiB ("25 MB" in the texts).
inline constexpr std::size_t kMaxExportBytes = 26'214'400;
inline constexpr std::string_view kToolAttachmentPrefix = "/api/attachment/tool/";

inline constexpr std::string_view kInvalidRefPath = "Invalid attachment refPath";
inline constexpr std::string_view kMalformedRefPath = "Malformed attachment refPath";
inline constexpr std::string_view kUnsafeRefPath = "Unsafe attachment refPath";
inline constexpr std::string_view kSidecarNotRunning = "Attachment session sidecar is not running";
inline constexpr std::string_view kAttachmentTooLarge = "Attachment too large to export (max 25 MB)";
inline constexpr std::string_view kContentTooLarge = "Content too large to export (max 25 MB)";

// The three decoded segments of a reference; each passed the safe-segment rule.
struct ParsedToolAttachmentRef {
  std::string session_id;
  std::string second;
  std::string third;
};

// `segment` with each "%" and two hexadecimal digits (either case) turned into that byte and
// every other byte kept ("+" stays "+"). "Malformed attachment refPath" for a "%" without two
// hexadecimal digits after it, or when the decoded bytes are not valid UTF-8.
std::expected<std::string, std::string> percent_decode_strict(std::string_view segment);

// `segment` with every byte but the ASCII letters, digits and "-", ".", "_", "~" written as
// "%" and two upper-case hexadecimal digits. Never fails.
std::string percent_encode_path_segment(std::string_view segment);

// The reference's segments, first failure winning: after trimming white space, the text must
// be longer than and start with the prefix, hold no "?" or "#" after it and split into exactly
// three parts at "/" ("Invalid attachment refPath"); each part must decode
// (`percent_decode_strict`'s text) and pass the safe-segment rule ("Unsafe attachment
// refPath"), so a decoded "%2F" never splits a segment. Touches nothing.
std::expected<ParsedToolAttachmentRef, std::string> parse_tool_attachment_ref(std::string_view ref_path);

// The loopback target of `ref` on its sidecar: the prefix and the three segments re-encoded
// by `percent_encode_path_segment`, joined by "/".
std::string tool_attachment_target(ParsedToolAttachmentRef const& ref);

// The sidecar URL of `ref_path`: `parse_tool_attachment_ref`, then the port of the session's
// live, healthy sidecar, looked up under the registry's lock (held for the look-up alone),
// then "http://127.0.0.1:<port>" + `tool_attachment_target`. "Attachment session sidecar is
// not running" without such a port; the sidecar is never started for this.
std::expected<std::string, std::string> resolve_attachment_request(sidecar::SidecarRegistry& registry,
                                                                   std::string_view ref_path);

// GETs `url` through `http` with no proxy, no extra header and `timeout` for the whole
// exchange, body included, and answers the body. No redirect is followed. Failures:
// "Failed to read attachment: " + the client's text (no connection, no answer head in time,
// a body that stalls or is cut short); "Attachment endpoint returned " + the status and its
// reason phrase for a status outside 200-299; "Attachment too large to export (max 25 MB)"
// for a declared length above `kMaxExportBytes`, before any of the body is read, and for a
// body whose running total passes it. Holds no lock and no thread while it waits.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_attachment_bytes(
    net::HttpClient& http, std::string url, std::chrono::nanoseconds timeout);

// The path an export writes: the canonical parent of the trimmed `destination_path` joined
// with its file name; the path may name nothing yet or an existing regular file. First failure
// wins: "destinationPath is required"; the file-path check's text (for the path as sent and for
// the canonical parent); "Destination filename is invalid"; "Destination parent directory is
// invalid"; "Destination parent directory does not exist"; "Destination parent path is not
// valid UTF-8"; "Destination parent is not a directory"; "Destination is not accessible: ";
// "Destination cannot be a symlink"; "Destination is not a regular file". Blocking.
std::expected<std::filesystem::path, std::string> validate_export_destination(std::string_view destination_path);

// Writes `content` to the temporary sibling "." + name + ".quillop-export-<pid>-<n>.tmp",
// created exclusively for n from 0 to 99, syncs it to disk and renames it over `destination`.
// Failures: "Destination parent directory is invalid", "Destination filename is invalid",
// "Failed to allocate export temp file" (all 100 names taken), "Failed to create export temp
// file: ", "Failed to save attachment: ", "Failed to flush attachment: ", "Failed to finalize
// attachment export: "; after any of them the destination is untouched and no temporary file
// is left. The folder is not synced. Blocking.
std::expected<void, std::string> write_export_file(std::filesystem::path const& destination, std::string_view content);

// {"destinationPath": the path as lossy UTF-8 text, "bytes": `bytes`}, in this order.
boost::json::value export_result_json(std::filesystem::path const& destination, std::uint64_t bytes);

}  // namespace quillop::attachments::attachment_export
