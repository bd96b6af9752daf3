// Whose listening socket answers on a port: the table reader on its own, then real sockets
// of this process and of forked process groups.
#include "process/listener_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>

namespace quillop::process {
namespace {

TEST(ListenerTable, only_listening_rows_of_the_port_count_in_either_table_form) {
  // Port 0x7A69 is 31337; state 0A is listening, 01 established.
  std::string const v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:7A69 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:7A69 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:7A69 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:7A6A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
      "   4: 0100007F:7A69 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0\n"
      "   5: 0100007F:7A69 00000000:0000 0A\n"
      "   6: 0100007F:zz69 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1\n";
  EXPECT_EQ(listening_inodes_in_table(v4, 31337), (std::set<uint64_t>{111, 222}));
  EXPECT_EQ(listening_inodes_in_table(v4, 31338), (std::set<uint64_t>{444}));
  EXPECT_TRUE(listening_inodes_in_table(v4, 80).empty());
  std::string const v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:7A69 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 666 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listening_inodes_in_table(v6, 31337), (std::set<uint64_t>{666}));
  EXPECT_TRUE(listening_inodes_in_table("", 31337).empty());
  EXPECT_TRUE(listening_inodes_in_table("header only\n", 31337).empty());
}

// A socket listening on an ephemeral 127.0.0.1 port.
int listen_somewhere(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
    return -1;
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A forked group whose leader holds the listener itself, or leaves it to a second member and
// closes its own copy; the port comes back through a pipe. Ended with its group.
struct ForkedListener {
  explicit ForkedListener(bool leader_holds) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    leader = ::fork();
    if (leader == 0) {
      ::setpgid(0, 0);
      uint16_t chosen = 0;
      int fd = listen_somewhere(chosen);
      if (!leader_holds && ::fork() != 0) ::close(fd);  // the member keeps it
      else if (!leader_holds) {
        for (;;) ::pause();
      }
      (void)!::write(pipe_fds[1], &chosen, sizeof chosen);
      for (;;) ::pause();
    }
    ::setpgid(leader, leader);
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(pipe_fds[0]);
  }
  ~ForkedListener() {
    if (leader <= 0) return;
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
  pid_t leader = -1;
  uint16_t port = 0;
};

TEST(ListenerOwner, tells_the_groups_own_socket_from_another_processes_and_from_none) {
  // The forks first: a child forked later would hold a copy of this process's listener.
  ForkedListener by_leader(true);
  ForkedListener by_member(false);
  ASSERT_NE(by_leader.port, 0);
  ASSERT_NE(by_member.port, 0);
  uint16_t own_port = 0;
  int own = listen_somewhere(own_port);
  ASSERT_GE(own, 0);

  EXPECT_EQ(listener_owner(::getpgrp(), own_port), ListenerOwner::group);
  EXPECT_EQ(listener_owner(by_leader.leader, own_port), ListenerOwner::other);
  EXPECT_EQ(listener_owner(by_leader.leader, by_leader.port), ListenerOwner::group);
  EXPECT_EQ(listener_owner(::getpgrp(), by_leader.port), ListenerOwner::other);
  EXPECT_EQ(listener_owner(by_member.leader, by_member.port), ListenerOwner::group)
      << "held by a member of the group, not its leader";
  EXPECT_EQ(listener_owner(by_leader.leader, by_member.port), ListenerOwner::other);
  EXPECT_EQ(listener_owner(0, own_port), ListenerOwner::other) << "no group holds nothing";

  ::close(own);
  EXPECT_EQ(listener_owner(::getpgrp(), own_port), ListenerOwner::none);
}

}  // namespace
}  // namespace quillop::process
