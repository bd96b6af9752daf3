#include "runtime/select.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quillop::runtime::detail {

boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    auto winner = co_await (std::move(first) || std::move(second));
    co_return winner.index();
  } catch (boost::asio::multiple_exceptions const& both) {
    // Both failed: the caller's own cancellation, most likely. Report the first as it was.
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace quillop::runtime::detail
