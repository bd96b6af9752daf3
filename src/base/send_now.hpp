#pragma once

// Sending on a non-blocking path: what a socket takes at this moment, in one call, never
// waiting for room. A writer that keeps its own queue (the bridge, the management API's
// answers) sends straight from its own stack this way and waits only for what is left.

#include <sys/uio.h>

#include <cstddef>
#include <expected>
#include <span>

namespace quillop::base {

// Sends as much of `pieces` on the socket `descriptor` as it takes now (no SIGPIPE; retried
// when a signal interrupts it). The bytes sent, or the error number: EAGAIN when the socket
// takes nothing now (EWOULDBLOCK is given as EAGAIN).
std::expected<std::size_t, int> send_now(int descriptor, std::span<iovec const> pieces);

}  // namespace quillop::base
