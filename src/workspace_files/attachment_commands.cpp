#include "workspace_files/attachment_commands.hpp"

#include "base/os_error.hpp"
#include "fs/beneath.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "time/uuid.hpp"
#include "workspace_files/file_path_check.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/user_attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace quillop::workspace_files {
namespace {

namespace stdfs = std::filesystem;
using framework::CommandCall;
using framework::CommandResult;
using user_attachments::PreparedUserImageAttachment;
using user_attachments::PrepareUserImageAttachmentError;

// The most a stored copy may hold: 10 MiB.
constexpr std::uint64_t kMaximumBytes = 10'485'760;

using Refusal = SourceRefusal;

std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal{.code = std::move(code), .message = std::move(message)});
}

std::unexpected<Refusal> too_large() { return refuse("too_large", "File too large (max 10MB)"); }

}  // namespace

std::expected<std::string, SourceRefusal> read_source_by_handle(std::filesystem::path const& path) {
  // No link followed, and no wait: a named pipe swapped in would otherwise hold the thread
  // in the open until a writer came.
  fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    if (errno == ELOOP) return refuse("symlink", "Symlinks are not allowed");
    return refuse("open_failed", "Open failed: " + base::os_error_text(errno));
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return refuse("read_failed", "Read failed: " + base::os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return refuse("not_regular", "Not a regular file");
  if (static_cast<std::uint64_t>(opened.st_size) > kMaximumBytes) return too_large();
  // The path check again where the opened file really lies: a folder on the way swapped for
  // a link after the first check cannot lead the read into a protected folder.
  auto real = fs::real_path_of(file.get());
  if (!real) return refuse("open_failed", "Open failed: " + base::os_error_text(real.error()));
  if (auto refused = workspace_files::validate_file_path(real->native()); !refused)
    return refuse("access_denied", "Access denied: " + refused.error());

  // One byte past the limit tells a file that grew meanwhile from one that is exactly full.
  std::string bytes;
  bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(opened.st_size), kMaximumBytes) + 1);
  std::size_t total = 0;
  while (total <= kMaximumBytes) {
    if (total == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaximumBytes + 1));
    auto const got = ::read(file.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return refuse("read_failed", "Read failed: " + base::os_error_text(errno));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > kMaximumBytes) return too_large();
  bytes.resize(total);
  return bytes;
}

namespace {

// The entry's own metadata, no link followed, then its bytes by handle.
std::expected<std::string, Refusal> read_source(stdfs::path const& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return refuse("not_found", "File not found");
  if (S_ISLNK(entry.st_mode)) return refuse("symlink", "Symlinks are not allowed");
  if (!S_ISREG(entry.st_mode)) return refuse("not_regular", "Not a regular file");
  if (static_cast<std::uint64_t>(entry.st_size) > kMaximumBytes) return too_large();
  return read_source_by_handle(path);
}

// The session's folder of the store, made when missing and held open beneath the store, so
// that a link planted under the session's name cannot carry the copies elsewhere.
std::expected<fs::UniqueFd, Refusal> hold_session_folder(stdfs::path const& store, std::string const& session_id) {
  auto failed = [](std::error_code const& error) {
    return refuse("write_failed", "Failed to create attachment dir: " + base::os_error_text(error));
  };
  std::error_code error;
  stdfs::create_directories(store, error);
  if (error) return failed(error);
  auto store_fd = fs::open_root(store);
  if (!store_fd) return failed(store_fd.error());
  if (::mkdirat(store_fd->get(), session_id.c_str(), 0777) != 0 && errno != EEXIST)
    return failed(std::error_code(errno, std::system_category()));
  auto folder = fs::open_beneath(store_fd->get(), session_id, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return failed(folder.error());
  return std::move(*folder);
}

// Creates `name` in the held `folder` (it must not exist) and writes `bytes` to it. A file
// that failed while written is left in place.
std::expected<void, Refusal> write_copy(int folder, std::string const& name, std::string const& bytes) {
  fs::UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return refuse("write_failed", "Failed to create attachment: " + base::os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto const put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing would loop for ever.
    if (put <= 0)
      return refuse("write_failed", "Failed to write attachment: " + base::os_error_text(put < 0 ? errno : EIO));
    written += static_cast<std::size_t>(put);
  }
  // Writes go straight to the kernel; the close is where a deferred write error shows.
  if (::close(file.release()) != 0)
    return refuse("write_failed", "Failed to flush attachment: " + base::os_error_text(errno));
  return {};
}

std::expected<PreparedUserImageAttachment, Refusal> prepare_one_user_image_attachment(std::string const& session_id,
                                                                                      std::string const& path,
                                                                                      std::string const& raw_name) {
  // The type goes by the last component as sent, before any check of the path; a component
  // that is not UTF-8 carries U+FFFD here, which no accepted extension holds.
  auto extension = user_attachments::accepted_image_extension(raw_name);
  if (!extension) return refuse("invalid_type", "Only image files are allowed");

  auto checked = path_safety::validate_external_read_path(path);
  if (!checked) return refuse("access_denied", "Access denied: " + checked.error());
  auto bytes = read_source(stdfs::path(*checked));
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  auto const store = user_attachments::attachments_folder();
  if (!store) return refuse("storage_unavailable", "Quillop data directory is unavailable");
  auto folder = hold_session_folder(*store, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));

  std::string const id = time::Uuid::random_v4().to_string();
  auto const mime = user_attachments::mime_for_ext(*extension);
  std::string const file_name = id + "." + std::string(user_attachments::extension_for_mime_or_source(mime, *extension));
  if (auto written = write_copy(folder->get(), file_name, *bytes); !written) return std::unexpected(std::move(written.error()));

  return PreparedUserImageAttachment{
      .id = id,
      .name = user_attachments::display_name_for(raw_name),
      .mime_type = std::string(user_attachments::mime_for_ext(*extension)),
      .size_bytes = bytes->size(),
      .relative_path = session_id + "/" + file_name,
  };
}

CommandResult cmd_prepare_user_image_attachments(CommandCall const& call) {
  auto const args = call.args();
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) return framework::command_error(paths.error());
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return framework::command_error(session_id.error());
  if (paths->empty()) return framework::command_error("paths is required");
  if (auto valid = user_attachments::validate_session_segment(*session_id); !valid)
    return framework::command_error(valid.error());

  user_attachments::PrepareUserImageAttachmentsResponse response;
  for (auto const& path : *paths) {
    std::string const raw_name = user_attachments::file_name_of(path);
    auto prepared = prepare_one_user_image_attachment(*session_id, path, raw_name);
    if (prepared) {
      response.attachments.push_back(std::move(*prepared));
    } else {
      response.errors.push_back(PrepareUserImageAttachmentError{
          .path = path,
          .name = raw_name,
          .code = std::move(prepared.error().code),
          .message = std::move(prepared.error().message),
      });
    }
  }
  return user_attachments::to_json(response);
}

}  // namespace

std::vector<framework::Command> attachment_commands() {
  return {framework::on_blocking_pool("cmd_prepare_user_image_attachments", &cmd_prepare_user_image_attachments)};
}

}  // namespace quillop::workspace_files
