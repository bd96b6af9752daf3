/*
 * Opens, binds and checks Unix stream sockets, and moves bytes over them with blocking loops.
 * Connecting and binding first turn the path into a socket address through one helper, which
 * refuses names too long for it. Binding goes through a temporary name, a mode change and a
 * rename, in that order, and listening builds on it. A descriptor returned with success belongs to
 * the caller; when opening fails part way, it is closed before the error is returned.
 */
#include "framework/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quillop::framework::unix_socket {
namespace {

std::expected<sockaddr_un, std::string> address_of(std::filesystem::path const& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto const& text = path.native();
  // Equality is refused too, since the terminating zero is copied along: on Linux, where the field
  // holds 108 bytes, a path of 107 bytes fits and one of 108 does not.
  if (text.size() >= sizeof address.sun_path)
    return std::unexpected(fmt::format("socket path too long: {}", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads errno, so it has to run before any cleanup call that could overwrite it; callers build the
// text first and close afterwards.
std::string system_error(std::string_view what, std::filesystem::path const& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::expected<int, std::string> connect_to(std::filesystem::path const& path) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket", path));
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0) {
    auto error = system_error("cannot connect to", path);
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<int, std::string> bind_private(std::filesystem::path const& path) {
  // The name clients connect to has to fit an address; the temporary beside it need not.
  if (auto fits = address_of(path); !fits) return std::unexpected(fits.error());
  auto temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  auto address = address_of(temporary);
  // Where the temporary's own name is too long to bind, it is bound through a descriptor of
  // its folder, by a short name of its own in that same folder, so the rename still puts it
  // in place at once. Held until the bind.
  int folder = -1;
  if (!address) {
    static std::atomic<std::uint64_t> counter{0};
    auto const parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The process id and a counter keep concurrent calls apart. With pid 4242 and folder
    // descriptor 7 the first address is /proc/self/fd/7/.4242-0.sock.tmp, 32 bytes however deep
    // the folder lies.
    temporary = parent / fmt::format(".{}-{}.sock.tmp", ::getpid(), counter.fetch_add(1));
    folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(system_error("cannot open the folder of", path));
    address = address_of(fmt::format("/proc/self/fd/{}/{}", folder, temporary.filename().native()));
    if (!address) {
      ::close(folder);
      return std::unexpected(address.error());
    }
  }
  auto close_folder = [&] {
    // The exchange leaves -1 behind, so a second call, as from fail after the bind, closes
    // nothing.
    if (folder >= 0) ::close(std::exchange(folder, -1));
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    auto error = system_error("socket", path);
    close_folder();
    return std::unexpected(error);
  }
  ::unlink(temporary.c_str());
  auto fail = [&](std::string_view what) {
    auto error = system_error(what, path);
    close_folder();
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0) return fail("cannot bind");
  close_folder();
  // Here temporary is the real path even where the bind went through the descriptor, so the mode
  // change and the rename work with the folder already closed.
  if (::chmod(temporary.c_str(), 0600) != 0) return fail("cannot restrict");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot place");
  return fd;
}

std::expected<int, std::string> listen_private(std::filesystem::path const& path, int backlog) {
  auto bound = bind_private(path);
  if (!bound) return bound;
  if (::listen(*bound, backlog) != 0) {
    auto error = system_error("cannot listen on", path);
    ::close(*bound);
    return std::unexpected(error);
  }
  return bound;
}

// A send may take only part: of 10 bytes with 4 taken, the loop goes on with 6. False can
// therefore come after some bytes have gone out. MSG_NOSIGNAL turns a vanished peer into an error
// instead of a SIGPIPE signal.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_line(int fd, std::string& line, std::chrono::milliseconds patience) {
  line.clear();
  // One deadline covers the whole line, so a peer that trickles bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    // One byte at a time, so that nothing beyond the newline is taken from the socket and the next
    // call starts on the next line.
    auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool peer_is_same_user(int fd) {
  return check_peer_user(fd, ::geteuid()).has_value();
}

std::expected<void, std::string> check_peer_user(int fd, uid_t expected) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::unexpected(fmt::format("the peer's user cannot be read: {}", std::strerror(errno)));
  if (credentials.uid != expected)
    return std::unexpected(fmt::format("the peer runs as uid {}, not as uid {}", credentials.uid, expected));
  return {};
}

}  // namespace quillop::framework::unix_socket
