/*
 * Gives account tests one shared set of parts and short helpers around them. manager() builds the
 * service on first use and keeps the result, sign_in() drives a login through it, and stored() and
 * file_text() read back what reached the disk. Coroutines are run to completion on the fixture's
 * runtime through run(), so tests can be written as plain sequential code.
 */
#pragma once

// A manager over the fake account service: a fresh runtime, a manual clock whose system time
// starts at the real time (the fake stamps token expiries with it), a credential file in a
// scratch home, and lock timings short enough for a test.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "net/http_client.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/relay.hpp"
#include "quillop_account/service.hpp"
#include "quillop_account/store.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_account_service.hpp"
#include "support/scratch.hpp"

namespace quillop::quillop_account {

inline std::chrono::milliseconds real_system_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() : clock_(std::chrono::milliseconds(0), real_system_now()) {}

  // With a poll every 20 ms, a wait of 300 ms leaves room for about 15 tries. It is also far
  // shorter than the 90 s after which a lock counts as stale.
  static AccountTimings short_timings() {
    return AccountTimings{.request_timeout = std::chrono::seconds(5),
                          .lock_wait = std::chrono::milliseconds(300),
                          .lock_stale_after = std::chrono::seconds(90),
                          .lock_poll = std::chrono::milliseconds(20)};
  }

  std::filesystem::path store_file() const { return home_ / "credentials" / "quillop-account.json"; }

  // Every call replaces service_, and the manager it returns is not kept in manager_. A test that
  // needs another address or other timings calls this directly; a first call to manager()
  // afterwards still builds its own and replaces the service again.
  std::shared_ptr<QuillopAccountManager> make_manager(std::string base_url, AccountTimings timings = short_timings()) {
    service_ = std::make_unique<QuillopAccountService>(ServiceContext{
        .runtime = &runtime_,
        .clock = &clock_,
        .http = http_,
        .outside = {},
        .timings = timings,
        .store_path = store_file(),
        .base_url = std::move(base_url),
        .device_id = [] { return std::expected<std::string, std::string>("device-1"); },
        .relay = relay_,
    });
    auto made = service_->manager();
    EXPECT_TRUE(made);
    return *made;
  }

  std::shared_ptr<QuillopAccountManager> manager() {
    if (!manager_) manager_ = make_manager(fake_.base_url());
    return manager_;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // An awaitable can only be moved, and it does nothing until something drives it.
    return runtime_.block_on(std::move(work));
  }

  // Signs in with a password through the fake.
  AccountUser sign_in() {
    auto answer = run(manager()->api()->call("POST", "/v1/auth/password/login",
                                             boost::json::value(boost::json::object{{"email", "user@example.com"}}),
                                             std::nullopt));
    EXPECT_TRUE(answer);
    // The login answer is decoded into typed tokens first; completing the sign-in then takes them
    // over together with the email address.
    auto read = api_decode::typed<wire::WireAuthTokens>(*answer);
    EXPECT_TRUE(read);
    auto user = run(manager()->complete_sign_in(std::move(*read), "user@example.com"));
    EXPECT_TRUE(user) << (user ? "" : user.error().message);
    // A failed sign-in marks the test as failed but returns an empty user, so the test body
    // carries on.
    return user ? *user : AccountUser{};
  }

  QuillopCredentialStore stored() const {
    // Reads the file afresh on each call, so it shows what was persisted and not what the manager
    // holds in memory.
    auto record = store::read_store(store_file());
    EXPECT_TRUE(record);
    return record ? *record : QuillopCredentialStore{};
  }

  std::string file_text() const { return test_support::read_file(store_file()); }

  // Declaration order matters. http_ is built from runtime_, and the service keeps pointers to the
  // runtime and the clock. Members are destroyed in reverse, so the fixture drops its manager and
  // service before the parts they use.
  test_support::ScratchDir home_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>(runtime_.io_context());
  std::shared_ptr<relay::RelayTokenCache> relay_ = std::make_shared<relay::RelayTokenCache>();
  test_support::FakeAccountService fake_;
  std::unique_ptr<QuillopAccountService> service_;
  std::shared_ptr<QuillopAccountManager> manager_;
};

}  // namespace quillop::quillop_account
