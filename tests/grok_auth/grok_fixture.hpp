#pragma once

// A manager over the fake xAI sign-in host: a fresh runtime, a manual clock whose system time
// starts at the real time, the credential file and config.json in a scratch home, lock
// timings short enough for a test, and the fake reached under its real host name.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "grok_auth/manager.hpp"
#include "grok_auth/service.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_xai_service.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {

inline std::chrono::milliseconds real_system_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}

inline XaiSettings fake_xai() {
  return XaiSettings{.auth_origin = "https://auth.x.ai",
                     .api_origin = "https://api.x.ai",
                     .domain = "x.ai",
                     .client_id = "11111111-2222-4333-8444-555555555555"};
}

// Waits (bounded) for a condition another thread or process makes true.
inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  auto const give_up = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class GrokFixture : public ::testing::Test {
 protected:
  GrokFixture() : clock_(std::chrono::milliseconds(0), real_system_now()) {}
  ~GrokFixture() override {
    if (service_) service_->stop();
  }

  static GrokTimings short_timings() {
    return GrokTimings{.request_timeout = std::chrono::seconds(10),
                       .lock_wait = std::chrono::milliseconds(300),
                       .lock_stale_after = std::chrono::seconds(90),
                       .lock_poll = std::chrono::milliseconds(20),
                       .verify_timeout = std::chrono::seconds(15)};
  }

  std::filesystem::path store_file() const { return home_ / "credentials" / "grok-oauth.json"; }
  std::filesystem::path config_file() const { return home_ / "config.json"; }

  std::shared_ptr<GrokAuthManager> manager(XaiSettings xai = fake_xai()) {
    if (manager_) return manager_;
    service_ = std::make_unique<GrokAuthService>(ServiceContext{
        .runtime = &runtime_,
        .clock = &clock_,
        .http = http_,
        .outside = fake_.outside(),
        .timings = timings_,
        .announce_config_changed = [this] { ++announced_; },
        .store_path = store_file(),
        .config_path = config_file(),
        .xai = std::move(xai),
    });
    auto made = service_->manager();
    EXPECT_TRUE(made);
    manager_ = *made;
    return manager_;
  }

  // Stops the manager (its passes and pollers end); the next `manager()` is a new one.
  void drop_manager() {
    if (service_) service_->stop();
    service_.reset();
    manager_.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  GrokCredentialStore stored() const {
    auto record = store::read_store(store_file());
    EXPECT_TRUE(record);
    return record ? *record : GrokCredentialStore{};
  }

  // Moves the clock by `duration` once the poller sleeps on it.
  void advance_when_asleep(std::chrono::milliseconds duration) {
    ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() >= 1; })) << "the poller never slept";
    clock_.advance(duration);
  }

  std::size_t token_polls() const { return fake_.requests_to("POST /oauth2/token").size(); }

  test_support::ScratchDir home_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>(runtime_.io_context());
  test_support::FakeXaiService fake_;
  std::atomic<int> announced_ = 0;
  // What the next `manager()` is made with.
  GrokTimings timings_ = short_timings();
  std::unique_ptr<GrokAuthService> service_;
  std::shared_ptr<GrokAuthManager> manager_;
};

}  // namespace quillop::grok_auth
