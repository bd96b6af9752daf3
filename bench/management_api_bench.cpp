// The management API server against a bare Beast server answering the same bytes on the same
// runtime: 16 keep-alive clients, each sending its requests one after another, with the
// authenticated request the sidecars send. Prints the rate and the 99th-percentile latency
// of each, and their ratios (the server is meant to keep at least 0.8 of the bare rate and
// at most 1.5 times its p99).
#include "net/management_api/server.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Together the clients send 3,200 untimed requests and then 320,000 timed ones per call of
// `drive`.
constexpr int clients = 16;
constexpr int warm_up = 200;
constexpr int requests_per_client = 20'000;
// Makes an awaited operation return its error code as a value, so a closed connection ends a loop
// instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers requests on one connection until a read or write fails or the client asks to close.
asio::awaitable<void> serve_bare(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection, because a read may take in bytes that belong to the next
  // request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"ok":true})";
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it has to follow the assignment; a client on a
    // kept-alive connection needs it to know where the answer ends.
    response.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_ec || !request.keep_alive()) break;
  }
}

// The coroutine holds its own share of the acceptor, which therefore stays alive while it waits.
asio::awaitable<void> accept_bare(std::shared_ptr<tcp::acceptor> acceptor,
                                  runtime::Runtime* runtime) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto connection = serve_bare(std::move(socket));
    // Detached, so the loop returns to accepting at once and the connections are served side by
    // side.
    runtime->spawn(std::move(connection)).detach();
  }
}

struct Result {
  double rate = 0;
  double p99_us = 0;
};

// Opens one connection per thread, warms each up, releases them together and merges their
// latencies. The caller's `request` is shared by reference, which is fine because the threads only
// read it and are joined here.
Result drive(std::uint16_t port, std::string const& request) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Used for blocking calls alone, so nobody has to run it.
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      socket.set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      auto once = [&] {
        asio::write(socket, asio::buffer(request));
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        // A refused request would otherwise count as a fast answer and flatter the figures.
        if (response.result_int() != 200) std::abort();
      };
      for (int i = 0; i < warm_up; ++i) once();
      // Announced only after the warm-up, so connecting and the first requests stay out of the
      // timed span.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // The outer vector has its final size before any thread starts and each thread writes only
      // to its own element, so no lock is needed.
      auto& mine = latencies[c];
      // Avoids reallocation in the middle of the measured run.
      mine.reserve(requests_per_client);
      for (int i = 0; i < requests_per_client; ++i) {
        auto before = Clock::now();
        once();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  // Read before the flag is raised, so no timed request can begin earlier than the span used for
  // the rate.
  start = Clock::now();
  go.store(true);
  for (auto& thread : threads) thread.join();
  // Runs until the slowest client is done. 320,000 requests in 8 s would be 40,000 per second; the
  // p99 is the sorted sample at index 316,799, the whole part of 319,999 × 0.99.
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  return Result{
      .rate = static_cast<double>(all.size()) / seconds,
      .p99_us = all[static_cast<std::size_t>(static_cast<double>(all.size() - 1) * 0.99)]};
}

}  // namespace

int main() {
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "bench"});

  // The route is added first, because the router is then moved into the server.
  net::management_api::Router router;
  auto added = router.add(net::management_api::Route{
      .method = "POST",
      .path = "/bench/ping",
      .body = net::management_api::BodyUse::none,
      .handler = [](net::management_api::Request) -> asio::awaitable<net::management_api::Answer> {
        co_return net::management_api::json_answer(boost::json::object{{"ok", true}});
      }});
  if (!added) return 1;
  auto server = net::management_api::start_management_api(runtime, std::move(router));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }

  // Port 0 lets the system choose, and the next statement asks which port it was. The acceptor
  // listens from here on, so clients can connect even before the accepting task first runs.
  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto bare_port = acceptor->local_endpoint().port();
  auto accepting = accept_bare(acceptor, &runtime);
  auto bare_task = runtime.spawn(std::move(accepting));

  // The doubled braces are the formatter's escape for a literal `{}`, the two bytes that
  // Content-Length announces.
  auto request_for = [](std::uint16_t port, std::string const& token) {
    return fmt::format(
        "POST /bench/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        port, token);
  };
  // The same bytes to both, token included: the bare server reads and ignores it.
  auto token = (*server)->token();
  // The bare server is measured before and after the API and averaged, so a steady drift of the
  // machine weighs on both sides. Rates of 50,000 and 46,000 average 48,000; an API rate of 40,000
  // then gives 0.83.
  auto bare = drive(bare_port, request_for(bare_port, token));
  auto api = drive((*server)->port(), request_for((*server)->port(), token));
  auto bare_again = drive(bare_port, request_for(bare_port, token));
  bare.rate = (bare.rate + bare_again.rate) / 2;
  bare.p99_us = (bare.p99_us + bare_again.p99_us) / 2;

  fmt::print("bare beast       {:>10.0f} req/s   p99 {:>8.1f} us\n", bare.rate, bare.p99_us);
  fmt::print("management api   {:>10.0f} req/s   p99 {:>8.1f} us\n", api.rate, api.p99_us);
  fmt::print("rate ratio {:.2f} (goal >= 0.80), p99 ratio {:.2f} (goal <= 1.50)\n",
             api.rate / bare.rate, api.p99_us / bare.p99_us);
  // The accept loop and the API server are told to stop before the runtime they run on.
  bare_task.abort();
  (*server)->stop();
  runtime.stop();
  return 0;
}
