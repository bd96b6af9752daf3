#include "terminal/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#include <cstdlib>

namespace quillop::terminal {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

}  // namespace

std::expected<Pty, std::error_code> Pty::open(std::uint16_t rows, std::uint16_t cols) {
  fs::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(last_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(last_error());
  char name[128];
  if (int const failed = ::ptsname_r(master.get(), name, sizeof name); failed != 0)
    return std::unexpected(std::error_code(failed, std::system_category()));
  if (auto sized = resize_pty(master.get(), rows, cols); !sized) return std::unexpected(sized.error());
  // Reads and writes go through the runtime's reactor and must never hold a thread.
  int const flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return Pty{.master = std::move(master), .slave_path = name};
}

std::expected<void, std::error_code> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace quillop::terminal
