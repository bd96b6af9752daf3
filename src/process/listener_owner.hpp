#pragma once
// Whose listening socket answers on a loopback port: the TCP tables of `/proc/net` name the
// socket's inode, and a process holds it when one of its descriptors in `/proc/<pid>/fd` is
// that socket. A connection that succeeds proves only that someone listens; this tells our
// own child from another program that took the port first.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillop::process {

// The inodes of the sockets listening on `port` (any local address, IPv4 and IPv6) in the
// tables `tcp` and `tcp6` under `net_folder` ("/proc/net"); nothing when neither table can be
// read.
std::optional<std::set<uint64_t>> listening_socket_inodes(uint16_t port,
                                                          std::string const& net_folder = "/proc/net");

// The inodes of one `/proc/net/tcp` table's text whose state is listening on `port`.
std::set<uint64_t> listening_inodes_in_table(std::string_view table, uint16_t port);

enum class ListenerOwner {
  group,    // a process of the group holds a socket listening on the port
  other,    // sockets listen on the port, none of them the group's
  none,     // nothing listens on the port
  unknown,  // the system's tables cannot be read
};

// Who holds the port's listening sockets, asked of the group `group`: its leader first, then
// every process whose group it is.
ListenerOwner listener_owner(int group, uint16_t port);

}  // namespace quillop::process
