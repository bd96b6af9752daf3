/*
 * Gathers the pieces into one sendmsg call and repeats it only after an interruption.
 */
#include "base/send_now.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quillop::base {

std::expected<std::size_t, int> send_now(int descriptor, std::span<iovec const> pieces) {
  msghdr message{};
  // sendmsg reads the pieces and never writes them.
  message.msg_iov = const_cast<iovec*>(pieces.data());
  message.msg_iovlen = pieces.size();
  for (;;) {
    auto const sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial send is a success: 300 of 1000 bytes taken returns 300 at once.
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

}  // namespace quillop::base
