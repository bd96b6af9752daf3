#pragma once

// A pseudo-terminal pair as the terminals use it: this process holds only the master side
// (non-blocking, close-on-exec, never this process's controlling terminal); the slave side is
// known by its path alone and is opened by the shell's start itself, so once the shell and its
// descendants are gone the master reads end of file (EIO).

#include "fs/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace quillop::terminal {

struct Pty {
  fs::UniqueFd master;
  std::string slave_path;

  // Opens a pair of `rows` x `cols` (pixel sizes 0). Fails with the error of the call that
  // failed; nothing stays open then.
  static std::expected<Pty, std::error_code> open(std::uint16_t rows, std::uint16_t cols);
};

// Sets the window size of the terminal behind `master` (pixel sizes 0), which also signals
// the terminal's foreground group.
std::expected<void, std::error_code> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

}  // namespace quillop::terminal
