#pragma once

// Sidecar-like load on the management API: keep-alive HTTP/1.1 connections that post with the
// launch's token and a sidecar generation, and a hammer that runs them side by side and
// measures each answer. Header-only, for the route benchmarks.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Steady = std::chrono::steady_clock;

inline double micros_since(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

// One keep-alive connection to the management API, as a sidecar holds it.
class Connection {
 public:
  Connection(std::uint16_t port, std::string token, std::uint64_t generation)
      : socket_(io_), token_(std::move(token)), generation_(generation) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  // Whether the answer was 200 with "ok" true.
  bool post(std::string const& target, std::string const& body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, host_);
    request.set(http::field::authorization, "Bearer " + token_);
    request.set("x-quillop-sidecar-generation", std::to_string(generation_));
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.keep_alive(true);
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response.result_int() == 200 && response.body().find("\"ok\":true") != std::string::npos;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string token_;
  std::uint64_t generation_;
  std::string host_;
};

struct Load {
  double rate = 0;  // requests per second over all clients
  std::vector<double> latencies;
  int failures = 0;
};

// Every connection sending `requests` posts one after the other, all connections at once.
inline Load hammer(std::vector<std::unique_ptr<Connection>>& connections, std::string const& target,
                   std::string const& body, int requests) {
  std::vector<std::vector<double>> each(connections.size());
  std::atomic<int> failures = 0;
  std::barrier start(static_cast<std::ptrdiff_t>(connections.size()) + 1);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connections.size(); ++c) {
    threads.emplace_back([&, c] {
      each[c].reserve(static_cast<std::size_t>(requests));
      start.arrive_and_wait();
      for (int i = 0; i < requests; ++i) {
        auto const begin = Steady::now();
        if (!connections[c]->post(target, body)) ++failures;
        each[c].push_back(micros_since(begin));
      }
    });
  }
  start.arrive_and_wait();
  auto const began = Steady::now();
  for (auto& thread : threads) thread.join();
  double const seconds = micros_since(began) / 1e6;
  Load load;
  for (auto& samples : each) load.latencies.insert(load.latencies.end(), samples.begin(), samples.end());
  load.rate = static_cast<double>(load.latencies.size()) / seconds;
  load.failures = failures;
  return load;
}

}  // namespace bench
