#include "base/send_now.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// A connected pair of stream sockets with a small send buffer on the first, closed at the end.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    int const small = 4096;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~SocketPair() {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  std::string receive_all() {
    std::string got;
    char buffer[4096];
    for (;;) {
      auto n = ::recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int ends[2] = {-1, -1};
};

TEST(SendNow, sends_every_piece_in_order_in_one_call) {
  SocketPair pair;
  std::string first = "GET / HTTP/1.1\r\n";
  std::string second = "\r\n";
  iovec const pieces[] = {{first.data(), first.size()}, {second.data(), second.size()}};
  auto sent = quillop::base::send_now(pair.ends[0], pieces);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, first.size() + second.size());
  EXPECT_EQ(pair.receive_all(), first + second);
}

// A full socket takes part of what is given, then nothing: the call never waits for room.
TEST(SendNow, sends_what_a_full_socket_takes_and_then_answers_eagain) {
  SocketPair pair;
  std::vector<char> block(1 << 20, 'x');
  iovec const piece[] = {{block.data(), block.size()}};
  auto first = quillop::base::send_now(pair.ends[0], piece);
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, block.size());
  auto second = quillop::base::send_now(pair.ends[0], piece);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), EAGAIN);
}

// A peer that has gone gives its error number, and the process gets no SIGPIPE (which would
// end this test program).
TEST(SendNow, a_closed_peer_gives_epipe_without_a_signal) {
  SocketPair pair;
  ::close(pair.ends[1]);
  pair.ends[1] = -1;
  char byte = 'x';
  iovec const piece[] = {{&byte, 1}};
  auto sent = quillop::base::send_now(pair.ends[0], piece);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), EPIPE);
}

TEST(SendNow, a_descriptor_that_is_no_socket_gives_its_error) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  char byte = 'x';
  iovec const piece[] = {{&byte, 1}};
  auto sent = quillop::base::send_now(fds[1], piece);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ENOTSOCK);
}

}  // namespace
