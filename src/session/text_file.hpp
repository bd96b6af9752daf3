#pragma once

// Whole-file reads of the index and transcripts that the sidecars write. The readers here
// tell a missing file from one that exists but cannot be read, because the two lead to
// different answers.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillop::session {

// The bytes of the file at `path`, or the error that stopped the read:
// `errc::no_such_file_or_directory` when nothing is there, anything else (a folder in its place, an
// I/O failure) otherwise. Blocking.
std::expected<std::string, std::error_code> read_text_file(std::filesystem::path const& path);

// True for the error `read_text_file` gives when the file does not exist.
bool is_missing_file(std::error_code const& error);

}  // namespace quillop::session
