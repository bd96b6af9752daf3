// The summon key's grab, in this process: the gtk backend runs an application on a virtual
// display, a shortcut is registered in its setup and a key press on the display reaches it.

#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "framework/recorded_plugins.hpp"
#include "gtk/display_session.hpp"
#include "integration/app_process.hpp"
#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

using framework::ShortcutPhase;

// Longest time a guard thread lets the application run. A passing test does not wait it out,
// because the guard is stopped as soon as the run returns.
constexpr auto kPatience = std::chrono::seconds(120);

// The run ends in one of two ways, told apart by its exit code: the shortcut callback asks for 0
// once it has seen all four phases, the guard asks for 1 when the time is up. The key presses come
// from a second thread because run() keeps this one busy.
TEST(GtkKeyGrab, a_registered_grab_fires_on_press_and_release_with_caps_lock_on_too) {
  integration::TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  ::setenv("DISPLAY", display->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", display->bus_address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Comes after the environment is set, since GTK takes the display to open from DISPLAY.
  auto opened = framework::open_gtk_display();
  ASSERT_TRUE(opened.has_value()) << opened.error();

  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "grab-test"});
  auto shortcut = std::make_shared<framework::GlobalShortcut>();
  std::mutex mutex;
  // The _any variant is needed for the wait that takes a stop token. Nothing notifies it; it
  // serves as a sleep that can be interrupted.
  std::condition_variable_any settled;
  std::vector<ShortcutPhase> phases;
  // Both threads are declared after the mutex, the condition and the vector they reach by
  // reference. A jthread joins when destroyed, so even an early return from a failed assertion
  // ends them before those objects go.
  std::jthread presser;
  std::jthread guard;

  framework::Builder builder;
  builder.plugin(shortcut);
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    EXPECT_EQ(shortcut->register_shortcut("Hyper+M").error(), "the shortcut `Hyper+M` has an unknown modifier `Hyper`");
    // The handle is copied into the callback because it is a local of the setup function, which
    // has returned by the time a key arrives. Everything else is captured by reference and lives
    // in the test body.
    auto grabbed = shortcut->register_shortcut("CmdOrCtrl+Shift+M", [&, handle](ShortcutPhase phase) {
      std::lock_guard lock(mutex);
      phases.push_back(phase);
      // Two key presses with a pressed and a released phase each make four.
      if (phases.size() == 4) handle.request_exit(0);
    });
    if (!grabbed) return std::unexpected(grabbed.error());
    // Once plainly, once with Caps Lock on: the lock variants are grabbed too.
    presser = std::jthread([&] {
      display->run_tool({"xdotool", "key", "ctrl+shift+m"});
      // The first Caps_Lock turns the lock on and the last one turns it off again.
      display->run_tool({"xdotool", "key", "Caps_Lock", "ctrl+shift+m", "Caps_Lock"});
    });
    // Ends the run should the presses never arrive.
    guard = std::jthread([&, handle](std::stop_token stop) {
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so this returns false after a stop request as well as
      // after the timeout, and an exit with 1 is requested either way. After a stop that no longer
      // matters to the result: run() has already returned its code.
      if (!settled.wait_for(lock, stop, kPatience, [] { return false; })) handle.request_exit(1);
    });
    return {};
  });
  auto built = builder.build(framework::Context{.package = {"Quillop", "1", "test"},
                                                .bridge_folder = home.path,
                                                .log_folder = home.path / "logs",
                                                .runtime = &runtime,
                                                .backend = framework::BackendKind::gtk});
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = (*built)->run([](framework::AppHandle const&, framework::RunEvent&) {});
  guard.request_stop();
  // Both threads use objects of this test, so they are joined before the phases are compared and
  // the application is dropped. They are not joinable if setup returned before starting them.
  if (guard.joinable()) guard.join();
  if (presser.joinable()) presser.join();
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(phases, (std::vector<ShortcutPhase>{ShortcutPhase::pressed, ShortcutPhase::released, ShortcutPhase::pressed,
                                                ShortcutPhase::released}));
  // The application was given a pointer to the runtime, so it goes first.
  built->reset();
  runtime.stop();
}

// The two texts name the same key here, as CmdOrCtrl means Ctrl on this platform. If ending the
// first registration released the key itself, the press would reach nobody and the guard would end
// the run with 1.
TEST(GtkKeyGrab, two_registrations_of_one_key_keep_it_grabbed_until_the_last_goes) {
  integration::TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  ::setenv("DISPLAY", display->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", display->bus_address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto opened = framework::open_gtk_display();
  ASSERT_TRUE(opened.has_value()) << opened.error();

  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "grab-test"});
  auto shortcut = std::make_shared<framework::GlobalShortcut>();
  std::mutex mutex;
  std::condition_variable_any settled;
  std::vector<std::string> fired;
  std::jthread presser;
  std::jthread guard;

  framework::Builder builder;
  builder.plugin(shortcut);
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    // Makes a callback that carries its own copy of the name, so the list tells which registration
    // fired. The release phase is ignored and the first press already ends the run.
    auto record = [&, handle](std::string which) {
      return [&, handle, which](ShortcutPhase phase) {
        if (phase != ShortcutPhase::pressed) return;
        std::lock_guard lock(mutex);
        fired.push_back(which);
        handle.request_exit(0);
      };
    };
    if (auto first = shortcut->register_shortcut("CmdOrCtrl+Alt+K", record("first")); !first) return first;
    if (auto second = shortcut->register_shortcut("Ctrl+Alt+K", record("second")); !second) return second;
    // Done before the presser starts, so the press can only meet the state with one registration
    // left.
    if (auto ended = shortcut->unregister_shortcut("CmdOrCtrl+Alt+K"); !ended) return ended;
    presser = std::jthread([&] { display->run_tool({"xdotool", "key", "ctrl+alt+k"}); });
    guard = std::jthread([&, handle](std::stop_token stop) {
      std::unique_lock lock(mutex);
      if (!settled.wait_for(lock, stop, kPatience, [] { return false; })) handle.request_exit(1);
    });
    return {};
  });
  auto built = builder.build(framework::Context{.package = {"Quillop", "1", "test"},
                                                .bridge_folder = home.path,
                                                .log_folder = home.path / "logs",
                                                .runtime = &runtime,
                                                .backend = framework::BackendKind::gtk});
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = (*built)->run([](framework::AppHandle const&, framework::RunEvent&) {});
  guard.request_stop();
  if (guard.joinable()) guard.join();
  if (presser.joinable()) presser.join();
  EXPECT_EQ(code, 0);
  {
    std::lock_guard lock(mutex);
    // Exactly one entry: the ended registration must stay silent and the remaining one must fire
    // once.
    EXPECT_EQ(fired, (std::vector<std::string>{"second"}));
  }
  built->reset();
  runtime.stop();
}

}  // namespace
}  // namespace quillop::gtk_test
