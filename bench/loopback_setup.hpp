#pragma once

// What the benchmarks that start fakes of their own on the loopback share: a scratch folder
// made once per program, a free port, and the Node.js program the fakes run under.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

// A fresh folder under the temporary folder, named after `prefix`; made once per program, so
// every caller of one program must pass the same prefix.
inline std::filesystem::path scratch_dir(std::string_view prefix) {
  static std::filesystem::path const dir = [prefix] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// A loopback port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  ::close(fd);
  return ntohs(address.sin_port);
}

// The staged application's Node.js, else the system's.
inline std::string node_program() {
  auto node = std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "nodejs" / "bin" / "node";
  return std::filesystem::exists(node) ? node.string() : std::string("/usr/bin/node");
}

}  // namespace bench
