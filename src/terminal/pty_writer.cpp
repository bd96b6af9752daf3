#include "terminal/pty_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillop::terminal {

namespace asio = boost::asio;

PtyWriter::PtyWriter(asio::any_io_executor strand, fs::UniqueFd master)
    : strand_(strand), descriptor_(strand, master.release()) {}

asio::awaitable<std::expected<void, std::string>> PtyWriter::write(std::vector<std::uint8_t> bytes) {
  auto turn = co_await order_.lock();
  // Initiated and cancelled on the strand alone, so `close` from any thread is safe.
  auto self = shared_from_this();
  auto on_strand = asio::co_spawn(strand_, self->write_on_strand(std::move(bytes)), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

asio::awaitable<std::expected<void, std::string>> PtyWriter::write_on_strand(std::vector<std::uint8_t> bytes) {
  auto self = shared_from_this();
  if (closed_)
    co_return std::unexpected(asio::error::make_error_code(asio::error::operation_aborted).message());
  auto [error, written] =
      co_await asio::async_write(descriptor_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) co_return std::unexpected(error.message());
  co_return std::expected<void, std::string>{};
}

void PtyWriter::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    boost::system::error_code ignored;
    self->descriptor_.close(ignored);
  });
}

}  // namespace quillop::terminal
