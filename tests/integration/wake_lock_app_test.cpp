// The wake lock in the staged application against a fake logind on a private system bus: the
// tray's switch and the command with their file, event and inhibition, the restore at the next
// start, the switch without a bus, and the turn monitor holding an inhibition while a session
// sidecar has a turn.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_logind.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using test_support::FakeLogind;
using test_support::PrivateSystemBus;
using test_support::wait_for;

class WakeLockApp : public ::testing::Test {
 protected:
  void launch(std::string const& bus_address, LaunchOptions options = {}) {
    options.environment.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus_address);
    client.reset();
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  json::object call(std::string const& command, json::value args = json::object()) {
    return (*client)->call(command, args);
  }
  json::value click_and_wait() {
    auto clicked = call("__shell.tray_click", json::object{{"id", "force_wake_lock"}});
    EXPECT_EQ(clicked["ok"], true) << json::serialize(clicked);
    auto event = (*client)->wait_for_event("force-wake-lock-changed");
    if (!event) {
      ADD_FAILURE() << "no force-wake-lock-changed event";
      return nullptr;
    }
    return event->at("payload");
  }
  // The tray item's check mark as the tray shows it; null when there is no such item.
  json::value tray_checked(std::string_view id) {
    auto tray = call("__shell.tray");
    if (!tray["result"].is_object()) return nullptr;
    for (auto const& item : tray["result"].as_object().at("items").as_array())
      if (item.is_object() && item.as_object().contains("id") && item.as_object().at("id") == json::value(id))
        return item.as_object().contains("checked") ? item.as_object().at("checked") : json::value();
    return nullptr;
  }
  json::value stored() const {
    auto config = json::parse(read_text(home.data() / "config.json")).as_object();
    return config.contains("forceWakeLock") ? config.at("forceWakeLock") : json::value();
  }
  bool logged(std::string const& text) const {
    return wait_for([&] { return day_logs(home).find(text) != std::string::npos; });
  }
  void quit() {
    EXPECT_EQ(call("__shell.quit")["ok"], true);
    EXPECT_TRUE(app->wait_for_exit().has_value());
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  PrivateSystemBus bus;
  FakeLogind logind{bus.address()};
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(WakeLockApp, the_tray_and_the_command_switch_store_announce_and_inhibit_and_the_next_start_restores) {
  home.write(".quillop/config.json", R"({"uiLanguage":"en-US"})");
  ASSERT_NO_FATAL_FAILURE(launch(bus.address()));
  EXPECT_TRUE(logged("[force-wake-lock] boot hydration: value=false"));
  EXPECT_EQ(tray_checked("force_wake_lock"), false);

  EXPECT_EQ(click_and_wait(), true);
  EXPECT_EQ(stored(), true);
  EXPECT_EQ(tray_checked("force_wake_lock"), true);
  ASSERT_TRUE(wait_for([&] { return logind.calls().size() == 1; }));
  auto first = logind.calls()[0];
  EXPECT_EQ(first.what, "idle");
  EXPECT_EQ(first.who, "Quillop");
  EXPECT_EQ(first.why, "Quillop force wake-lock");
  EXPECT_EQ(first.mode, "block");

  EXPECT_EQ(click_and_wait(), false);
  EXPECT_EQ(stored(), false);
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));

  // True twice: one inhibition, two announcements.
  for (int round = 0; round < 2; ++round) {
    auto answer = call("cmd_set_force_wake_lock", json::object{{"value", true}});
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
    auto event = (*client)->wait_for_event("force-wake-lock-changed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("payload"), true);
  }
  EXPECT_EQ(logind.calls().size(), 2u);
  EXPECT_EQ(stored(), true);
  auto refused = call("cmd_set_force_wake_lock", json::object{{"value", 1}});
  EXPECT_EQ(refused["ok"], false);

  // The end of the application lets the forced inhibition go.
  quit();
  EXPECT_TRUE(wait_for([&] { return logind.released(1); }));

  ASSERT_NO_FATAL_FAILURE(launch(bus.address()));
  EXPECT_TRUE(logged("[force-wake-lock] boot hydration: value=true"));
  ASSERT_TRUE(wait_for([&] { return logind.calls().size() == 3; }));
  EXPECT_EQ(logind.calls()[2].why, "Quillop force wake-lock");
  EXPECT_EQ(tray_checked("force_wake_lock"), true) << "the restored switch shows checked";
  EXPECT_EQ(click_and_wait(), false);
  EXPECT_EQ(tray_checked("force_wake_lock"), false);
  EXPECT_TRUE(wait_for([&] { return logind.released(2); }));
  EXPECT_EQ(stored(), false);
}

TEST_F(WakeLockApp, without_a_system_bus_the_switch_warns_and_still_stores_and_announces) {
  ASSERT_NO_FATAL_FAILURE(launch("unix:path=" + (home.path / "no-bus").string()));
  EXPECT_EQ(click_and_wait(), true);
  EXPECT_EQ(stored(), true);
  EXPECT_TRUE(logged("[force-wake-lock] acquire failed: "));
  EXPECT_TRUE(logged(" — UI shows on but no protection held"));
  EXPECT_TRUE(logind.calls().empty());
}

TEST_F(WakeLockApp, a_session_turn_is_held_while_it_runs_and_let_go_when_idle_and_at_quit) {
  test_support::FakeResources fake;
  auto answer_state = [&](char const* state) {
    json::object answer{{"body", json::object{{"sessionState", state}}}};
    json::object routes{{"GET /api/session-state", json::array{answer}}};
    fake.configure({{"routes", routes}});
  };
  answer_state("starting");
  auto workspace = home.path / "project";
  std::filesystem::create_directories(workspace);
  LaunchOptions options;
  options.executable = app_tree_with_resources(home.path, fake.dir()) / "bin" / "quillop";
  // A tick every 5 s, each question within 1.5 s. A question that a loaded machine answers
  // later counts as idle for that tick, so the checks below wait for states, never for a
  // count of ticks.
  options.environment = {{"QUILLOP_DESKTOP_TIMING_SCALE", "0.5"}};
  ASSERT_NO_FATAL_FAILURE(launch(bus.address(), std::move(options)));
  EXPECT_TRUE(logged("[App] Turn wake-lock monitor spawned"));
  auto ensured = call("cmd_ensure_session_sidecar", json::object{{"sessionId", "s1"},
                                                                 {"workspacePath", workspace.string()},
                                                                 {"ownerType", "tab"},
                                                                 {"ownerId", "t1"}});
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();

  ASSERT_TRUE(wait_for([&] { return logind.held() == 1; }));
  answer_state("idle");
  EXPECT_TRUE(wait_for([&] { return !logind.calls().empty() && logind.held() == 0; }));
  auto const taken_while_starting = logind.calls().size();
  answer_state("running");
  ASSERT_TRUE(wait_for([&] { return logind.calls().size() > taken_while_starting && logind.held() == 1; }));

  quit();
  EXPECT_EQ(logind.held(), 0u);
  auto const calls = logind.calls();
  for (auto const& taken : calls) EXPECT_EQ(taken.why, "active AI turn");
  // Each inhibition was let go by the monitor itself (when idle, and by its end at the quit),
  // before the process ended: every release is in the log.
  auto const logs = day_logs(home);
  std::size_t releases = 0;
  for (auto at = logs.find("[wake-lock] logind inhibitor released: fd="); at != std::string::npos;
       at = logs.find("[wake-lock] logind inhibitor released: fd=", at + 1))
    ++releases;
  EXPECT_EQ(releases, calls.size()) << logs;
}

}  // namespace
}  // namespace quillop::integration
