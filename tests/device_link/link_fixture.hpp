#pragma once

// A device link over the fake relay: the service with a manual clock, a scratch config.json,
// a token source the test can switch off, a recording dispatcher and account sync, and the
// relay's event log to wait on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "device_link/service.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::device_link {

namespace json = boost::json;

inline constexpr std::string_view kToken = "tok+/=x-._~";
inline constexpr std::string_view kSelf = "dev-1";

class LinkFixture : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return home_.path() / "config.json"; }
  void write_config(std::string const& text) const {
    test_support::write_file(config_file(), text);
  }

  config::device_identity::DeviceIdentity identity() const {
    return {.device_id = std::string(kSelf),
            .device_name = std::nullopt,
            .platform = "linux-x86_64",
            .os_version = std::nullopt,
            .app_version = "9.9.9"};
  }

  void start(test_support::FakeRelay& relay, std::string base_url = "",
             RelaySocket::Settings socket = {}) {
    if (base_url.empty()) base_url = fmt::format("http://127.0.0.1:{}", relay.port());
    DeviceLinkContext context{
        .runtime = &runtime_,
        .clock = &clock_,
        .timings = timings_,
        .config = config_file(),
        .relay = {.access_token = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
                    if (!signed_in_.load()) co_return std::nullopt;
                    co_return std::string(kToken);
                  },
                  .base_url = [base_url]() -> std::optional<std::string> { return base_url; }},
        .socket = std::move(socket),
        .dispatcher = [this](std::string device, std::string channel,
                             json::value args) -> boost::asio::awaitable<ActionOutcome> {
          dispatched_.fetch_add(1);
          if (channel != "tasks:list") co_return ActionCode{"BAD_REQUEST"};
          co_return json::value(json::object{{"device", device}, {"args", args}});
        },
        .identity =
            [this] {
              return std::expected<config::device_identity::DeviceIdentity, std::string>(
                  identity());
            },
        .sync_remote_control =
            [this](bool enabled) -> boost::asio::awaitable<std::expected<void, std::string>> {
          std::lock_guard lock(mutex_);
          synced_.push_back(enabled);
          if (sync_failure_) co_return std::unexpected(*sync_failure_);
          co_return std::expected<void, std::string>{};
        },
        .activity = activity_source_,
    };
    auto started = DeviceLinkService::start(std::move(context));
    ASSERT_TRUE(started);
    service_ = *started;
  }

  // Waits (bounded only against a hang) until the phase is `phase` with a detail holding `detail`.
  bool wait_phase(LinkPhase phase, std::string_view detail = "") const {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      auto const [now, text] = service_->state()->phase();
      if (now == phase && text.find(detail) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "phase " << phase_text(phase) << " " << detail << " never came; it is "
                  << phase_text(service_->state()->phase().first) << " "
                  << service_->state()->phase().second;
    return false;
  }

  // Waits (bounded only against a hang) until `controller` is linked on the current connection.
  bool wait_linked(std::string const& controller) const {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      auto const ids = service_->state()->controller_ids();
      if (std::find(ids.begin(), ids.end(), controller) != ids.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << controller << " was never linked";
    return false;
  }

  // Opens a link for `controller` through the relay and waits for its accept (`count`-th one).
  void link(test_support::FakeRelay& relay, std::string const& controller, std::size_t count) {
    relay.send(json::object{{"v", 1},
                            {"kind", "link-open"},
                            {"src", controller},
                            {"dst", kSelf},
                            {"payload", json::object{{"protocolVersion", 1}}}});
    auto accept = relay.wait_for_frame("link-accept", count);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->at("dst"), json::value(controller));
  }

  static json::object invoke(std::string id, std::string src, json::value channel,
                             std::string dst = std::string(kSelf)) {
    return {{"v", 1},
            {"kind", "invoke"},
            {"id", std::move(id)},
            {"src", std::move(src)},
            {"dst", std::move(dst)},
            {"payload",
             json::object{{"channel", std::move(channel)}, {"args", json::object{{"n", 1}}}}}};
  }

  std::vector<bool> synced() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }

  test_support::LogCapture logs_;
  test_support::ScratchDir home_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::atomic<bool> signed_in_{true};
  std::atomic<int> dispatched_{0};
  mutable std::mutex mutex_;
  std::vector<bool> synced_;                 // guarded by mutex_
  std::optional<std::string> sync_failure_;  // guarded by mutex_; what the account sync answers
  std::shared_ptr<DeviceLinkService> service_;
  // What `start` hands the service: its timings, and where the activity push reads (no push
  // task without it).
  Timings timings_{};
  std::optional<activity::ActivitySource> activity_source_;

  void TearDown() override {
    if (service_) service_->stop();
  }
};

}  // namespace quillop::device_link
