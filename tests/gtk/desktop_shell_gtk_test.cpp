// The main window's navigation guard with a real webview: an outside link the page follows
// is refused in the window and handed to the desktop's opener.

#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;

// Asks for the day logs anew on each call, so eventually can poll it while the app is still
// writing.
bool log_has(TemporaryHome const& home, std::string_view text) {
  return integration::day_logs(home).find(text) != std::string::npos;
}

// The script is run as a function body that may await: a value comes back only through its own
// return, under "result" in the answer.
json::object eval(BridgeClient& client, std::string const& script) {
  return client.call("__shell.eval", json::object{{"label", "main"}, {"script", script}});
}

TEST(GtkDesktopShell, an_outside_link_in_the_main_window_goes_to_the_opener_and_the_page_stays) {
  TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  fs::path const bin = home.path / "bin";
  fs::path const record = home.path / "opened";
  home.write("bin/xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > '" + record.string() +
                                 ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
  // The PATH search passes over a file without the execute bit, and a real xdg-open further along
  // could then run instead.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  char const* path = std::getenv("PATH");

  LaunchOptions options;
  options.home = home.path;
  options.environment = display->environment();
  options.environment.emplace_back("QUILLOP_BACKEND", "gtk");
  // The scratch folder comes first so that its xdg-open wins; the inherited PATH stays behind it
  // because the script still needs mv.
  options.environment.emplace_back("PATH", bin.string() + ":" + (path ? path : ""));
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->wait_for_bridge()) << app->errors();
  auto connected = BridgeClient::connect(home.path);
  ASSERT_TRUE(connected.has_value());
  auto& client = *connected;
  ASSERT_TRUE(eventually([&] {
    return log_has(home, "native-page-load-finished window=main url=quillop-app://localhost/index.html");
  })) << integration::day_logs(home);

  std::string const outside = "https://example.com/page?q=1";
  // Serializing the address as JSON yields a quoted, escaped JavaScript string literal.
  eval(client, "window.location.href = " + json::serialize(json::value(outside)) + "; return true;");
  EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << integration::day_logs(home);
  // The leading 1 shows that the address arrived whole, as a single argument with its query.
  EXPECT_EQ(integration::read_text(record), "1\n" + outside + "\n");
  EXPECT_TRUE(eventually([&] { return log_has(home, "[main-window] BLOCKED external nav → system browser: " + outside); }))
      << integration::day_logs(home);

  // The window kept its page and its bridge.
  EXPECT_EQ(eval(client, "return window.location.href;")["result"], "quillop-app://localhost/index.html");
  // A completed command shows that the page can still reach the native side, which the unchanged
  // address alone would not.
  EXPECT_EQ(eval(client, R"(return await window.__QUILLOP_IPC__.invoke("cmd_get_platform", {});)")["result"],
            "linux-x86_64");
}

}  // namespace
}  // namespace quillop::gtk_test
