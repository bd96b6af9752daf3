// The application's tray on a desktop bus: the staged app runs on a virtual display with a
// fake panel (a status-notifier watcher) on a private session bus, which sees it register,
// clicks it and chooses its menu's Quit.

#include "gtk/display_session.hpp"
#include "gtk/fake_desktop_bus.hpp"
#include "integration/app_process.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

using integration::AppProcess;
using integration::LaunchOptions;
using integration::TemporaryHome;
using test_support::FakeDesktopBus;
using test_support::PrivateSessionBus;

constexpr auto kPatience = std::chrono::seconds(120);

// The dbusmenu id of the entry labelled `label` in a printed GetLayout answer.
std::optional<int> menu_id_of(std::string const& layout, std::string const& label) {
  std::regex entry("<\\(([0-9]+), \\{[^}]*'label': <'" + label + "'>");
  std::smatch match;
  if (!std::regex_search(layout, match, entry)) return std::nullopt;
  return std::stoi(match[1]);
}

TEST(GtkDesktopBus, the_tray_registers_answers_a_click_and_its_quit_exits_cleanly) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeDesktopBus desktop(bus);
  desktop.start_watcher();
  TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  LaunchOptions options;
  options.home = home.path;
  options.environment = display->environment(bus.address());
  options.environment.insert(options.environment.end(),
                             {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}, {"QUILLOP_BACKEND", "gtk"}});
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();

  std::string const service = "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1";
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (auto const& registration : desktop.registrations())
          if (registration.service == service) return true;
        return false;
      },
      kPatience))
      << app->errors();

  // A left click on hosts that do not open the menu for it.
  auto activated = desktop.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(activated.has_value()) << activated.error();
  EXPECT_TRUE(test_support::wait_until(
      [&] { return integration::day_logs(home).find("[Tray] Tray icon left-clicked") != std::string::npos; }, kPatience));

  auto layout = desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout.has_value()) << layout.error();
  auto printed = layout->print();
  for (auto label : {"Open Quillop", "Settings", "Prevent computer sleep", "Quit"})
    EXPECT_TRUE(menu_id_of(printed, label).has_value()) << label << " in " << printed;
  auto quit = menu_id_of(printed, "Quit");
  ASSERT_TRUE(quit.has_value()) << printed;
  auto clicked = desktop.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", *quit, "clicked", g_variant_new_string(""), 0u));
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  auto status = app->wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << app->errors();
  EXPECT_EQ(integration::read_text(home.data() / "last-exit.json"), R"({"clean":true})");
}

}  // namespace
}  // namespace quillop::gtk_test
