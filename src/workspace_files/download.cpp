/*
 * Serves file downloads, either as raw bytes or as JSON with base64 data, and saves text over an
 * existing workspace file. A download command reads its arguments, gets a descriptor from the
 * workspace check or the local path check, and reads through that descriptor, so the path is not
 * looked up again in between. The JSON answers add a name and a type, both derived from the path
 * text. Saving holds the file and its folder open and writes only once the two are seen to belong
 * together. Failures travel as text until the command turns them into its error answer.
 */
#include "workspace_files/download.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/bounded_read.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/system_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

namespace quillop::workspace_files::download {
namespace {

namespace stdfs = std::filesystem;
using framework::CommandBytesResult;
using framework::CommandCall;
using framework::CommandResult;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Independent of the locale; bytes outside A-Z pass unchanged, so multi-byte UTF-8 characters stay
// whole.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys are lower case because the lookup lowers the extension first. The row with the empty key is
// the fallback, reached through `back()`, so it has to stay last and the array size has to match
// the number of rows: a spare element at the end would make the fallback an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"pdf", "application/pdf"},
    {"", "application/octet-stream"},
}};

framework::RawBytes raw_bytes(std::string const& bytes) { return framework::RawBytes(bytes.begin(), bytes.end()); }

boost::json::value download_json(DownloadResult result) {
  boost::json::object object;
  object["name"] = std::move(result.name);
  object["mimeType"] = std::move(result.mime_type);
  object["data"] = std::move(result.data);
  return object;
}

// The workspace file a download names, held open beneath the root, after its blank check.
std::expected<fs::UniqueFd, std::string> resolve_workspace_file(std::string_view workspace, std::string_view path) {
  // Blankness is only tested here; the path goes on as sent, whereas a local path is trimmed.
  if (text::is_blank(path)) return refuse("Missing path");
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(root.error());
  auto held = path_safety::open_existing_inside_workspace(*root, path, path_safety::HeldFor::reading);
  if (!held) return std::unexpected(held.error());
  // Only the descriptor leaves. The resolved path is dropped, since a download is named after the
  // text the caller sent.
  return std::move(held->fd);
}

// The local file a download names, held open and checked where it lies; `trimmed` is its
// text from then on.
std::expected<fs::UniqueFd, std::string> resolve_local_file(std::string_view full_path,
                                                            std::optional<std::string> const& workspace,
                                                            std::string_view& trimmed) {
  // `trimmed` is a view into the caller's string, which must outlive it; the commands keep that
  // string in their `args`.
  trimmed = text::trim(full_path);
  if (trimmed.empty()) return refuse("Missing path");
  std::optional<std::string_view> root;
  if (workspace) root = *workspace;
  return system_open::hold_external_open_path(trimmed, root);
}

struct WorkspaceFileArgs {
  std::string workspace;
  std::string path;
};

// The first argument that fails ends the reading, so a call with both wrong reports `workspace`.
std::expected<WorkspaceFileArgs, std::string> workspace_file_args(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return std::unexpected(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return WorkspaceFileArgs{.workspace = std::move(*workspace), .path = std::move(*path)};
}

struct LocalFileArgs {
  std::string full_path;
  std::optional<std::string> workspace;
};

std::expected<LocalFileArgs, std::string> local_file_args(CommandCall const& call) {
  auto const args = call.args();
  auto full_path = args.required<std::string>("fullPath");
  if (!full_path) return std::unexpected(full_path.error());
  auto workspace = args.optional<std::string>("workspace");
  // Two levels are told apart: a failed read refuses the call, while an empty optional goes on as
  // a download without a workspace.
  if (!workspace) return std::unexpected(workspace.error());
  return LocalFileArgs{.full_path = std::move(*full_path), .workspace = std::move(*workspace)};
}

// The byte commands carry their error as a JSON value, so the text is wrapped here; the JSON
// commands use `framework::command_error` instead.
CommandBytesResult bytes_error(std::string const& text) { return std::unexpected(boost::json::value(text)); }

}  // namespace

namespace {

// Only the open and read steps carry the system's error text; a failed status step reads "File not
// found" whatever the error number was.
std::string download_failure_text(bounded_read::ReadFault fault) {
  using bounded_read::ReadStep;
  auto const failure_text = [](bounded_read::ReadFault fault) {
    switch (fault.step) {
      case ReadStep::status: return std::string("File not found");
      case ReadStep::not_regular: return std::string("Not a regular file");
      case ReadStep::too_large: return bounded_read::too_large_text(kDownloadLimitBytes);
      case ReadStep::open: return "Open failed: " + base::os_error_text(fault.error_number);
      case ReadStep::read: return "Read failed: " + base::os_error_text(fault.error_number);
    }
    // Reached only by a step outside the cases above. Leaving out a default case lets the compiler
    // warn when a new step is not handled.
    return std::string("Read failed");
  };
  return failure_text(fault);
}

}  // namespace

// Borrows `held` and leaves closing it to the caller. The size test refuses a large file before
// its contents are read, and a file of exactly the limit passes. The limit goes to the read as
// well, because the file can grow after its size was taken.
std::expected<std::string, std::string> read_bounded_bytes(int held) {
  auto size = bounded_read::regular_file_size(held);
  if (!size) return std::unexpected(download_failure_text(size.error()));
  if (*size > kDownloadLimitBytes) return std::unexpected(bounded_read::too_large_text(kDownloadLimitBytes));
  auto bytes = bounded_read::read_regular_file(held, *size, kDownloadLimitBytes);
  if (!bytes) return std::unexpected(download_failure_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_bounded_bytes(stdfs::path const& path) {
  auto held = bounded_read::hold_file(path);
  if (!held) return std::unexpected(download_failure_text(held.error()));
  // `held` lives until this call has returned, so the descriptor stays open for the whole read.
  return read_bounded_bytes(held->get());
}

// Takes the last component that is neither empty nor ".": "docs/report.pdf/." gives "report.pdf".
// With no such component ("/"), or when the last one is "..", the whole text is the name. Invalid
// UTF-8 is replaced either way.
std::string display_name(std::string_view display_path) {
  std::optional<std::string_view> last;
  std::string_view rest = display_path;
  while (!rest.empty()) {
    auto const slash = rest.find('/');
    std::string_view const part = rest.substr(0, slash);
    // The last part needs its own case: `npos + 1` wraps to 0, which would leave `rest` unchanged
    // and the loop without an end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return text::decode_utf8_lossy(display_path);
  return text::decode_utf8_lossy(*last);
}

// Judges by the text after the last dot, ignoring ASCII case: "Photo.JPG" gives "jpg" and so
// image/jpeg. No dot, a leading dot as the only one (".png"), nothing after the dot or an unlisted
// extension ("a.tar.gz") gives the fallback. The view returned points at constant text and never
// expires.
std::string_view mime_type_for(std::string_view name) {
  auto const dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kMimeTypes.back().second;
  std::string_view const extension = name.substr(dot + 1);
  if (extension.empty() || !text::is_valid_utf8(extension)) return kMimeTypes.back().second;
  std::string lowered(extension);
  for (char& c : lowered) c = ascii_lower(c);
  for (auto const& [known, type] : kMimeTypes)
    if (known == lowered) return type;
  return kMimeTypes.back().second;
}

// The contents come from `held` alone; `display_path` only supplies the label, and the type
// follows from that name, not from the contents. Base64 turns every 3 bytes into 4 characters, so
// a 3 MB file makes about 4 MB of text.
std::expected<DownloadResult, std::string> download_file_resolved(int held, std::string_view display_path) {
  auto bytes = read_bounded_bytes(held);
  if (!bytes) return std::unexpected(bytes.error());
  DownloadResult result;
  result.name = display_name(display_path);
  result.mime_type = std::string(mime_type_for(result.name));
  result.data = text::base64_encode(*bytes);
  return result;
}

CommandBytesResult cmd_workspace_download_bytes(CommandCall const& call) {
  auto args = workspace_file_args(call);
  if (!args) return bytes_error(args.error());
  auto file = resolve_workspace_file(args->workspace, args->path);
  if (!file) return bytes_error(file.error());
  auto bytes = read_bounded_bytes(file->get());
  if (!bytes) return bytes_error(bytes.error());
  return raw_bytes(*bytes);
}

CommandBytesResult cmd_download_local_bytes(CommandCall const& call) {
  auto args = local_file_args(call);
  if (!args) return bytes_error(args.error());
  // Filled because the helper asks for it; raw bytes are answered without a name, so it is not
  // read here.
  std::string_view trimmed;
  auto file = resolve_local_file(args->full_path, args->workspace, trimmed);
  if (!file) return bytes_error(file.error());
  auto bytes = read_bounded_bytes(file->get());
  if (!bytes) return bytes_error(bytes.error());
  return raw_bytes(*bytes);
}

CommandResult cmd_workspace_download_file(CommandCall const& call) {
  auto args = workspace_file_args(call);
  if (!args) return framework::command_error(args.error());
  auto file = resolve_workspace_file(args->workspace, args->path);
  if (!file) return framework::command_error(file.error());
  auto result = download_file_resolved(file->get(), args->path);
  if (!result) return framework::command_error(result.error());
  return download_json(std::move(*result));
}

CommandResult cmd_download_local_file(CommandCall const& call) {
  auto args = local_file_args(call);
  if (!args) return framework::command_error(args.error());
  std::string_view trimmed;
  auto file = resolve_local_file(args->full_path, args->workspace, trimmed);
  if (!file) return framework::command_error(file.error());
  // The trimmed text matters for the type: from "/tmp/a.pdf " with its trailing space the
  // extension would be "pdf " and miss the table.
  auto result = download_file_resolved(file->get(), trimmed);
  if (!result) return framework::command_error(result.error());
  return download_json(std::move(*result));
}

CommandResult cmd_workspace_save_file(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) return framework::command_error(path.error());
  auto content = args.required<std::string>("content");
  if (!content) return framework::command_error(content.error());
  auto expected = args.optional<std::string>("expectedContent");
  if (!expected) return framework::command_error(expected.error());

  std::string_view const trimmed = text::trim(*path);
  if (trimmed.empty()) return framework::command_error("path is required");
  // Counted in bytes and tested before the file system is touched; content of exactly the limit is
  // accepted.
  if (content->size() > kSaveLimitBytes) return framework::command_error("Content too large");
  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  auto file = path_safety::open_existing_inside_workspace(*root, trimmed);
  if (!file) return framework::command_error(file.error());
  // Saving replaces a file; it never creates one or writes over anything else.
  struct stat own {};
  if (::fstat(file->fd.get(), &own) != 0) return framework::command_error("File not found");
  if (!S_ISREG(own.st_mode)) return framework::command_error("Not a regular file");
  // The replacement happens in the folder that holds the resolved file, held open, and only
  // while that folder still names the file under its name.
  auto folder = path_safety::open_folder_inside_workspace(*root, file->real_path.parent_path(), "File not found");
  if (!folder) return framework::command_error(folder.error());
  // Folder and name both come from the resolved path, so they describe the file that was opened
  // even when the path sent was spelled differently.
  std::string const name = file->real_path.filename().native();
  struct stat named {};
  // Device and inode are compared together because inode numbers repeat across file systems. Links
  // are not followed, so a link put under the name counts as another entry and the save is
  // refused.
  if (::fstatat(folder->fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != own.st_ino ||
      named.st_dev != own.st_dev)
    return framework::command_error("File not found");

  // An empty `compare_with` means no comparison was asked for, which differs from an empty string
  // sent as the expected content. The view borrows from `expected`, which lives past the write.
  std::optional<std::string_view> compare_with;
  if (*expected) compare_with = **expected;
  // The path leads through the folder's descriptor, so `folder` must stay open until the write
  // returns.
  auto written = path_safety::write_workspace_file(fs::path_through(folder->fd.get(), name), *content, compare_with);
  if (!written) return framework::command_error(written.error());
  return CommandResult(nullptr);
}

}  // namespace quillop::workspace_files::download
