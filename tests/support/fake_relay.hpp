#pragma once

// The Node.js relay stand-in (tests/fake_relay/) as a test object: started on a host of
// 127.0.0.0/8, over TLS with a throwaway certificate when asked, scripted through its script
// file (answers to hello and ping, and numbered actions run on its newest connection), and
// read back through its ordered event log. The object ends the process it started (by its
// pid) when it goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/fake_account_service.hpp"
#include "support/node_fake.hpp"

namespace quillop::test_support {

class FakeRelay {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<TestCertificates> tls{};
    // Plain HTTP requests are forwarded here ("http://127.0.0.1:P").
    std::string upstream{};
  };

  FakeRelay() : FakeRelay(Options{}) {}
  explicit FakeRelay(Options options);

  bool running() const { return node_.running(); }
  std::uint16_t port() const { return node_.port(); }

  // "ack" ("hello-ack", "none", "relay-error") and "pong" (true, false); the actions already
  // given are kept.
  void set_behaviour(std::string ack, bool pong);
  // Runs `action` (see the fake's header) once on the newest connection.
  void act(boost::json::object action);
  // Runs `actions` in order, handed over in one write of the script: the relay runs them back
  // to back, with nothing of its own between them.
  void act_together(std::vector<boost::json::object> actions);
  // Sends an envelope (a JSON value) to the newest connection.
  void send(boost::json::value envelope) { act({{"send", std::move(envelope)}}); }

  std::vector<boost::json::object> events() const { return node_.requests(); }
  // The text frames received, parsed, in order (of one connection when given).
  std::vector<boost::json::object> frames(
      std::optional<std::int64_t> connection = std::nullopt) const;
  // Waits up to `patience` until `ready` holds for the event log; the log then.
  std::optional<std::vector<boost::json::object>> wait_for(
      std::function<bool(std::vector<boost::json::object> const&)> const& ready,
      std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
  // Waits for the `count`-th received frame of `kind` (1 = the first); that frame.
  std::optional<boost::json::object> wait_for_frame(
      std::string const& kind, std::size_t count = 1,
      std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
  // Waits for `count` events named `event` (connect, closed, gone, burst-done ...); the last.
  std::optional<boost::json::object> wait_for_event(
      std::string const& event, std::size_t count = 1,
      std::chrono::milliseconds patience = std::chrono::seconds(60)) const;

 private:
  void write_script() const;

  NodeFake node_;
  std::string ack_ = "hello-ack";
  bool pong_ = true;
  boost::json::array actions_;
};

}  // namespace quillop::test_support
