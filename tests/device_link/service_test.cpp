// The device-link service and its commands: start-up without an identity, the switch with
// its persistence and account sync, revocation through the command, and the status counts.
#include "device_link/service.hpp"
#include "device_link/commands.hpp"

#include "device_link/link_fixture.hpp"
#include "runtime/notify.hpp"
#include "support/command_harness.hpp"

namespace quillop::device_link {
namespace {

using std::chrono::seconds;

class ServiceTest : public LinkFixture {
 protected:
  // A service's context on `runtime`, signed out, with `sync` as its account sync.
  DeviceLinkContext signed_out_context(
      runtime::Runtime& runtime,
      std::function<boost::asio::awaitable<std::expected<void, std::string>>(bool)> sync) {
    return DeviceLinkContext{
        .runtime = &runtime,
        .clock = &clock_,
        .config = config_file(),
        .relay = {.access_token = []() -> boost::asio::awaitable<std::optional<std::string>> {
                    co_return std::nullopt;
                  },
                  .base_url = []() -> std::optional<std::string> { return std::nullopt; }},
        .identity =
            [this] {
              return std::expected<config::device_identity::DeviceIdentity, std::string>(
                  identity());
            },
        .sync_remote_control = std::move(sync)};
  }

  framework::CommandResult call(std::string_view name, json::object args = {}) {
    auto const list = commands();
    return harness_.call(list, name, json::value(std::move(args)));
  }
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(ServiceTest, starts_nothing_without_an_identity_and_every_command_says_so) {
  DeviceLinkContext context{
      .runtime = &runtime_, .clock = &clock_, .config = config_file(), .identity = [] {
        return std::expected<config::device_identity::DeviceIdentity, std::string>(
            std::unexpected(std::string("[file-lock] File busy")));
      }};
  auto started = DeviceLinkService::start(std::move(context));
  ASSERT_FALSE(started);
  EXPECT_TRUE(logs_.contains("[device-link] 本机身份不可用，模块未启动：[file-lock] File busy"));
  EXPECT_EQ(logs_.level_of("本机身份不可用"), log::LogLevel::warn);
  EXPECT_EQ(test_support::error_text(call("cmd_device_link_status")), "远程控制模块未初始化");
  EXPECT_EQ(test_support::error_text(call("cmd_device_link_set_enabled", {{"value", true}})),
            "远程控制模块未初始化");
  EXPECT_EQ(
      test_support::error_text(call("cmd_device_link_revoke_controller", {{"deviceId", "c1"}})),
      "远程控制模块未初始化");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ServiceTest, answers_the_switch_at_once_and_a_failed_account_sync_is_one_warning) {
  test_support::FakeRelay relay;
  signed_in_ = false;
  {
    std::lock_guard lock(mutex_);
    sync_failure_ = "请先登录";
  }
  start(relay);
  ASSERT_TRUE(harness_.app().manage(service_));
  auto answer = call("cmd_device_link_set_enabled", {{"value", true}});
  ASSERT_TRUE(answer) << test_support::error_text(answer);
  EXPECT_EQ(answer->at("enabled"), json::value(true));
  EXPECT_TRUE(logs_.wait_for(log::LogLevel::warn,
                             "[device-link] 服务端远程控制同步失败（本地闸门仍为事实源）：请先登录",
                             seconds(30)));
  EXPECT_EQ(logs_.count("服务端远程控制同步失败"), 1u);
  EXPECT_EQ(synced(), std::vector<bool>{true});
  EXPECT_EQ(json::parse(test_support::read_file(config_file())).at("remoteControlEnabled"),
            json::value(true));
}

// The switch set again while the account sync of an earlier setting still runs (a sync is a
// list of the account's devices, then a change of this one): the account ends with the switch
// that config.json ends with, not with whichever sync finished last.
TEST_F(ServiceTest, leaves_the_account_with_the_last_switch_when_syncs_overlap) {
  struct Case {
    char const* name;
    std::vector<bool> settings;  // in order; the first one's sync is slow
  };
  Case const cases[] = {
      {"on, then off while on is synced", {true, false}},
      {"on, then off and on again while on is synced", {true, false, true}},
  };
  for (auto const& item : cases) {
    SCOPED_TRACE(item.name);
    // One worker: the tasks spawned before a probe have run up to their first wait by the time
    // the probe has run.
    runtime::Runtime runtime({.worker_threads = 1, .name = "dl-sync"});
    auto probe = [&runtime] {
      runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    };
    runtime::Notify release;
    std::mutex mutex;
    std::vector<bool> applied;  // guarded by mutex: the account's switch, in order of change
    std::size_t calls = 0;      // guarded by mutex
    auto context = signed_out_context(
        runtime,
        [&](bool enabled) -> boost::asio::awaitable<std::expected<void, std::string>> {
          bool first = false;
          {
            std::lock_guard lock(mutex);
            first = calls++ == 0;
          }
          if (first) co_await release.notified();
          std::lock_guard lock(mutex);
          applied.push_back(enabled);
          co_return std::expected<void, std::string>{};
        });
    auto started = DeviceLinkService::start(std::move(context));
    ASSERT_TRUE(started);
    auto service = *started;
    ASSERT_TRUE(service->set_enabled(item.settings.front()));
    probe();
    ASSERT_EQ(release.waiter_count(), 1u);
    for (std::size_t n = 1; n < item.settings.size(); ++n)
      ASSERT_TRUE(service->set_enabled(item.settings[n]));
    probe();
    probe();
    release.notify_one();
    // Until only the owner's task is left.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runtime.live_task_count() > 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    service->stop();
    bool const last = item.settings.back();
    EXPECT_EQ(json::parse(test_support::read_file(config_file())).at("remoteControlEnabled"),
              json::value(last));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), last);
  }
}

// The service stopped while an account sync waits on the service: the sync ends as aborted,
// and nothing says it failed.
TEST_F(ServiceTest, a_sync_aborted_by_the_stop_is_no_failed_sync) {
  runtime::Runtime runtime({.worker_threads = 1, .name = "dl-stop"});
  auto const eventually = [](auto const& holds) {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return holds();
  };
  runtime::Notify never;
  auto context = signed_out_context(runtime, [&](bool) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_await never.notified();
        co_return std::expected<void, std::string>{};
      });
  auto started = DeviceLinkService::start(std::move(context));
  ASSERT_TRUE(started);
  auto service = *started;
  ASSERT_TRUE(service->set_enabled(true));
  ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
  service->stop();
  ASSERT_TRUE(eventually([&] { return runtime.live_task_count() == 0; }));
  EXPECT_EQ(logs_.count("服务端远程控制同步失败"), 0u);
}

TEST_F(ServiceTest, leaves_owner_and_account_alone_when_the_switch_cannot_be_persisted) {
  test_support::FakeRelay relay;
  write_config("{damaged");
  start(relay);
  ASSERT_TRUE(harness_.app().manage(service_));
  auto answer = call("cmd_device_link_set_enabled", {{"value", true}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(test_support::error_text(answer).starts_with("[config-io] "))
      << test_support::error_text(answer);
  EXPECT_TRUE(synced().empty());
  EXPECT_EQ(test_support::read_file(config_file()), "{damaged");
  EXPECT_FALSE(call("cmd_device_link_set_enabled", {{"value", "yes"}}));
}

TEST_F(ServiceTest, revokes_through_the_command_and_counts_only_pending_decisions) {
  test_support::FakeRelay relay;
  start(relay);
  ASSERT_TRUE(harness_.app().manage(service_));
  auto revoked = call("cmd_device_link_revoke_controller", {{"deviceId", " c1 "}});
  ASSERT_TRUE(revoked) << test_support::error_text(revoked);
  EXPECT_EQ(revoked->at("revoked"), (json::array{"c1"}));
  EXPECT_EQ(
      test_support::error_text(call("cmd_device_link_revoke_controller", {{"deviceId", " "}})),
      "控制端标识为空");
  EXPECT_FALSE(call("cmd_device_link_revoke_controller"));

  auto& state = *service_->state();
  for (auto id : {"d1", "d2", "d3", "d4"}) state.insert_decision({.id = id});
  state.resolve_decision("d1", true);
  state.resolve_decision("d2", false);
  state.mark_decision_expired("d3");
  auto status = call("cmd_device_link_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("pendingDecisions"), json::value(1));
  EXPECT_EQ(status->at("enabled"), json::value(false));
  write_config(R"({"remoteControlEnabled":1})");
  EXPECT_EQ(call("cmd_device_link_status")->at("enabled"), json::value(false));
}

}  // namespace
}  // namespace quillop::device_link
