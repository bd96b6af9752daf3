// The relay socket's dial against a bare listener on 127.0.0.1: a cut ends the dial wherever it
// is, and nothing of a cut dial reaches the relay afterwards.
#include "device_link/relay_socket.hpp"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillop::device_link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Counts the connections that reach it, closing each at once, until it is closed.
asio::awaitable<void> count_connections(tcp::acceptor& acceptor, int& accepted) {
  for (;;) {
    tcp::socket peer(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++accepted;
  }
}

struct DialOutcome {
  std::string failure;
  int accepted = 0;
};

// Dials the listener; with `cut`, the owner gives the dial up (its time-out) while the dial
// still waits for the name lookup: the cut is posted behind the dial's start, so it runs while
// the lookup is outstanding.
DialOutcome dial_listener(bool cut) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto endpoint = parse_relay_address(
      fmt::format("ws://127.0.0.1:{}/device-link", acceptor.local_endpoint().port()));
  EXPECT_TRUE(endpoint.has_value());
  auto socket = RelaySocket::create(io.get_executor(), std::move(*endpoint), {});

  DialOutcome outcome;
  asio::co_spawn(io, count_connections(acceptor, outcome.accepted), asio::detached);
  std::optional<std::string> failure;
  asio::co_spawn(io, socket->dial(), [&](std::exception_ptr error, std::string text) {
    failure = error ? std::string("threw") : std::move(text);
    acceptor.close();
  });
  if (cut) asio::post(io, [&] { socket->cut(); });
  io.run();
  EXPECT_TRUE(failure.has_value());
  outcome.failure = failure.value_or("");
  return outcome;
}

TEST(RelaySocket, a_cut_during_the_name_lookup_ends_the_dial_before_any_connection) {
  auto const outcome = dial_listener(true);
  EXPECT_EQ(outcome.failure, "the connection was cut");
  EXPECT_EQ(outcome.accepted, 0);
}

// The listener counts a dial that is not cut, so the case above would see a connection if one
// were made. It closes the connection before any upgrade answer: the dial fails there.
TEST(RelaySocket, a_dial_that_is_not_cut_reaches_the_listener) {
  auto const outcome = dial_listener(false);
  EXPECT_FALSE(outcome.failure.empty());
  EXPECT_NE(outcome.failure, "the connection was cut");
  EXPECT_EQ(outcome.accepted, 1);
}

}  // namespace
}  // namespace quillop::device_link
