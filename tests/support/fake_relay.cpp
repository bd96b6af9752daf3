#include "support/fake_relay.hpp"

#include <thread>

#include <boost/json/parse.hpp>

namespace quillop::test_support {
namespace {

std::vector<std::string> arguments(FakeRelay::Options const& options) {
  std::vector<std::string> args = {"--host", options.host};
  if (options.tls) {
    args.insert(args.end(),
                {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
  }
  if (!options.upstream.empty()) args.insert(args.end(), {"--upstream", options.upstream});
  return args;
}

}  // namespace

FakeRelay::FakeRelay(Options options)
    : node_("fake_relay/fake_relay.js", arguments(options), "fake relay") {}

void FakeRelay::set_behaviour(std::string ack, bool pong) {
  ack_ = std::move(ack);
  pong_ = pong;
  write_script();
}

void FakeRelay::act(boost::json::object action) {
  act_together({std::move(action)});
}

void FakeRelay::act_together(std::vector<boost::json::object> actions) {
  for (auto& action : actions) {
    action["seq"] = static_cast<std::int64_t>(actions_.size() + 1);
    actions_.push_back(std::move(action));
  }
  write_script();
}

void FakeRelay::write_script() const {
  node_.script({{"ack", ack_}, {"pong", pong_}, {"actions", actions_}});
}

std::vector<boost::json::object> FakeRelay::frames(std::optional<std::int64_t> connection) const {
  std::vector<boost::json::object> out;
  for (auto const& event : events()) {
    if (event.at("event").as_string() != "frame") continue;
    if (connection && event.at("connection").as_int64() != *connection) continue;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(event.at("text").as_string(), ec);
    if (!ec && parsed.is_object()) out.push_back(parsed.as_object());
  }
  return out;
}

std::optional<std::vector<boost::json::object>> FakeRelay::wait_for(
    std::function<bool(std::vector<boost::json::object> const&)> const& ready,
    std::chrono::milliseconds patience) const {
  auto const give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto log = events();
    if (ready(log)) return log;
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<boost::json::object> FakeRelay::wait_for_frame(
    std::string const& kind, std::size_t count, std::chrono::milliseconds patience) const {
  std::optional<boost::json::object> found;
  auto const ready = [&](std::vector<boost::json::object> const&) {
    std::size_t seen = 0;
    for (auto& frame : frames())
      if (frame.at("kind").as_string() == kind && ++seen == count) {
        found = frame;
        return true;
      }
    return false;
  };
  if (!wait_for(ready, patience)) return std::nullopt;
  return found;
}

std::optional<boost::json::object> FakeRelay::wait_for_event(
    std::string const& event, std::size_t count, std::chrono::milliseconds patience) const {
  std::optional<boost::json::object> found;
  auto const ready = [&](std::vector<boost::json::object> const& log) {
    std::size_t seen = 0;
    for (auto const& entry : log)
      if (entry.at("event").as_string() == event && ++seen == count) {
        found = entry;
        return true;
      }
    return false;
  };
  if (!wait_for(ready, patience)) return std::nullopt;
  return found;
}

}  // namespace quillop::test_support
