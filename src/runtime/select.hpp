#pragma once

// Internal: waits for the first of two readiness waits.

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace quillop::runtime::detail {

// Runs both on the caller's executor and returns the index (0 or 1) of the one that
// completed first; the other is cancelled and awaited. Only use it with waits that consume
// nothing, so that cancelling the loser loses nothing. Throws system_error(operation_aborted)
// when the caller is cancelled.
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

}  // namespace quillop::runtime::detail
