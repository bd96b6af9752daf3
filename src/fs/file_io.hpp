#pragma once

// Whole-file reads and whole-file replacements: the one reader and the one writer of every
// area above this one (time/ sits below and keeps its own reader).
//
// A replacement never shows a partial file: the bytes go to a fresh temporary sibling
// (".<name>.quillop-<pid>-<counter>.tmp", created exclusively, never through a link, and
// close-on-exec; a name already taken moves on to the next counter), which is
// renamed over the target; the target holds the old or the whole new bytes at every moment.
// How much survives a crash is the caller's choice (`Durability`). A failed replacement
// leaves the target as it was and removes its temporary.
//
// Every function blocks its thread on file work and may be called from any thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillop::fs {

// The bytes of the regular file at `path` (a link to one is followed), or the error that
// stopped the read: `errc::no_such_file_or_directory` when nothing is there, `is_a_directory`
// for a folder, `invalid_argument` for a pipe, socket or device in its place (opened without
// waiting on it, never read), anything else (a missing permission, an I/O failure)
// otherwise. A file that grows or shrinks while it is read is read to the end it has then.
std::expected<std::string, std::error_code> read_file(std::filesystem::path const& path);

// What `read_regular_file` does with a link at the path's last component.
enum class LastLink { follow, refuse };

// The bytes of the regular file at `path`, opened without waiting on a pipe or a device put
// in its place (for trees a user or a cloned repository fills): `too_many_symbolic_link_levels`
// for a refused link, `is_a_directory` for a folder, `invalid_argument` for anything else that
// is not a regular file, otherwise as `read_file` (which is this with links followed).
std::expected<std::string, std::error_code> read_regular_file(std::filesystem::path const& path, LastLink last_link);

// The reason a `read_regular_file` failed, in words: "not a regular file (a pipe, socket or
// device)", "a symbolic link, not followed", otherwise the system's text.
std::string regular_file_error_text(std::error_code const& error);

// Writes all of `bytes` to `fd`, resuming after a partial write or a signal; false with
// `errno` saying why (`EIO` for a write that took nothing and gave no reason).
bool write_all(int fd, std::string_view bytes);

// True for the error `read_file` gives when the file does not exist.
bool is_missing_file(std::error_code const& error);

// What a replacement flushes to the storage device before it reports success.
enum class Durability {
  // Nothing: after a crash the target may hold its old bytes (never a partial file).
  none,
  // The new bytes, before the rename: the target never names an empty or partial file.
  file,
  // The new bytes, and the folder after the rename: the replacement itself survives a crash.
  file_and_folder,
};

// The step of a replacement that failed.
enum class WriteStep {
  create_temporary,  // creating the temporary sibling (also a target without a file name)
  write_temporary,   // writing or closing it
  sync_temporary,    // flushing it
  replace,           // renaming it over the target
  open_folder,       // opening the folder to flush it (the target is already replaced)
  sync_folder,       // flushing the folder (the target is already replaced)
};

struct WriteFailure {
  WriteStep step = WriteStep::create_temporary;
  std::error_code error;
};

// How `WriteOptions::mode` becomes the new file's mode.
enum class ModeRule {
  less_umask,  // as a newly created file gets it
  exact,       // the umask left out: for a writer that keeps the target's former mode
};

struct WriteOptions {
  Durability durability = Durability::none;
  // The new file's mode before the umask; the target's former mode is not kept.
  mode_t mode = 0666;
  // For a writer that holds the target's lock folder (so no other writer can meet it there):
  // the temporary is the target's name with this suffix, and one that a crash left behind is
  // removed and made anew, so the next write cleans up after the crashed one. Empty: a fresh
  // unique name.
  std::string_view locked_temporary_suffix = {};
  ModeRule mode_rule = ModeRule::less_umask;
  // For a writer whose temporary's name is part of its file format (a name it chose to be
  // unique itself): the temporary is this file name in the target's folder, created
  // exclusively and never through a link; a name already taken fails the write at
  // `create_temporary`, nothing there is removed. Empty: the rules above decide.
  std::string_view temporary_name = {};
};

// Options whose new file keeps the permission bits of the regular file at `target` (links
// followed), exactly; the defaults when there is none there.
WriteOptions options_keeping_mode(std::filesystem::path const& target);

// Replaces the file at `path` with `bytes` (mode 0666 less the umask); the error of the step
// that failed.
std::expected<void, std::error_code> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                           Durability durability);

// The same with a mode of the caller's; the failure names its step, for callers whose texts
// tell the steps apart.
std::expected<void, WriteFailure> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                        WriteOptions const& options);

// A replacement in two halves, for a caller with a step of its own between writing the new
// bytes and putting them in place (a compare with the current content, a backup copy):
// `stage` writes and, as the durability asks, flushes the temporary sibling; `commit` renames
// it over the target and flushes the folder. A staged write that is dropped uncommitted
// removes its temporary. Move-only.
class StagedWrite {
 public:
  static std::expected<StagedWrite, WriteFailure> stage(std::filesystem::path const& target, std::string_view bytes,
                                                        WriteOptions const& options);

  // The same, running `while_flushing` once the bytes are written and their way to the
  // device has begun, before the flush is waited for: a caller's own work then costs no time
  // beside the device's. Runs only when the bytes were written; on this thread.
  static std::expected<StagedWrite, WriteFailure> stage(std::filesystem::path const& target, std::string_view bytes,
                                                        WriteOptions const& options,
                                                        std::function<void()> const& while_flushing);

  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&&) = delete;
  StagedWrite(StagedWrite const&) = delete;
  StagedWrite& operator=(StagedWrite const&) = delete;
  ~StagedWrite();

  std::filesystem::path const& target() const { return target_; }
  std::filesystem::path const& temporary() const { return temporary_; }

  // Puts the staged bytes in place. Afterwards the temporary is gone whatever the outcome;
  // a second call fails with `replace` and EINVAL.
  std::expected<void, WriteFailure> commit();

 private:
  StagedWrite(std::filesystem::path target, std::filesystem::path temporary, Durability durability);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  Durability durability_;
  bool pending_ = true;
};

// "." + `file_name` + ".quillop-" + `process_id` + "-" + `counter` + ".tmp": the name of a
// replacement's temporary sibling.
std::string temporary_sibling_name(std::string_view file_name, std::int64_t process_id, std::uint64_t counter);

}  // namespace quillop::fs
