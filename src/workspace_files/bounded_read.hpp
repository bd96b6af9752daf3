#pragma once

// Reading a whole file the interface asked for, within a size limit, in two steps so that a
// caller can put checks of its own between them (a preview refuses some names before the
// size). Only regular files are read: a named pipe, a socket or a device is refused, also one
// swapped in between the two steps, because the file is opened without blocking and checked
// again by its handle. A file larger than the limit is refused, never truncated, and costs no
// read; one that grows past the limit while it is read is refused too.
//
// Blocking file work; call on a blocking-pool thread. Thread-safe.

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

// The size of the regular file at `path` as its status reports it (links followed).
std::expected<std::uint64_t, ReadFault> regular_file_size(std::filesystem::path const& path);

// The bytes of the regular file at `path`: at most `limit`, read into a buffer reserved for
// `size_hint` bytes. Refuses with `open`, `not_regular`, `read` or `too_large`.
std::expected<std::string, ReadFault> read_regular_file(std::filesystem::path const& path,
                                                        std::uint64_t size_hint,
                                                        std::uint64_t limit);

// "File too large to preview (max <mebibytes> MB)", the words both limits use.
std::string too_large_text(std::uint64_t limit_bytes);

}  // namespace quillop::workspace_files::bounded_read
