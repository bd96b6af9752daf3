/*
 * Shared base for notification tests: the constructor registers the services with the application
 * and hooks a sink that records events, call() runs a command through the harness, and
 * events_named() and shown() read back the results. The settings file is removed before and after
 * each test, so a test without write_config sees the defaults.
 */
#pragma once
// A headless application with the notifications plugin, the notification service on a manual
// clock and the launcher badge, the events it emits recorded, and the settings file of the
// program's temporary home written per test.

#include "framework/app.hpp"
#include "framework/app_badge.hpp"
#include "framework/command.hpp"
#include "framework/events.hpp"
#include "framework/recorded_plugins.hpp"
#include "notification/commands.hpp"
#include "notification/notification_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillop::notification::testing {

// HOME must be set, as a path cannot be built from a null pointer.
inline std::filesystem::path config_path() {
  return std::filesystem::path(std::getenv("HOME")) / ".quillop" / "config.json";
}

// Rewrites an existing file in place instead of replacing it. The stream is a temporary, so the
// text is written out and the file closed before this returns, and binary mode keeps bytes such as
// a byte-order mark as given.
inline void write_config(std::string const& text) {
  std::filesystem::create_directories(config_path().parent_path());
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
}

class NotificationFixture : public ::testing::Test {
 protected:
  NotificationFixture() : harness_(runtime_) {
    std::filesystem::remove(config_path());
    app().manage(notifications_);
    app().manage(service_);
    app().manage(badge_);
    app().events().add_sink([this](framework::EmittedEvent const& event) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event.name, event.payload);
    });
  }
  ~NotificationFixture() override { std::filesystem::remove(config_path()); }

  framework::AppHandle app() const { return harness_.app(); }

  framework::CommandResult call(std::string_view name, boost::json::value args = boost::json::object()) {
    return harness_.call(commands(), name, framework::Payload(std::move(args)));
  }

  // Returns a copy taken under the lock, so callers can walk it while further events arrive.
  std::vector<std::pair<std::string, boost::json::value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<boost::json::value> events_named(std::string_view name) const {
    std::vector<boost::json::value> out;
    for (auto const& [event, payload] : events())
      if (event == name) out.push_back(payload);
    return out;
  }
  // Holds the toasts since the test began; compare sizes to see what one call added.
  boost::json::array shown() const { return notifications_->to_json(); }

  // The order of the members matters: harness_ is built from runtime_ and service_ from clock_, so
  // each source comes first. mutex_ and events_ stand before harness_ and thus outlive it, which
  // the sink needs.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, boost::json::value>> events_;
  test_support::CommandHarness harness_;
  std::shared_ptr<framework::Notifications> notifications_ = std::make_shared<framework::Notifications>();
  std::shared_ptr<NotificationService> service_ = std::make_shared<NotificationService>(clock_);
  std::shared_ptr<framework::AppBadge> badge_ = std::make_shared<framework::AppBadge>();
};

}  // namespace quillop::notification::testing
