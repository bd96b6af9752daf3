#include "workspace_files/plain_files.hpp"

#include "base/os_error.hpp"
#include "framework/shell_open.hpp"
#include "fs/beneath.hpp"
#include "fs/file_io.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "workspace_files/bounded_read.hpp"
#include "workspace_files/file_path_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace quillop::workspace_files::plain_files {
namespace {

namespace stdfs = std::filesystem;
using framework::CommandCall;
using framework::CommandResult;

struct PathArg {
  std::string as_sent;
  stdfs::path normalized;
};

// The "path" argument and the normalised path the shared check answers for it.
std::expected<PathArg, std::string> checked_path(CommandCall const& call) {
  auto path = call.args().required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto normalized = workspace_files::validate_file_path(*path);
  if (!normalized) return std::unexpected(normalized.error());
  return PathArg{.as_sent = std::move(*path), .normalized = std::move(*normalized)};
}

// The file's bytes; nothing when there is no file (`missing`), else the error after
// "Failed to read <path>: ".
struct ReadOutcome {
  std::optional<std::string> bytes;
  std::string error;
  bool missing = false;
};

ReadOutcome read_whole_file(stdfs::path const& path) {
  using bounded_read::ReadStep;
  auto const failed = [](bounded_read::ReadFault fault) {
    ReadOutcome outcome;
    outcome.missing = (fault.step == ReadStep::status || fault.step == ReadStep::open) && fault.error_number == ENOENT;
    switch (fault.step) {
      case ReadStep::not_regular: outcome.error = "Not a regular file"; break;
      case ReadStep::too_large: outcome.error = bounded_read::too_large_text(kReadLimitBytes); break;
      default: outcome.error = base::os_error_text(fault.error_number); break;
    }
    return outcome;
  };
  auto held = bounded_read::hold_file(path);
  if (!held) return failed(held.error());
  // The check again where the held file really lies: a link swapped in on the way after the
  // first check cannot lead the read into a protected folder.
  auto real = fs::real_path_of(held->get());
  if (!real) return failed({.step = ReadStep::status, .error_number = real.error().value()});
  if (auto refused = workspace_files::validate_file_path(real->native()); !refused)
    return ReadOutcome{.bytes = std::nullopt, .error = refused.error(), .missing = false};
  auto size = bounded_read::regular_file_size(held->get());
  if (!size) return failed(size.error());
  if (*size > kReadLimitBytes) return failed({.step = ReadStep::too_large, .error_number = 0});
  auto bytes = bounded_read::read_regular_file(held->get(), *size, kReadLimitBytes);
  if (!bytes) return failed(bytes.error());
  return ReadOutcome{.bytes = std::move(*bytes), .error = {}, .missing = false};
}

// The folder holding `path`'s last component, held open and checked where it really lies
// with that component, so that a change made through it stays out of protected folders
// whatever is renamed or linked meanwhile; the system's error text or the check's refusal.
struct HoldFailure {
  std::string text;
  bool missing = false;  // the folder does not exist
};

std::expected<fs::HeldEntry, HoldFailure> hold_parent_checked(stdfs::path const& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(HoldFailure{base::os_error_text(EINVAL)});
  fs::UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(HoldFailure{base::os_error_text(errno), errno == ENOENT});
  auto real = fs::real_path_of(folder.get());
  if (!real) return std::unexpected(HoldFailure{base::os_error_text(real.error())});
  if (auto refused = workspace_files::validate_file_path((*real / name).native()); !refused)
    return std::unexpected(HoldFailure{refused.error()});
  return fs::HeldEntry{.folder = std::move(folder), .name = std::move(name)};
}

CommandResult read_failure(std::string const& path, std::string const& error) {
  return framework::command_error("Failed to read " + path + ": " + error);
}

// Makes the missing folders of `folder`, each in its parent held open and only after the
// shared path check passed where that parent really lies: a link swapped in on the way cannot
// make folders in a protected place. "Failed to create directory: " + the system's text, or
// the check's refusal.
std::expected<void, std::string> make_folders_checked(stdfs::path const& folder) {
  auto failed = [](int error_number) {
    return std::unexpected("Failed to create directory: " + base::os_error_text(error_number));
  };
  std::vector<std::string> missing;
  stdfs::path existing = folder;
  fs::UniqueFd held;
  while (true) {
    held.reset(::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held) break;
    if (errno != ENOENT || !existing.has_relative_path()) return failed(errno);
    missing.push_back(existing.filename().native());
    existing = existing.parent_path();
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    auto real = fs::real_path_of(held.get());
    if (!real) return failed(real.error().value());
    if (auto refused = workspace_files::validate_file_path((*real / *name).native()); !refused)
      return std::unexpected(refused.error());
    if (::mkdirat(held.get(), name->c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
    fs::UniqueFd next(::openat(held.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return failed(errno);
    held = std::move(next);
  }
  return {};
}

}  // namespace

CommandResult cmd_write_workspace_file(CommandCall const& call) {
  auto path = checked_path(call);
  if (!path) return framework::command_error(path.error());
  auto content = call.args().required<std::string>("content");
  if (!content) return framework::command_error(content.error());

  auto const write_failure = [&](std::string const& error) {
    return framework::command_error("Failed to write " + path->as_sent + ": " + error);
  };
  std::error_code error;
  if (auto const parent = path->normalized.parent_path(); !parent.empty() && parent != path->normalized) {
    if (auto made = make_folders_checked(parent); !made) return framework::command_error(made.error());
  }
  // The sibling goes where the file really is: renaming over a link would replace the link,
  // not the file it names.
  stdfs::path const real = stdfs::weakly_canonical(path->normalized, error);
  if (error) return write_failure(base::os_error_text(error));
  if (auto refused = workspace_files::validate_file_path(real.native()); !refused)
    return framework::command_error(refused.error());
  auto held = hold_parent_checked(real);
  if (!held) return framework::command_error(held.error().text);
  int const folder = held->folder.get();
  if (struct stat present {}; ::fstatat(folder, held->name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 &&
                              !S_ISREG(present.st_mode))
    return write_failure(S_ISDIR(present.st_mode) ? base::os_error_text(EISDIR) : "Not a regular file");

  stdfs::path const target = fs::path_through(folder, held->name);
  auto written = fs::write_file_atomically(target, *content, fs::options_keeping_mode(target));
  if (!written) return write_failure(base::os_error_text(written.error().error));
  return CommandResult(nullptr);
}

CommandResult cmd_read_workspace_file(CommandCall const& call) {
  auto path = checked_path(call);
  if (!path) return framework::command_error(path.error());
  auto read = read_whole_file(path->normalized);
  if (read.missing) return CommandResult(nullptr);
  if (!read.bytes) return read_failure(path->as_sent, read.error);
  if (auto fault = text::utf8_fault_text(*read.bytes))
    return read_failure(path->as_sent, "File is not valid UTF-8: " + *fault);
  return boost::json::value(std::move(*read.bytes));
}

CommandResult cmd_read_file_base64(CommandCall const& call) {
  auto path = checked_path(call);
  if (!path) return framework::command_error(path.error());
  auto read = read_whole_file(path->normalized);
  if (!read.bytes) return read_failure(path->as_sent, read.error);
  return boost::json::value(text::base64_encode(*read.bytes));
}

CommandResult cmd_delete_workspace_file(CommandCall const& call) {
  auto path = checked_path(call);
  if (!path) return framework::command_error(path.error());
  auto held = hold_parent_checked(path->normalized);
  if (!held) {
    if (held.error().missing) return boost::json::value(false);
    return framework::command_error("Failed to delete " + path->as_sent + ": " + held.error().text);
  }
  if (::unlinkat(held->folder.get(), held->name.c_str(), 0) == 0) return boost::json::value(true);
  if (errno == ENOENT) return boost::json::value(false);
  return framework::command_error("Failed to delete " + path->as_sent + ": " + base::os_error_text(errno));
}

CommandResult cmd_open_file(CommandCall const& call) {
  auto path = call.args().required<std::string>("path");
  if (!path) return framework::command_error(path.error());
  std::error_code error;
  stdfs::path const canonical = stdfs::canonical(*path, error);
  if (error) return framework::command_error("Invalid path '" + *path + "': " + base::os_error_text(error));
  if (!stdfs::is_regular_file(canonical, error)) return framework::command_error("Not a file: " + canonical.string());
  auto const opener = call.app.try_state<framework::ShellOpen>();
  if (!opener) return framework::command_error("Failed to open " + canonical.string() + ": no opener is registered");
  auto opened = opener->open(text::decode_utf8_lossy(canonical.native()));
  if (!opened) return framework::command_error("Failed to open " + canonical.string() + ": " + opened.error());
  return CommandResult(nullptr);
}

}  // namespace quillop::workspace_files::plain_files
