// The application with real windows: each test starts a virtual display and a private session
// bus, launches the staged executable on them and looks at what it drew, logged and answered.

#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"
#include "support/process_session.hpp"
#include "support/fake_origin.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
using integration::AppProcess;
using integration::BridgeClient;
using integration::LaunchOptions;
using integration::TemporaryHome;

struct Launched {
  // Spelled out because declaring the copy constructor, even as deleted, removes the implicit
  // default one.
  Launched() = default;
  Launched(Launched const&) = delete;
  Launched& operator=(Launched const&) = delete;
  // A failed test shows what the application printed: a crash or a toolkit warning there is
  // most often the reason.
  ~Launched() {
    if (app && ::testing::Test::HasFailure()) std::fprintf(stderr, "application output:\n%s\n", app->errors().c_str());
  }

  // Members are destroyed from last to first, so the client's connection goes before the
  // application and the application before the display it draws on.
  std::unique_ptr<DisplaySession> display;
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<BridgeClient> client;
};

// Starts the app on a fresh display with the backend left to choose (unset).
void launch_on_display(Launched& launched, std::vector<std::pair<std::string, std::string>> extra = {}) {
  launched.display = DisplaySession::start(launched.home.path / "display");
  // A fatal assertion returns from this function only. The tests therefore wrap the call in
  // ASSERT_NO_FATAL_FAILURE, without which they would go on to use an empty client.
  ASSERT_NE(launched.display, nullptr);
  LaunchOptions options;
  options.home = launched.home.path;
  options.environment = launched.display->environment();
  bool backend_given = false;
  for (auto& entry : extra) {
    // Looks at the name before the next line moves the entry away. With {"QUILLOP_BACKEND",
    // "headless"} the flag becomes true and no second entry for that name is added below.
    backend_given = backend_given || entry.first == "QUILLOP_BACKEND";
    options.environment.push_back(std::move(entry));
  }
  if (!backend_given) options.environment.emplace_back("QUILLOP_BACKEND", "");
  launched.app = AppProcess::start(std::move(options));
  ASSERT_NE(launched.app, nullptr);
  ASSERT_TRUE(launched.app->wait_for_bridge()) << launched.app->errors();
  auto connected = BridgeClient::connect(launched.home.path);
  ASSERT_TRUE(connected.has_value());
  launched.client.emplace(std::move(*connected));
}

bool log_has(TemporaryHome const& home, std::string_view text) {
  return integration::day_logs(home).find(text) != std::string::npos;
}

// Runs an async function body in the main window's page.
// A refusal is printed: the expectations compare results only, and a refusal's text (or the
// bridge gone with the application) is what tells why a result is missing.
json::object eval(BridgeClient& client, std::string const& script) {
  auto answer = client.call("__shell.eval", json::object{{"label", "main"}, {"script", script}});
  // The whole answer is returned even when refused. Callers index it with ["result"], which yields
  // null for a missing key, so a refusal shows up as a failed comparison and not as an exception.
  if (answer["ok"] != true) std::fprintf(stderr, "eval refused: %s\n", json::serialize(answer).c_str());
  return answer;
}

json::object main_window(BridgeClient& client) {
  auto answer = client.call("__shell.windows");
  // Throws if the answer holds no array of windows. If none is labelled main the result is an
  // empty object, so callers that poll check for a key before they use it.
  for (auto const& window : answer["result"].as_array())
    if (window.as_object().at("label") == "main") return window.as_object();
  return {};
}

// The share of the most common colour in a 1200x800 capture at (360,140), and how many
// colours the capture holds.
struct Capture {
  std::array<int, 3> common{};
  double share = 0;
  std::size_t colours = 0;
};

Capture capture_window(DisplaySession const& display) {
  int code = -1;
  auto raw = display.run_tool({"import", "-window", "root", "-crop", "1200x800+360+140", "-depth", "8", "rgb:-"}, &code);
  Capture capture;
  // Three bytes per pixel make 2,880,000 bytes for a full capture. A failed tool or a short output
  // returns a share of 0 and no colours, which the polling callers take as not drawn yet.
  if (code != 0 || raw.size() != 1200u * 800u * 3u) return capture;
  std::map<int, std::size_t> counts;
  for (std::size_t at = 0; at + 2 < raw.size(); at += 3) {
    // Packs a pixel into one number, red highest: 244, 245, 247 becomes 0xF4F5F7. The casts to
    // unsigned char keep bytes above 127 from turning negative and spoiling the other channels.
    int key = (static_cast<unsigned char>(raw[at]) << 16) | (static_cast<unsigned char>(raw[at + 1]) << 8) |
              static_cast<unsigned char>(raw[at + 2]);
    ++counts[key];
  }
  // The size check above guarantees at least one pixel, so the iterator is valid.
  auto best = std::max_element(counts.begin(), counts.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
  capture.common = {best->first >> 16, (best->first >> 8) & 0xff, best->first & 0xff};
  capture.share = static_cast<double>(best->second) / (1200.0 * 800.0);
  capture.colours = counts.size();
  return capture;
}

// Needs both lines: the first tells that the native side finished loading the page, the second
// that the page's own script ran. Before that, scripts may meet a page that is not ready.
bool page_started(TemporaryHome const& home) {
  return log_has(home, "native-page-load-finished window=main url=quillop-app://localhost/index.html") &&
         log_has(home, "renderer-entry-evaluated");
}

TEST(GtkMainWindow, opens_centred_draws_the_page_and_answers_the_page_bridge) {
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launch_on_display(launched));
  auto& client = *launched.client;
  ASSERT_TRUE(eventually([&] { return page_started(launched.home); })) << integration::day_logs(launched.home);
  EXPECT_TRUE(log_has(launched.home, "stage=native-init-script"));
  EXPECT_TRUE(log_has(launched.home, "theme-native-bootstrap-complete"));

  // Polls because an answer may still lack the position or hold something that is not an object.
  ASSERT_TRUE(eventually([&] {
    auto window = main_window(client);
    return window.contains("outerPosition") && window["outerPosition"].is_object();
  }));
  auto window = main_window(client);
  // These are the numbers of a centred 1200 by 800 window on a 1920 by 1080 screen: (1920 - 1200)
  // / 2 = 360 and (1080 - 800) / 2 = 140. The capture crops the same rectangle, so a change to one
  // needs the other.
  EXPECT_EQ(json::serialize(window["outerPosition"]), R"({"x":360,"y":140})");
  EXPECT_EQ(json::serialize(window["innerSize"]), R"({"width":1200,"height":800})");
  EXPECT_EQ(json::serialize(window["minInnerSize"]), R"({"width":800,"height":600})");
  EXPECT_EQ(window["title"], "Quillop");
  EXPECT_EQ(window["visible"], true);

  // Declared outside the lambda so that the failure text can show the last capture. More than half
  // in one colour means the surface is painted, and a second colour means something is drawn on
  // it.
  Capture capture;
  ASSERT_TRUE(eventually([&] {
    capture = capture_window(*launched.display);
    return capture.share > 0.5 && capture.colours > 1;
  })) << "most common " << capture.common[0] << "," << capture.common[1] << "," << capture.common[2] << " at "
      << capture.share;
  EXPECT_EQ(capture.common, (std::array<int, 3>{244, 245, 247}));

  EXPECT_EQ(eval(client, R"(return await window.__QUILLOP_IPC__.invoke("cmd_get_platform", {});)")["result"],
            "linux-x86_64");
  // The page catches the rejection and returns it, so the refusal text arrives as an ordinary
  // result and the eval itself succeeds.
  EXPECT_EQ(eval(client, R"(try { await window.__QUILLOP_IPC__.invoke("cmd_nope", {}); return "resolved"; }
                            catch (error) { return error; })")["result"],
            "Command cmd_nope not found");
  // A typed array goes as a byte payload: the command sees bytes, not an object of arguments.
  auto bytes = eval(client, R"(try { await window.__QUILLOP_IPC__.invoke("cmd_record_renderer_boot_event",
                                       new Uint8Array([1, 2, 3])); return "resolved"; }
                               catch (error) { return error; })");
  EXPECT_NE(json::serialize(bytes["result"]).find("the IPC call used a bytes payload"), std::string::npos)
      << json::serialize(bytes);
  EXPECT_EQ(eval(client, "return window.__QUILLOP_IPC__.windowLabel;")["result"], "main");

  // The close-tab key, from the menu record and from the keyboard, reaches page listeners.
  ASSERT_EQ(eval(client, R"(window.__seen = []; await window.__QUILLOP_IPC__.listen("window:cmd-w",
                              (event) => window.__seen.push(event.event)); return true;)")["result"],
            true);
  // The menu click adds the first event to the page's list and the key press below adds the
  // second. Each is awaited by count, as the event reaches the page some time after the call
  // returns.
  EXPECT_EQ(client.call("__shell.menu_click", json::object{{"id", "cmd-w-close"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return eval(client, "return window.__seen.length;")["result"] == 1; }));
  int code = -1;
  launched.display->run_tool({"xdotool", "key", "ctrl+w"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(eventually([&] { return eval(client, "return window.__seen.length;")["result"] == 2; }));
  // Compares the whole list, so an event delivered twice would show here.
  EXPECT_EQ(json::serialize(eval(client, "return window.__seen;")["result"]), R"(["window:cmd-w","window:cmd-w"])");

  // The page confirms the exit: a clean one.
  eval(client, R"(window.__QUILLOP_IPC__.emit("tray:confirm-exit", null); return true;)");
  // The answer to the eval above is not checked, because the application may be gone before it can
  // send one.
  auto status = launched.app->wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << launched.app->errors();
  EXPECT_EQ(integration::read_text(launched.home.data() / "last-exit.json"), R"({"clean":true})");
}

TEST(GtkMainWindow, draws_the_dark_surface_when_the_config_asks_for_dark) {
  Launched launched;
  // Written before the launch so that the application finds it at its start.
  launched.home.write(".quillop/config.json", R"({"appearanceMode":"dark"})");
  ASSERT_NO_FATAL_FAILURE(launch_on_display(launched));
  ASSERT_TRUE(eventually([&] { return page_started(launched.home); }));
  Capture capture;
  ASSERT_TRUE(eventually([&] {
    capture = capture_window(*launched.display);
    // The colour is part of the awaited condition, so a frame drawn earlier in another colour only
    // prolongs the wait.
    return capture.common == std::array<int, 3>{23, 24, 27} && capture.share > 0.5 && capture.colours > 1;
  })) << "most common " << capture.common[0] << "," << capture.common[1] << "," << capture.common[2] << " at "
      << capture.share;
}

// The web processes this app started: WebKitWebProcess descendants of `root`.
std::vector<pid_t> web_processes_of(pid_t root) {
  // Both maps are filled from all of /proc first and the parent chains are walked afterwards,
  // since a child can be listed before its parent.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* entry = ::readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      // atoi gives 0 for entries that are not processes, such as "self".
      if (pid <= 0) continue;
      std::string const text = test_support::read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
      // The name stands in parentheses and may itself contain spaces or a parenthesis, hence the
      // last closing one. A text without them, as for a process that has just ended, is skipped.
      auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      name[pid] = text.substr(open + 1, close - open - 1);
      // Skips the parenthesis, a space, the one-letter state and another space. In "123 (bash) S
      // 45" the parenthesis is at index 9, so reading starts at 13 and gives 45.
      parent[pid] = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  for (auto const& [pid, comm] : name) {
    // The kernel keeps 15 characters of a process name, which cuts the last letter of
    // WebKitWebProcess.
    if (comm.find("WebKitWebProces") == std::string::npos) continue;
    // An unknown parent is looked up as 0, which ends the walk just as reaching process 1 does.
    // The lookup may insert into this map, but the loop iterates over the other one.
    for (pid_t up = parent[pid]; up > 1; up = parent[up])
      if (up == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Gives an empty text when the process no longer exists.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string text;
  std::getline(in, text);
  return text;
}

// Reads the parent the same way as the walk above, but for one process and afresh. Gives -1 if the
// process cannot be read.
pid_t parent_of(pid_t pid) {
  std::string const text = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
}

TEST(GtkMainWindow, reloads_the_page_after_its_web_process_is_killed_and_sandboxes_it) {
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launch_on_display(launched));
  ASSERT_TRUE(eventually([&] { return page_started(launched.home); }));
  std::vector<pid_t> web;
  // The list is assigned inside the condition, so after the wait it holds the processes found by
  // the last poll.
  ASSERT_TRUE(eventually([&] { return !(web = web_processes_of(launched.app->pid())).empty(); }));
  // The web process runs inside the toolkit's bubblewrap sandbox.
  for (pid_t pid : web) EXPECT_EQ(comm_of(parent_of(pid)), "bwrap") << pid;

  // SIGKILL cannot be caught, so the web process has no chance to end in an orderly way and the
  // application has to notice the loss by itself.
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return log_has(launched.home, "[WebView] content process terminated for 'main'"); }))
      << integration::day_logs(launched.home);
  // The reload runs the page-start script again in the same run: the theme step is skipped.
  EXPECT_TRUE(eventually([&] { return log_has(launched.home, "theme-native-bootstrap-skipped"); }))
      << integration::day_logs(launched.home);
  // The reloaded page must have a working bridge again, not just be loaded.
  EXPECT_EQ(eval(*launched.client, R"(return await window.__QUILLOP_IPC__.invoke("cmd_get_platform", {});)")["result"],
            "linux-x86_64");
}

TEST(GtkMainWindow, gives_a_loopback_page_no_bridge_and_refuses_its_posts) {
  // Declared before the application so that it is destroyed after it and can serve the page
  // throughout.
  test_support::FakeOrigin origin(test_support::answering(
      {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<!doctype html><p>outside</p>"}));
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launch_on_display(launched));
  auto& client = *launched.client;
  ASSERT_TRUE(eventually([&] { return page_started(launched.home); }));
  auto url = origin.url("/page");
  // Serializing the address turns it into a quoted script literal. Navigation is only started
  // here; the next step waits until scripts run in the new page, as the old one would still have
  // the bridge object.
  eval(client, "window.location.href = " + json::serialize(json::value(url)) + "; return true;");
  ASSERT_TRUE(eventually([&] { return eval(client, "return window.location.href;")["result"] == json::value(url); }));
  EXPECT_EQ(eval(client, "return typeof window.__QUILLOP_IPC__;")["result"], "undefined");
  // With no bridge object in the page, the script posts to the native message handler directly.
  // The expected text names the page's origin, so it is the origin that is refused and not the
  // made-up token.
  auto forged = eval(client, R"(try {
      await window.webkit.messageHandlers.quillop.postMessage(JSON.stringify({kind: "invoke", cmd: "cmd_get_platform",
                                                                              args: {}, token: "guessed"}));
      return "answered";
    } catch (error) { return String(error && error.message !== undefined ? error.message : error); })");
  auto origin_text = "http://127.0.0.1:" + std::to_string(origin.port());
  EXPECT_NE(json::serialize(forged["result"]).find("IPC is not allowed from " + origin_text), std::string::npos)
      << json::serialize(forged);
}

TEST(GtkBackendChoice, headless_under_a_display_opens_no_window) {
  Launched launched;
  ASSERT_NO_FATAL_FAILURE(launch_on_display(launched, {{"QUILLOP_BACKEND", "headless"}}));
  EXPECT_TRUE(eventually([&] { return log_has(launched.home, "native-page-load-finished window=main"); }));
  // Lists every window on the display; a main window would appear there with its title.
  auto tree = launched.display->run_tool({"xwininfo", "-root", "-tree"});
  EXPECT_EQ(tree.find("Quillop"), std::string::npos) << tree;
  EXPECT_EQ(eval(*launched.client, "return 1;")["error"], "the headless backend runs no scripts");
}

TEST(GtkBackendChoice, gtk_without_a_display_exits_1_before_writing_anything) {
  TemporaryHome home;
  LaunchOptions options;
  options.home = home.path;
  options.environment = {{"QUILLOP_BACKEND", "gtk"}, {"DISPLAY", ""}};
  // Started directly because the common launch helper waits for a bridge, and this run is expected
  // to end without one.
  auto app = AppProcess::start(std::move(options));
  ASSERT_NE(app, nullptr);
  auto status = app->wait_for_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app->errors().find("[App] cannot open a display for the gtk backend: DISPLAY is not set"), std::string::npos)
      << app->errors();
  EXPECT_FALSE(std::filesystem::exists(home.data() / "app.lock"));
  // Not even the data folder exists, so the display is checked before the application creates any
  // state.
  EXPECT_FALSE(std::filesystem::exists(home.data()));
}

}  // namespace
}  // namespace quillop::gtk_test
