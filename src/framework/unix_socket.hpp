#pragma once

// Small blocking helpers for the framework's Unix sockets. Every descriptor is close-on-exec.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillop::framework::unix_socket {

// A connected stream socket, or the system's error text.
std::expected<int, std::string> connect_to(std::filesystem::path const& path);

// A listening socket at `path` that only its owner can connect to: it is bound under a
// temporary name, made 0600 and then renamed into place, so it is never reachable with
// wider permissions. Replaces a file already at `path`. Any path that fits a socket address
// can be bound; a longer one is refused as "socket path too long: <path>".
std::expected<int, std::string> listen_private(std::filesystem::path const& path, int backlog = 64);

// Binds (as `listen_private`) without listening, for callers that hand the descriptor to
// another socket layer.
std::expected<int, std::string> bind_private(std::filesystem::path const& path);

bool write_all(int fd, std::string_view bytes);

// Reads up to and without the next "\n" into `line`; false on end of stream, error or when
// `patience` passes first.
bool read_line(int fd, std::string& line, std::chrono::milliseconds patience);

// True when the connected peer runs as this process's effective user.
bool peer_is_same_user(int fd);

// Succeeds when the connected peer (for a client: the server, as it was when it listened)
// runs as `expected`; otherwise says whose it is: "the peer runs as uid <n>, not as uid <m>".
std::expected<void, std::string> check_peer_user(int fd, uid_t expected);

}  // namespace quillop::framework::unix_socket
