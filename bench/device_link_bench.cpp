// The device link's inbound path under a burst: 10,000 invokes of an unknown channel sent at
// once by the fake relay (Node.js, on 127.0.0.1) to a device-link service of this process,
// each read off the websocket, parsed, gated (config.json read, the sender linked, the id new)
// and answered "BAD_REQUEST" for its channel, against the same relay sending the same 10,000
// frames to a bare Beast websocket client that echoes each one back. The relay times both from
// its first send to the last answer. Goal: the device link at least 0.5x the echo's frames/s.
// The two sides alternate round by round in one run; medians are printed.
//
// Run: build/bench/programs/device_link_bench [rounds]
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_link/service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using namespace quillop;
constexpr int kInvokes = 10'000;
constexpr std::string_view kSelf = "bench-device";

class Relay {
 public:
  explicit Relay(std::filesystem::path state) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    std::vector<std::string> command = {
        "node", std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_relay/fake_relay.js",
        state_.string()};
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("no node");
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream file(state_ / "port");
      if (!(file >> port_)) port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("the relay did not listen");
  }
  ~Relay() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  unsigned port() const { return port_; }

  void act(json::object action) {
    action["seq"] = static_cast<std::int64_t>(actions_.size() + 1);
    actions_.push_back(std::move(action));
    std::ofstream(state_ / "script.json.tmp")
        << json::serialize(json::object{{"actions", actions_}});
    std::filesystem::rename(state_ / "script.json.tmp", state_ / "script.json");
  }

  // Waits for the `count`-th log line holding `needle`; that line.
  json::object wait_for(std::string const& needle, std::size_t count) const {
    for (;;) {
      std::ifstream file(state_ / "requests.jsonl");
      std::string line;
      std::size_t seen = 0;
      while (std::getline(file, line) && !file.eof())
        if (line.find(needle) != std::string::npos && ++seen == count)
          return json::parse(line).as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  json::array actions_;
};

// A bare websocket client that says hello and echoes every invoke back as it is.
void echo_client(unsigned port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.handshake(fmt::format("127.0.0.1:{}", port), "/device-link?access_token=x");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(R"({"v":1,"kind":"hello","payload":{}})")));
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) return;
    auto const text = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text.find(R"("kind":"invoke")") != std::string::npos)
      ws.write(boost::asio::buffer(text), ec);
    if (ec) return;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto const root =
      std::filesystem::temp_directory_path() / fmt::format("device-link-bench-{}", getpid());
  std::filesystem::create_directories(root / "home" / ".quillop");
  setenv("HOME", (root / "home").c_str(), 1);
  auto const config = root / "home" / ".quillop" / "config.json";
  std::ofstream(config) << R"({"remoteControlEnabled":true})";
  {
    Relay link_relay(root / "link-relay");
    Relay echo_relay(root / "echo-relay");
    runtime::Runtime runtime({.worker_threads = 2});
    auto service = device_link::DeviceLinkService::start({
        .runtime = &runtime,
        .clock = &runtime::system_clock(),
        .config = config,
        .relay = {.access_token = []() -> boost::asio::awaitable<std::optional<std::string>> {
                    co_return "t";
                  },
                  .base_url = [port = link_relay.port()]() -> std::optional<std::string> {
                    return fmt::format("http://127.0.0.1:{}", port);
                  }},
        .dispatcher = [](std::string, std::string,
                         json::value) -> boost::asio::awaitable<device_link::ActionOutcome> {
          co_return device_link::ActionCode{"BAD_REQUEST"};
        },
        .identity =
            [] {
              return std::expected<config::device_identity::DeviceIdentity, std::string>(
                  config::device_identity::DeviceIdentity{.device_id = std::string(kSelf),
                                                          .device_name = std::nullopt,
                                                          .platform = "linux-x86_64",
                                                          .os_version = std::nullopt,
                                                          .app_version = "bench"});
            },
    });
    if (!service) return 1;
    link_relay.wait_for("\"kind\\\":\\\"hello\\\"", 1);
    link_relay.act({{"send", json::object{{"v", 1},
                                          {"kind", "link-open"},
                                          {"src", "c1"},
                                          {"payload", json::object{{"protocolVersion", 1}}}}}});
    link_relay.wait_for("link-accept", 1);
    std::thread echo([port = echo_relay.port()] { echo_client(port); });
    echo_relay.wait_for("\"kind\\\":\\\"hello\\\"", 1);

    std::vector<double> link_rates;
    std::vector<double> echo_rates;
    json::object const burst{
        {"invokes", kInvokes}, {"src", "c1"}, {"dst", kSelf}, {"channel", "no:such-channel"}};
    for (int round = 1; round <= rounds; ++round) {
      link_relay.act(burst);
      auto const link_done = link_relay.wait_for("burst-done", static_cast<std::size_t>(round));
      echo_relay.act(burst);
      auto const echo_done = echo_relay.wait_for("burst-done", static_cast<std::size_t>(round));
      auto rate = [](json::object const& done) {
        return kInvokes * 1000.0 /
               std::max<double>(1.0, static_cast<double>(done.at("ms").to_number<double>()));
      };
      link_rates.push_back(rate(link_done));
      echo_rates.push_back(rate(echo_done));
      std::printf("round %d: device link %.0f frames/s, echo %.0f frames/s\n", round,
                  link_rates.back(), echo_rates.back());
    }
    auto const link_median = median(link_rates);
    auto const echo_median = median(echo_rates);
    std::printf(
        "median: device link %.0f frames/s, Beast echo %.0f frames/s, ratio %.2fx (goal >= 0.5x)\n",
        link_median, echo_median, link_median / echo_median);
    (*service)->stop();
    runtime.stop();
    echo_relay.act({{"cut", true}});
    echo.join();
  }
  std::filesystem::remove_all(root);
  return 0;
}
