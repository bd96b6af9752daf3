/*
 * Decides who holds a listening port by matching socket inodes from the TCP tables against the
 * descriptor links of processes. The inodes are collected first, then looked for in the group's
 * leader, then in the other members found by a scan of /proc. These reads happen one after another
 * without a lock, so the answer describes a moving system, and a process that vanishes in between
 * is passed over.
 */
#include "process/listener_owner.hpp"

#include "fs/folder_listing.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillop::process {

namespace {

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_whole(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields are views into `line`, so the text behind it must outlive them. A run of blanks
// counts as one separator.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// The group of a process from its `stat`: the fifth field, counted after the name's ')'.
std::optional<int> group_of(std::string const& stat) {
  // The name may itself contain ')', so the last one is taken. In "12 (a) b) S 1 12" the fields
  // after it are "S", "1" and "12", and the group is the one at index 2.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = fields_of(std::string_view(stat).substr(close + 1));
  if (fields.size() < 3) return std::nullopt;
  int group = 0;
  auto text = fields[2];
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), group);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return group;
}

// A process whose descriptor folder cannot be opened counts as holding none of the sockets.
bool holds_any(int pid, std::set<uint64_t> const& inodes) {
  std::string const folder = fmt::format("/proc/{}/fd", pid);
  auto listing = fs::FolderListing::open(AT_FDCWD, folder.c_str());
  if (!listing) return false;
  while (auto entry = listing->next()) {
    char target[64];
    // readlinkat writes no terminating NUL, so the returned length bounds the text. The buffer has
    // room for the longest socket link, whose inode has 20 digits.
    auto const length = ::readlinkat(listing->fd(), entry->name.data(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(length));
    constexpr std::string_view prefix = "socket:[";
    // "socket:[48213]" yields inode 48213; links to files, pipes and other objects are skipped.
    if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
    auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    uint64_t inode = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error == std::errc{} && end == digits.data() + digits.size() && inodes.contains(inode))
      return true;
  }
  return false;
}

}  // namespace

std::set<uint64_t> listening_inodes_in_table(std::string_view table, uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::set<uint64_t> inodes;
  std::size_t at = table.find('\n');  // the first line names the columns
  // `at` stands on the line break before the row to be read. After a final line break the last
  // pass sees an empty row, which the field count rejects.
  while (at != std::string_view::npos && at < table.size()) {
    auto end = table.find('\n', at + 1);
    auto line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    auto fields = fields_of(line);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (fields.size() < 10 || fields[3] != kListen) continue;
    // Address and port are hexadecimal: "0100007F:1F90" has port 0x1F90, which is 8080. The
    // address part is not looked at, so a listener on another local address matches too.
    auto local = fields[1];
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto hex = local.substr(colon + 1);
    unsigned local_port = 0;
    auto [port_end, port_error] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
    if (port_error != std::errc{} || port_end != hex.data() + hex.size() || local_port != port) continue;
    uint64_t inode = 0;
    auto text = fields[9];
    auto [inode_end, inode_error] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (inode_error == std::errc{} && inode_end == text.data() + text.size() && inode != 0)
      inodes.insert(inode);
  }
  return inodes;
}

std::optional<std::set<uint64_t>> listening_socket_inodes(uint16_t port,
                                                          std::string const& net_folder) {
  auto v4 = read_whole(net_folder + "/tcp");
  auto v6 = read_whole(net_folder + "/tcp6");
  // One readable table is enough, as on a system without IPv6. An empty set therefore means that
  // nothing was found listening, which the caller keeps apart from unreadable tables.
  if (!v4 && !v6) return std::nullopt;
  std::set<uint64_t> inodes;
  if (v4) inodes.merge(listening_inodes_in_table(*v4, port));
  if (v6) inodes.merge(listening_inodes_in_table(*v6, port));
  return inodes;
}

ListenerOwner listener_owner(int group, uint16_t port) {
  auto const inodes = listening_socket_inodes(port);
  if (!inodes) return ListenerOwner::unknown;
  if (inodes->empty()) return ListenerOwner::none;
  // Sockets are listening at this point, but a group id of 0 or less names no group to search for.
  if (group <= 0) return ListenerOwner::other;
  // The leader's pid equals the group id, so it can be checked without the scan of /proc.
  if (holds_any(group, *inodes)) return ListenerOwner::group;
  auto processes = fs::FolderListing::open(AT_FDCWD, "/proc");
  if (!processes) return ListenerOwner::unknown;
  while (auto entry = processes->next()) {
    int pid = 0;
    auto const name = entry->name;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries that are not plain numbers, such as "self", and the leader, which has been
    // checked already.
    if (error != std::errc{} || end != name.data() + name.size() || pid == group) continue;
    auto stat = read_whole(fmt::format("/proc/{}/stat", pid));
    // The group is compared first so that descriptor folders are walked only for members. An
    // unreadable group is an empty optional, which equals no number.
    if (stat && group_of(*stat) == group && holds_any(pid, *inodes)) return ListenerOwner::group;
  }
  return ListenerOwner::other;
}

}  // namespace quillop::process
