#include "framework/unix_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quillop::framework::unix_socket {
namespace {

TEST(PeerUser, a_peer_of_the_expected_user_passes_and_any_other_is_named) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  uid_t const me = ::geteuid();
  EXPECT_TRUE(check_peer_user(pair[0], me));
  EXPECT_TRUE(peer_is_same_user(pair[0]));
  uid_t const other = me == 65534 ? 1000 : 65534;
  auto const refused = check_peer_user(pair[0], other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the peer runs as uid " + std::to_string(me) + ", not as uid " + std::to_string(other));
  ::close(pair[0]);
  ::close(pair[1]);

  // Not a socket: the credentials cannot be read, which is never a pass.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto const unreadable = check_peer_user(ends[0], me);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("the peer's user cannot be read: ")) << unreadable.error();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace quillop::framework::unix_socket
