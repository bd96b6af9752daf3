// The forced switch over a headless application and a fake logind: the stored choice, the
// switch's four steps in order, the start-up restore and the command.
#include "wake_lock/force_wake_lock.hpp"

#include "framework/command.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_logind.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "wake_lock/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillop::wake_lock {
namespace {

using test_support::FakeLogind;
using test_support::LogCapture;
using test_support::PrivateSystemBus;
using test_support::ScopedVariable;
using test_support::wait_for;

// A home of its own, a headless application with the tray's check item (and, unless told
// otherwise, the forced lock's state), the events it emits, and a fake logind.
class ForceWakeLock : public ::testing::Test {
 protected:
  void SetUp() override { build(true); }

  // Can be called again within a test to replace the application that SetUp built; the new one
  // takes over `app`.
  void build(bool with_state, bool with_tray = true) {
    framework::Builder builder;
    if (with_state) builder.manage(std::make_shared<ForceWakeLockState>());
    app = std::move(*builder.build(
        {.package = {"Quillop", "1", "id"}, .bridge_folder = home.path(), .log_folder = {}, .runtime = &runtime}));
    // Events may come from another thread, as the command does its work off the test's thread, so
    // the list is locked. Each entry joins name and payload, for example
    // force-wake-lock-changed=true.
    app->handle().events().add_sink([this](framework::EmittedEvent const& event) {
      std::lock_guard lock(mutex);
      events.push_back(event.name + "=" + boost::json::serialize(event.payload));
    });
    if (!with_tray) return;
    framework::TrayAttributes tray;
    // The id is the one checked() looks up. The item starts unchecked, so a checked item later on
    // is the switch's doing.
    tray.menu.items = {framework::MenuItem::check("force_wake_lock", "Prevent computer sleep", false)};
    ASSERT_TRUE(app->handle().create_tray(std::move(tray)).has_value());
  }
  std::filesystem::path config_path() const { return home.path() / ".quillop" / "config.json"; }
  // The .quillop folder does not exist in a fresh home, so it is made first; making it again does
  // no harm.
  void write_config(std::string const& text) const {
    std::filesystem::create_directories(config_path().parent_path());
    test_support::write_file(config_path(), text);
  }
  std::string config_text() const { return test_support::read_file(config_path()); }
  // Follows the tray's menu and the item without a check, so it needs an application built with
  // its tray.
  bool checked() const { return app->handle().tray_menu()->find("force_wake_lock")->checked(); }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(mutex);
    return events;
  }
  framework::AppHandle handle() const { return app->handle(); }

  // These are built in order and before SetUp: the folder before HOME points to it, and the bus
  // before the fake logind and the address variable that use it. The application therefore finds
  // both variables already set.
  test_support::ScratchDir home;
  ScopedVariable home_variable{"HOME", home.path().string()};
  PrivateSystemBus bus;
  FakeLogind logind{bus.address()};
  ScopedVariable bus_address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  runtime::Runtime runtime;
  std::unique_ptr<framework::App> app;
  mutable std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(ForceWakeLock, reads_the_stored_choice_as_on_only_for_the_boolean_true) {
  struct Case {
    char const* name;
    std::optional<std::string> config;
    bool on;
  };
  // Only a real boolean counts. A leading byte-order mark is skipped, while a key named twice is
  // refused even though both values are true.
  Case const cases[] = {
      {"no file", std::nullopt, false},
      {"true", R"({"forceWakeLock":true,"theme":"dark"})", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"forceWakeLock\":true}", true},
      {"false", R"({"forceWakeLock":false})", false},
      {"null", R"({"forceWakeLock":null})", false},
      {"absent", R"({"uiLanguage":"en-US"})", false},
      {"the text true", R"({"forceWakeLock":"true"})", false},
      {"named twice", R"({"forceWakeLock":true,"forceWakeLock":true})", false},
      {"not JSON", "{forceWakeLock:true", false},
  };
  for (auto const& c : cases) {
    // Clears the file of the case before, so a case without a config runs with no file at all.
    std::filesystem::remove(config_path());
    if (c.config) write_config(*c.config);
    EXPECT_EQ(should_force_wake_lock(), c.on) << c.name;
  }
  ScopedVariable no_home("HOME", std::nullopt);
  EXPECT_FALSE(should_force_wake_lock());
}

TEST_F(ForceWakeLock, switching_on_twice_takes_one_inhibition_and_still_stores_syncs_and_announces) {
  write_config(R"({"theme":"dark","uiLanguage":"en-US"})");
  apply_force_wake_lock(handle(), true);
  apply_force_wake_lock(handle(), true);
  auto calls = logind.calls();
  // The second switch on finds the inhibition held and asks for no other, yet the remaining steps
  // run again, which is why two events are expected below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].why, "Quillop force wake-lock");
  EXPECT_EQ(logind.held(), 1u);
  EXPECT_TRUE(checked());
  EXPECT_EQ(emitted(), (std::vector<std::string>{"force-wake-lock-changed=true", "force-wake-lock-changed=true"}));
  auto config = boost::json::parse(config_text()).as_object();
  EXPECT_EQ(config.at("forceWakeLock"), true);
  // A key the switch does not own survives the write: the file is updated, not replaced by a
  // single entry.
  EXPECT_EQ(config.at("uiLanguage"), "en-US");

  apply_force_wake_lock(handle(), false);
  // The fake logind notices the release in its own time, so it is waited for; 0 is the index of
  // the first inhibition.
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
  EXPECT_FALSE(checked());
  EXPECT_EQ(emitted().back(), "force-wake-lock-changed=false");
  EXPECT_EQ(boost::json::parse(config_text()).as_object().at("forceWakeLock"), false);
}

TEST_F(ForceWakeLock, switching_off_with_nothing_held_still_stores_and_announces_and_an_array_becomes_an_object) {
  write_config("[1,2]");
  LogCapture log;
  apply_force_wake_lock(handle(), false);
  EXPECT_TRUE(logind.calls().empty());
  // An object now (the configuration's writer adds its theme keys), the array gone.
  auto config = boost::json::parse(config_text());
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config.as_object().at("forceWakeLock"), false);
  EXPECT_EQ(emitted(), std::vector<std::string>{"force-wake-lock-changed=false"});
  // Nothing was held, so no release may be logged, though the remaining steps still run.
  EXPECT_FALSE(log.contains("released (user opted out)"));
  EXPECT_TRUE(log.contains("[force-wake-lock] state synchronized to false"));
}

TEST_F(ForceWakeLock, without_a_bus_the_switch_warns_and_still_stores_and_announces) {
  // Names a socket that does not exist, in place of the fixture's bus address, so the connection
  // fails at once.
  ScopedVariable nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  LogCapture log;
  apply_force_wake_lock(handle(), true);
  EXPECT_EQ(log.count(log::LogLevel::warn, "[force-wake-lock] acquire failed: "), 1u);
  EXPECT_TRUE(log.contains("No such file or directory — UI shows on but no protection held"));
  // The tray shows the user's choice and not whether the lock is held, so the item is checked
  // despite the failure.
  EXPECT_TRUE(checked());
  EXPECT_EQ(emitted(), std::vector<std::string>{"force-wake-lock-changed=true"});
  EXPECT_EQ(boost::json::parse(config_text()).as_object().at("forceWakeLock"), true);
  // Nothing is held, so the next switch on tries again.
  ScopedVariable back("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  apply_force_wake_lock(handle(), true);
  // One call in total, since the failed attempt never reached this logind.
  EXPECT_EQ(logind.calls().size(), 1u);
}

TEST_F(ForceWakeLock, a_failed_store_leaves_the_switch_and_still_announces) {
  write_config("{not json");
  LogCapture log;
  apply_force_wake_lock(handle(), true);
  EXPECT_TRUE(log.contains("[force-wake-lock] persist failed: [config-io] Cannot parse config.json: "));
  // A file that cannot be parsed is left as it is, so a typing slip does not cost the user the
  // rest of the settings.
  EXPECT_EQ(config_text(), "{not json");
  // The failed store does not undo the lock: it stays held for this session although the choice
  // was not saved.
  EXPECT_EQ(logind.held(), 1u);
  EXPECT_EQ(emitted(), std::vector<std::string>{"force-wake-lock-changed=true"});
}

TEST_F(ForceWakeLock, without_the_state_only_the_store_and_the_event_run) {
  // Replaces the application from SetUp with one that lacks the state but still has the tray.
  build(false);
  LogCapture log;
  apply_force_wake_lock(handle(), true);
  EXPECT_TRUE(log.contains("[force-wake-lock] ForceWakeLockState not registered; OS toggle skipped"));
  EXPECT_TRUE(logind.calls().empty());
  // The item exists here, so its being unchecked shows that the tray step is skipped along with
  // the system's lock.
  EXPECT_FALSE(checked());
  EXPECT_EQ(emitted(), std::vector<std::string>{"force-wake-lock-changed=true"});
  EXPECT_EQ(boost::json::parse(config_text()).as_object().at("forceWakeLock"), true);
  EXPECT_FALSE(log.contains("state synchronized"));
}

TEST_F(ForceWakeLock, the_start_up_restore_takes_the_inhibition_only_when_stored_on_and_writes_nothing) {
  LogCapture log;
  init_from_disk(handle());
  EXPECT_TRUE(log.contains("[force-wake-lock] boot hydration: value=false"));
  EXPECT_TRUE(logind.calls().empty());
  // Reading a missing choice must not create the file.
  EXPECT_FALSE(std::filesystem::exists(config_path()));

  write_config(R"({"forceWakeLock":true})");
  init_from_disk(handle());
  EXPECT_TRUE(log.contains("[force-wake-lock] boot hydration: value=true"));
  ASSERT_EQ(logind.calls().size(), 1u);
  // Compared as text, not as parsed JSON, so even a rewrite with the same meaning or with added
  // keys would be caught.
  EXPECT_EQ(config_text(), R"({"forceWakeLock":true})");
  EXPECT_TRUE(emitted().empty());
  // Dropping the application's state lets the restored inhibition go.
  app.reset();
  EXPECT_TRUE(wait_for([&] { return logind.released(0); }));
}

TEST_F(ForceWakeLock, the_command_switches_on_the_blocking_pool_and_refuses_a_bad_value) {
  // Finds the command by name as a pointer into the list. The cast on the null gives both returns
  // the same type, which the lambda needs to deduce its result.
  auto const* command = [] {
    for (auto const& entry : commands())
      if (entry.name == "cmd_set_force_wake_lock") return &entry;
    return static_cast<framework::Command const*>(nullptr);
  }();
  ASSERT_NE(command, nullptr);
  // Runs the command's task to its end on the runtime, so the effects can be checked as soon as it
  // returns.
  auto call = [&](boost::json::object args) {
    return runtime.block_on(command->task(framework::CommandCall{.app = handle(), .command = "cmd_set_force_wake_lock",
                                                                 .payload = framework::Payload(boost::json::value(std::move(args)))}));
  };
  auto answer = call({{"value", true}});
  ASSERT_TRUE(answer.has_value()) << boost::json::serialize(answer.error());
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(logind.calls().size(), 1u);
  EXPECT_EQ(emitted(), std::vector<std::string>{"force-wake-lock-changed=true"});

  auto refused = call({{"value", "yes"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_string());
  // Still the one event of the first call: the text "yes" is turned down before the switch is
  // touched.
  EXPECT_EQ(emitted().size(), 1u);
}

}  // namespace
}  // namespace quillop::wake_lock
