#pragma once

// Reading a whole file the interface asked for, within a size limit, in two steps so that a
// caller can put checks of its own between them (a preview refuses some names before the
// size). Both steps work on one file held open (an `O_PATH` descriptor, from `hold_file` or
// from a resolution beneath a workspace root), so the file checked is the file read. Only
// regular files are read: a named pipe, a socket or a device is refused by the held
// descriptor's status (a held `O_PATH` descriptor is never opened for reading; one held open
// for reading was opened without blocking). A file larger than the limit is refused, never truncated, and costs no
// read; one that grows past the limit while it is read is refused too.
//
// Blocking file work; call on a blocking-pool thread. Thread-safe.

#include "fs/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quillop::workspace_files::bounded_read {

// The step that refused the read, with the system's error number where there is one.
enum class ReadStep {
  status,       // the status of the path (links followed) could not be read
  not_regular,  // it is not a regular file
  too_large,    // it holds more than the limit
  open,         // opening it failed
  read,         // reading it failed
};

struct ReadFault {
  ReadStep step = ReadStep::status;
  int error_number = 0;
};

// The file at `path` (links followed) held as an `O_PATH` descriptor; `status` when there is
// none to hold.
std::expected<quillop::fs::UniqueFd, ReadFault> hold_file(std::filesystem::path const& path);

// The size of the held regular file as its status reports it; `status` or `not_regular`.
std::expected<std::uint64_t, ReadFault> regular_file_size(int held);

// The bytes of the held regular file: at most `limit`, read into a buffer reserved for
// `size_hint` bytes. Refuses with `open`, `not_regular`, `read` or `too_large`.
std::expected<std::string, ReadFault> read_regular_file(int held, std::uint64_t size_hint, std::uint64_t limit);

// "File too large to preview (max <mebibytes> MB)", the words both limits use.
std::string too_large_text(std::uint64_t limit_bytes);

}  // namespace quillop::workspace_files::bounded_read
