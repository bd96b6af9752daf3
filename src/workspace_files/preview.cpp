/*
 * Serves text previews of small files through two commands, one for a path inside the workspace
 * and one for a local path. Each command first gets a held descriptor from the path checks and
 * then passes it to the shared reader, so the entry that was checked is the entry that is read.
 * The reader goes from the cheapest test to the dearest: file status, name, size, read, UTF-8
 * check. The first failure ends the work and becomes the command's error text. The functions share
 * no mutable state; the descriptor belongs to the caller and must stay open until the reader
 * returns.
 */
#include "workspace_files/preview.hpp"

#include "base/os_error.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/bounded_read.hpp"
#include "workspace_files/download.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/system_open.hpp"

#include <algorithm>
#include <optional>

#include <boost/json/object.hpp>

namespace quillop::workspace_files::read_preview {
namespace {

using framework::CommandCall;
using framework::CommandResult;

// Extensions of files that are never text, compared with the lower-cased extension.
constexpr std::string_view kRefusedExtensions[] = {
    // images
    "png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "tiff", "tif", "psd", "ai", "eps", "raw", "cr2", "nef",
    "heic", "heif", "avif", "jxl",
    // video
    "mp4", "avi", "mov", "mkv", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp",
    // audio
    "mp3", "wav", "aac", "ogg", "flac", "wma", "m4a", "opus", "aiff",
    // archives and disk images
    "zip", "tar", "gz", "bz2", "xz", "rar", "7z", "zst", "lz4", "lzma", "cab", "dmg", "iso",
    // programs, libraries and packages
    "exe", "dll", "so", "dylib", "bin", "app", "msi", "deb", "rpm", "apk", "ipa",
    // compiled code
    "o", "obj", "class", "pyc", "pyo", "wasm", "elc",
    // fonts
    "ttf", "otf", "woff", "woff2", "eot",
    // documents
    "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf",
    // databases and data
    "db", "sqlite", "sqlite3", "mdb", "dat",
    // system and editor files
    "ds_store", "swp", "swo"};
// Ties the table to the count that the header states: adding or removing an extension stops the
// build until this number is changed too.
static_assert(std::size(kRefusedExtensions) == 95);

// Takes the result by value so that the content, up to 2 MiB of text, is moved into the JSON
// object and not copied.
boost::json::value preview_json(PreviewResult result) {
  boost::json::object object;
  object["content"] = std::move(result.content);
  object["name"] = std::move(result.name);
  object["size"] = result.size;
  return object;
}

}  // namespace

// Only the part after the last dot counts: "archive.tar.gz" is judged by "gz", and "Photo.PNG"
// becomes "png" and is refused. A name without a dot, such as "Makefile", is never refused here.
bool is_refused_extension(std::string_view name) {
  auto const dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string extension(name.substr(dot + 1));
  // Lowers ASCII letters by hand, so the result does not depend on the process locale; bytes
  // outside A to Z stay as they are.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(std::begin(kRefusedExtensions), std::end(kRefusedExtensions), extension) !=
         std::end(kRefusedExtensions);
}

std::expected<PreviewResult, std::string> read_preview_resolved(std::filesystem::path const& read_path,
                                                                std::string_view display_path) {
  auto held = bounded_read::hold_file(read_path);
  // Whatever made the hold fail, the caller gets this one text; the cause is dropped.
  if (!held) return std::unexpected(std::string("File not found"));
  // The descriptor is only lent: `held` keeps it open until the other overload has returned.
  return read_preview_resolved(held->get(), display_path);
}

std::expected<PreviewResult, std::string> read_preview_resolved(int held, std::string_view display_path) {
  using bounded_read::ReadStep;
  // Turns a fault of either the status step or the read step into the user's text, so both report
  // alike. It is called only inside this function, while the viewed `display_path` is still alive.
  auto const failure_text = [display_path](bounded_read::ReadFault fault) {
    switch (fault.step) {
      case ReadStep::status: return std::string("File not found");
      case ReadStep::not_regular: return std::string("Not a regular file");
      case ReadStep::too_large: return bounded_read::too_large_text(kPreviewLimitBytes);
      case ReadStep::open: return "Open failed: " + base::os_error_text(fault.error_number);
      case ReadStep::read:
        return "Failed to read " + std::string(display_path) + ": " + base::os_error_text(fault.error_number);
    }
    // Reached only if `step` holds a value that no case names; it gives the lambda a result on
    // that path too.
    return std::string("Failed to read ") + std::string(display_path);
  };
  auto size = bounded_read::regular_file_size(held);
  if (!size) return std::unexpected(failure_text(size.error()));
  std::string name = download::display_name(display_path);
  // Judged before the size, so a 5 MiB "clip.mp4" is reported as an unsupported type and not as
  // too large.
  if (is_refused_extension(name)) return std::unexpected(std::string("File type not supported"));
  // The limit itself is allowed: 2,097,152 bytes pass and 2,097,153 are refused, before any
  // content is read.
  if (*size > kPreviewLimitBytes) return std::unexpected(bounded_read::too_large_text(kPreviewLimitBytes));
  auto bytes = bounded_read::read_regular_file(held, *size, kPreviewLimitBytes);
  if (!bytes) return std::unexpected(failure_text(bytes.error()));
  // The whole content is checked before it is handed on, since it goes into a JSON string; a
  // single bad sequence refuses the file.
  if (auto fault = text::utf8_fault_text(*bytes)) return std::unexpected("File is not valid UTF-8: " + *fault);
  return PreviewResult{.content = std::move(*bytes), .name = std::move(name), .size = *size};
}

CommandResult cmd_workspace_read_preview(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());
  auto path = args.required<std::string>("path");
  if (!path) return framework::command_error(path.error());

  // Blankness is only tested here; the path goes on untrimmed, so a name with a leading or
  // trailing space can still be asked for.
  if (text::is_blank(*path)) return framework::command_error("Missing path");
  auto root = path_safety::validate_workspace_root(*workspace);
  if (!root) return framework::command_error(root.error());
  auto file = path_safety::open_existing_inside_workspace(*root, *path, path_safety::HeldFor::reading);
  if (!file) return framework::command_error(file.error());
  // `file` owns the descriptor and must outlive this call. The path as sent serves as the display
  // name, so a read error quotes what the caller wrote and not the resolved location.
  auto preview = read_preview_resolved(file->fd.get(), *path);
  if (!preview) return framework::command_error(preview.error());
  return preview_json(std::move(*preview));
}

CommandResult cmd_read_local_preview(CommandCall const& call) {
  auto const args = call.args();
  auto full_path = args.required<std::string>("fullPath");
  if (!full_path) return framework::command_error(full_path.error());
  auto workspace = args.optional<std::string>("workspace");
  if (!workspace) return framework::command_error(workspace.error());

  // A view into `full_path`, which therefore has to stay unchanged until the function returns.
  std::string_view const trimmed = text::trim(*full_path);
  if (trimmed.empty()) return framework::command_error("Missing path");
  std::optional<std::string_view> root;
  // The outer layer says whether the argument could be read, the inner one whether it was given;
  // without it `root` stays empty and only the folder rules for home and temporary files can admit
  // the path.
  if (*workspace) root = **workspace;
  auto file = system_open::hold_external_open_path(trimmed, root);
  if (!file) return framework::command_error(file.error());
  auto preview = read_preview_resolved(file->get(), trimmed);
  if (!preview) return framework::command_error(preview.error());
  return preview_json(std::move(*preview));
}

}  // namespace quillop::workspace_files::read_preview
