// Browser panes of the staged application on the headless backend, driven through its bridge
// as the interface drives them: the records the framework keeps, the engine's hook calls
// (`__shell.webview_*`), the events the tap sees, what the opener is handed and the exit.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives one application per test. Command answers come back directly, while events, log lines and
// opener calls arrive on their own time, so the helpers either poll for them or read a snapshot. A
// test has to pick the right one: a bare count is only meaningful after something later has been
// waited for.
class BrowserApp : public ::testing::Test {
 protected:
  void start() {
    fs::path const bin = home.path / "bin";
    home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    // Without the execute permission the PATH search would pass over the script and find the
    // system's own opener.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // getenv returns null for an unset variable, and building a string from null is undefined,
    // hence the fallback below. The old PATH stays behind the new directory for every other
    // program.
    char const* path = std::getenv("PATH");
    LaunchOptions options;
    options.environment = {{"PATH", bin.string() + ":" + (path ? path : "")}, {"QUILLOP_BACKEND", "headless"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, options));
    // The tap joins the running application and is waited for before a test acts, so events caused
    // by the test's own calls are not missed.
    tap.emplace(home.path);
    ASSERT_TRUE(tap->start_and_wait(**client));
  }
  fs::path opened_file() const { return home.path / "opened"; }
  json::object call(std::string const& command, json::object args = {}) { return (*client)->call(command, args); }
  // The fixed position (10,20) and the default size 800x600 reappear in the expected bounds and
  // log lines of the tests.
  json::object create(std::string const& tab, std::string const& url, double width = 800, double height = 600) {
    return call("cmd_browser_create", {{"tabId", tab}, {"url", url}, {"x", 10}, {"y", 20}, {"width", width}, {"height", height}});
  }
  // Asks for the list again on each call and returns a copy. A record held in a variable is
  // therefore a snapshot and must be fetched again after a command that changes the pane.
  std::optional<json::object> webview(std::string const& label) {
    auto listed = call("__shell.webviews");
    for (auto const& entry : listed["result"].as_array())
      if (entry.as_object().at("label") == json::value(label)) return entry.as_object();
    return std::nullopt;
  }
  // Polls, since a line may reach the file after the command has answered. It matches text
  // anywhere in the logs, earlier lines included, so it cannot show that something was logged
  // twice.
  bool logged(std::string const& text) {
    return eventually([&] { return day_logs(home).find(text) != std::string::npos; });
  }
  // Reads the logs once, without waiting. Use it inside eventually() for a count that is still
  // growing, or after a later line has been seen, to prove that nothing more was written.
  std::size_t log_count(std::string const& text) {
    auto const logs = day_logs(home);
    std::size_t count = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++count;
    return count;
  }
  // Reads the token out of the pane's first page-start script, so it depends on that script
  // staying at index 0. A missing pane or pattern gives an empty string; two empty results would
  // compare equal, so tests check for 32 characters as well.
  std::string token_of(std::string const& label) {
    auto entry = webview(label);
    if (!entry) return {};
    // The match results point into this string, so it has to be a named variable that outlives
    // them.
    std::string const script(entry->at("pageStartScripts").as_array().at(0).as_string());
    std::smatch found;
    static std::regex const pattern("OPEN_TOKEN = '([0-9a-f]{32})'");
    return std::regex_search(script, found, pattern) ? found[1].str() : std::string();
  }
  // Returns "allow" or "block" as the guard decided. A failed call becomes a text starting with
  // "refused: ", so that the comparison fails with the entire answer in its message.
  std::string navigate_hook(std::string const& label, std::string const& url) {
    auto answer = call("__shell.webview_navigate", {{"label", label}, {"url", url}});
    return answer["ok"] == true ? std::string(answer["result"].as_string()) : "refused: " + json::serialize(answer);
  }
  // The file does not exist until the opener first runs; that counts as nothing opened.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    if (!fs::exists(opened_file())) return lines;
    for (auto const& line : nonempty_lines(read_text(opened_file()))) lines.push_back(line);
    return lines;
  }

  // The order matters: the sweep is built from the home's path, and destruction runs backwards,
  // from the tap and the client through the process to the directory.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::optional<IpcEventTap> tap;
};

TEST_F(BrowserApp, creation_builds_the_pane_with_its_scripts_or_answers_why_not) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Zero width is a size a pane cannot have. It is raised to 1 while the valid height of 600
  // stays, and the log keeps the size as asked, 0x600.
  auto created = create("t1", "https://example.test/", 0, 600);
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  EXPECT_EQ(created["result"], nullptr);
  EXPECT_TRUE(logged("[browser] cmd_browser_create: tab=t1 url=https://example.test/ pos=(10,20) size=0x600"));
  EXPECT_TRUE(logged("[browser] cmd_browser_create: clamping degenerate bounds 0x600 to 1px floor for tab t1"));
  EXPECT_TRUE(logged("[browser] Created webview 'browser-t1' for tab t1 — session stored"));
  auto pane = webview("browser-t1");
  ASSERT_TRUE(pane.has_value());
  EXPECT_EQ(pane->at("parent"), "main");
  EXPECT_EQ(pane->at("bounds"), (json::object{{"x", 10}, {"y", 20}, {"width", 1}, {"height", 600}}));
  EXPECT_EQ(pane->at("userAgent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/147.0.0.0 Safari/537.36");
  auto const& scripts = pane->at("pageStartScripts").as_array();
  ASSERT_EQ(scripts.size(), 2U);
  EXPECT_NE(std::string(scripts[0].as_string()).find("window.__quillopChromeInstalled"), std::string::npos);
  EXPECT_NE(std::string(scripts[1].as_string()).find("window.__quillopPageExtractorInstalled"), std::string::npos);
  // A placeholder left in the script would mean that the pane runs with a token anyone can read in
  // the source.
  EXPECT_EQ(std::string(scripts[0].as_string()).find("__QUILLOP_OPEN_TOKEN__"), std::string::npos);
  EXPECT_EQ(token_of("browser-t1").size(), 32U);

  // Anything below one is raised, not only zero: 0.5 and 0 both become 1.
  ASSERT_EQ(create("t2", "about:blank", 0.5, 0)["ok"], true);
  EXPECT_EQ(webview("browser-t2")->at("bounds"), (json::object{{"x", 10}, {"y", 20}, {"width", 1}, {"height", 1}}));
  EXPECT_NE(token_of("browser-t2"), token_of("browser-t1"));

  auto const file = home.path / "work space" / "page.html";
  home.write("work space/page.html", "<p>x</p>");
  ASSERT_EQ(create("t3", file.string())["ok"], true);
  // An absolute path is turned into a file URL with its space escaped. The expected value joins
  // the home path unescaped, so it relies on that path having no characters that need escaping.
  EXPECT_EQ(webview("browser-t3")->at("url"), json::value("file://" + (home.path / "work%20space" / "page.html").string()));

  // Neither a URL nor an absolute path, so there is nothing to resolve it against and it is
  // refused.
  auto relative = create("t4", "docs/page.html");
  EXPECT_EQ(relative["ok"], false);
  EXPECT_TRUE(std::string(relative["error"].as_string()).starts_with("Invalid URL: ")) << json::serialize(relative);
  // The tab id is the key: a second creation is refused and the first pane stays, as the count at
  // the quit confirms.
  EXPECT_EQ(create("t1", "https://example.test/")["error"], "Browser already exists for tab t1");
  EXPECT_TRUE(logged("[browser] Duplicate creation blocked for tab t1"));
  // The address is fine here; the space in the tab id ends up in the webview's label, and the
  // failure comes from adding the child.
  auto refused = create("a b", "https://example.test/");
  EXPECT_TRUE(std::string(refused["error"].as_string()).starts_with("Failed to create browser webview: ")) << json::serialize(refused);
  EXPECT_TRUE(logged("[browser] add_child FAILED: "));
  EXPECT_FALSE(webview("browser-t4").has_value());

  // Closing is idempotent: the second call finds no pane and still answers ok with nothing to do.
  EXPECT_EQ(call("cmd_browser_close", {{"tabId", "t2"}})["result"], nullptr);
  EXPECT_EQ(call("cmd_browser_close", {{"tabId", "t2"}})["ok"], true);
  EXPECT_FALSE(webview("browser-t2").has_value());

  // Three panes at the quit: all closed, one line.
  ASSERT_EQ(create("t5", "about:blank")["ok"], true);
  // Logged after both closes: the second close wrote nothing by then.
  EXPECT_TRUE(logged("[browser] Created webview 'browser-t5' for tab t5"));
  EXPECT_EQ(log_count("[browser] Closed webview 'browser-t2' for tab t2"), 1U);
  EXPECT_EQ(call("__shell.quit")["ok"], true);
  ASSERT_TRUE(app->wait_for_exit(std::chrono::seconds(120)).has_value());
  // The three are t1, t3 and t5: t2 was closed by command, while t4 and "a b" never came to exist.
  // The line is looked for after the exit, because closing happens on the way out.
  EXPECT_TRUE(logged("[browser] Closed 3 browser(s) on shutdown")) << day_logs(home);
}

TEST_F(BrowserApp, the_guard_reports_navigations_and_opens_only_tokened_web_and_mail_addresses) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(create("t1", "https://example.test/")["ok"], true);
  // The headless load of the first page.
  EXPECT_TRUE(eventually([&] { return tap->payloads("browser:loading:t1").size() == 2; }));
  // The payloads are JSON texts, which is why strings in later checks carry inner quotes. Waiting
  // for this pair keeps the first load from mixing with the navigations below.
  EXPECT_EQ(tap->payloads("browser:loading:t1"), (std::vector<std::string>{"true", "false"}));

  EXPECT_EQ(navigate_hook("browser-t1", "javascript:void(0)"), "block");
  EXPECT_TRUE(logged("[browser] on_navigation BLOCKED: javascript:void(0) (scheme: javascript)"));
  EXPECT_EQ(navigate_hook("browser-t1", "about:blank"), "allow");
  EXPECT_TRUE(logged("[browser] on_navigation ALLOW (internal): about:blank (scheme: about)"));
  EXPECT_EQ(navigate_hook("browser-t1", "https://video.example.test/embed"), "allow");
  // A web navigation cancels a grab even when none is running. Exactly one event is expected, so
  // the about:blank before it must not have sent one.
  EXPECT_TRUE(eventually([&] { return !tap->payloads("browser:grab-cancel:t1").empty(); }));
  EXPECT_EQ(tap->payloads("browser:grab-cancel:t1"), std::vector<std::string>{"\"navigation\""});
  auto changes = tap->payloads("browser:url-changed:t1");
  ASSERT_FALSE(changes.empty());
  // Only the last entry is compared, since loading the first page may have reported addresses of
  // its own.
  EXPECT_EQ(changes.back(), "\"https://video.example.test/embed\"");
  // Internal addresses are messages from the page's scripts: the navigation is blocked, and its
  // content goes on as an event. Here "7", "total=3" and "ok=1" become rid 7, total 3 and found
  // true. The key message was sent first, so its event needs no separate wait.
  EXPECT_EQ(navigate_hook("browser-t1", "quillop-internal://chrome-key/zoom-in"), "block");
  EXPECT_EQ(navigate_hook("browser-t1", "quillop-internal://chrome-find/7?total=3&ok=1"), "block");
  EXPECT_TRUE(eventually([&] { return !tap->payloads("browser:find-result:t1").empty(); }));
  EXPECT_EQ(tap->payloads("browser:find-result:t1"), std::vector<std::string>{R"({"found":true,"rid":7,"total":3})"});
  EXPECT_EQ(tap->payloads("browser:chrome-key:t1"), std::vector<std::string>{"\"zoom-in\""});

  auto const token = token_of("browser-t1");
  ASSERT_EQ(token.size(), 32U);
  std::string const base = "quillop-internal://open-external?url=";
  // All six answers are "block", so they tell nothing about the outcome; only the opener's file
  // and the log do. The first two have the right token but a scheme that is not allowed, the next
  // two an allowed scheme with the token missing or wrong, and the last two pass both checks.
  EXPECT_EQ(navigate_hook("browser-t1", base + "ftp%3A%2F%2Fexample.test%2F&t=" + token), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "file%3A%2F%2F%2Fetc%2Fpasswd&t=" + token), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "https%3A%2F%2Fevil.test%2F"), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "https%3A%2F%2Fevil.test%2F&t=" + std::string(32, '0')), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "https%3A%2F%2Fexample.test%2Fdoc&t=" + token), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "mailto%3Asomeone%40example.test&t=" + token), "block");
  EXPECT_TRUE(eventually([&] { return opened().size() == 2; })) << day_logs(home);
  // Each address is handed to its own opener process, started without waiting: the two
  // processes may write in either order.
  auto handed = opened();
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"https://example.test/doc", "mailto:someone@example.test"}));
  // Two rejections: one address without a token and one with 32 zeros.
  EXPECT_TRUE(eventually([&] { return log_count("[browser] open-external rejected: missing or wrong token") == 2; }));
  EXPECT_TRUE(logged("[browser] open-external rejected non-allowlisted scheme: ftp"));
  EXPECT_TRUE(logged("[browser] open-external rejected non-allowlisted scheme: file"));

  // A new window loads in the pane itself.
  EXPECT_EQ(call("__shell.webview_new_window", {{"label", "browser-t1"}, {"url", "https://example.test/blank"}})["ok"], true);
  EXPECT_TRUE(logged("[browser] on_new_window: https://example.test/blank — redirecting to current webview"));
  EXPECT_TRUE(eventually([&] { return webview("browser-t1")->at("url") == "https://example.test/blank"; }));
  // The page-load hook as the engine calls it.
  EXPECT_EQ(call("__shell.webview_page_load", {{"label", "browser-t1"}, {"stage", "finished"}, {"url", "https://example.test/final"}})["ok"], true);
  // back() needs a non-empty list, which the fatal check on `changes` above has already
  // established for this event.
  EXPECT_TRUE(eventually([&] { return tap->payloads("browser:url-changed:t1").back() == "\"https://example.test/final\""; }));
  EXPECT_TRUE(logged("[browser] on_page_load FINISHED: https://example.test/final"));
  // Has to come last, after every line has been written. The refused ftp and file messages carried
  // the real token, so logging such an address whole would be caught here.
  EXPECT_EQ(day_logs(home).find(token), std::string::npos) << "the token reached the log";
}

TEST_F(BrowserApp, pane_commands_drive_the_webview_and_answer_their_edge_cases) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(create("t1", "https://example.test/")["ok"], true);
  // An operation without arguments is a plain string, one with arguments an object whose only key
  // is its name.
  auto op = [&](json::value value) { return call("cmd_browser_page_op", {{"tabId", "t1"}, {"op", std::move(value)}}); };

  // Zoom is limited to the range 0.25 to 5: 10 comes down to 5, 0 goes up to 0.25, and 1 passes
  // unchanged.
  for (auto const& [given, recorded] : std::vector<std::pair<double, double>>{{10, 5.0}, {0, 0.25}, {1, 1.0}}) {
    ASSERT_EQ(op(json::object{{"setZoom", given}})["ok"], true);
    // to_number accepts integer and floating-point kinds alike, so the check does not depend on
    // how 5.0 was written in the JSON.
    EXPECT_EQ(webview("browser-t1")->at("zoom").to_number<double>(), recorded) << given;
  }
  // The quote in the query shows that the text is escaped on its way into the script: a"b must
  // arrive as "a\"b" and not end the literal early.
  ASSERT_EQ(op(json::object{{"find", {{"rid", 3}, {"query", "a\"b"}, {"forward", true}, {"reset", false}}}})["ok"], true);
  ASSERT_EQ(op("back")["ok"], true);
  ASSERT_EQ(op(json::object{{"findClear", nullptr}})["ok"], true);
  ASSERT_EQ(op("hardReload")["ok"], true);
  ASSERT_EQ(op("stop")["ok"], true);
  ASSERT_EQ(op("openDevtools")["ok"], true);
  ASSERT_EQ(op("reload")["ok"], true);
  ASSERT_EQ(op("focusHost")["ok"], true);
  // One snapshot after all the operations. Only find, back and findClear run scripts, which makes
  // three evaluations; the reloads, the stop and the inspector go through the engine and show up
  // as counters.
  auto pane = *webview("browser-t1");
  auto const& evaluations = pane.at("evaluations").as_array();
  ASSERT_EQ(evaluations.size(), 3U);
  EXPECT_EQ(evaluations[0], R"(window.__quillopFind({"f":true,"q":"a\"b","r":3,"rs":false}))");
  EXPECT_EQ(evaluations[1], "window.history.back()");
  EXPECT_EQ(evaluations[2], "window.__quillopFindClear && window.__quillopFindClear();");
  // A hard reload has a counter of its own, so one hardReload and one reload leave both counters
  // at 1.
  EXPECT_EQ(pane.at("cacheBypassingReloads"), 1);
  EXPECT_EQ(pane.at("stops"), 1);
  EXPECT_EQ(pane.at("inspectorOpens"), 1);
  EXPECT_EQ(pane.at("reloads"), 1);

  auto print = op("print");
  EXPECT_EQ(print["ok"], false);
  EXPECT_EQ(print["error"],
            "invalid args `op` for command `cmd_browser_page_op`: unknown variant `print`, expected one of `back`, "
            "`forward`, `reload`, `hardReload`, `stop`, `setZoom`, `find`, `findClear`, `openDevtools`, `focusHost`");
  // "reset" is missing: the argument is required and not filled in with a default.
  EXPECT_EQ(op(json::object{{"find", {{"rid", 3}, {"query", "a"}, {"forward", true}}}})["ok"], false);
  EXPECT_EQ(call("cmd_browser_page_op", {{"tabId", "x"}, {"op", "back"}})["error"], "No browser for tab x");
  EXPECT_EQ(call("cmd_browser_navigate", {{"tabId", "x"}, {"url", "https://a.test/"}})["error"], "No browser for tab x");
  EXPECT_EQ(call("cmd_browser_show", {{"tabId", "x"}})["error"], "No browser for tab x");

  // Show and hide are idempotent; a hidden pane's resize is stored and applied on show.
  EXPECT_EQ(call("cmd_browser_show", {{"tabId", "t1"}})["result"], nullptr);
  EXPECT_EQ(call("cmd_browser_hide", {{"tabId", "t1"}})["result"], nullptr);
  EXPECT_EQ(call("cmd_browser_hide", {{"tabId", "t1"}})["result"], nullptr);
  EXPECT_EQ(webview("browser-t1")->at("visible"), false);
  auto resize = [&](double width) {
    return call("cmd_browser_resize", {{"tabId", "t1"}, {"x", 5}, {"y", 6}, {"width", width}, {"height", 300}});
  };
  // A resize to zero width is ignored altogether, unlike a creation, which clamps. The width
  // therefore still reads 800 below.
  EXPECT_EQ(resize(0)["result"], nullptr);
  EXPECT_TRUE(logged("[browser] cmd_browser_resize: ignoring degenerate bounds for tab t1 — pos=(5,6) size=0x300"));
  // Logged after both hides: the second wrote nothing by then.
  EXPECT_EQ(log_count("[browser] HIDE webview 'browser-t1'"), 1U);
  EXPECT_EQ(webview("browser-t1")->at("bounds").as_object().at("width"), 800);
  // The pane is hidden at this point, so the new bounds wait for the show in the next line, whose
  // log entry gives them with the fraction kept.
  EXPECT_EQ(resize(400.5)["result"], nullptr);
  EXPECT_EQ(call("cmd_browser_show", {{"tabId", "t1"}})["result"], nullptr);
  EXPECT_TRUE(logged("[browser] SHOW webview 'browser-t1' at (5,6) 400.5x300"));
  pane = *webview("browser-t1");
  EXPECT_EQ(pane.at("visible"), true);
  EXPECT_EQ(pane.at("bounds"), (json::object{{"x", 5}, {"y", 6}, {"width", 400.5}, {"height", 300}}));

  // Navigation follows the address rules of creation: a relative path is refused and an absolute
  // one becomes an escaped file URL.
  EXPECT_EQ(call("cmd_browser_navigate", {{"tabId", "t1"}, {"url", "docs/x"}})["ok"], false);
  EXPECT_EQ(call("cmd_browser_navigate", {{"tabId", "t1"}, {"url", "/tmp/x y.html"}})["result"], nullptr);
  EXPECT_EQ(webview("browser-t1")->at("url"), "file:///tmp/x%20y.html");

  // The extraction's id goes in as a JSON string literal, whatever it holds.
  EXPECT_EQ(call("cmd_browser_extract_page", {{"tabId", "t1"}, {"opId", "x');alert(1);('"}})["result"], nullptr);
  EXPECT_EQ(webview("browser-t1")->at("evaluations").as_array().back(),
            R"(window.__quillopExtractPage && window.__quillopExtractPage("x');alert(1);('"))");

  // A frame of a begun extraction through the guard completes it.
  EXPECT_EQ(call("cmd_browser_extract_page", {{"tabId", "t1"}, {"opId", "op1"}})["result"], nullptr);
  // This is frame 0 of 1, so a single message is enough. Its data decodes to {"ok":true}, and the
  // operation id from the path is added to the event.
  EXPECT_EQ(navigate_hook("browser-t1", "quillop-internal://page-context/op1?i=0&n=1&d=%7B%22ok%22%3Atrue%7D"), "block");
  EXPECT_TRUE(eventually([&] { return !tap->payloads("browser:page-context:t1").empty(); }));
  EXPECT_EQ(tap->payloads("browser:page-context:t1"), std::vector<std::string>{R"({"ok":true,"opId":"op1"})"});

  // The headless backend draws nothing.
  EXPECT_EQ(call("cmd_browser_screenshot", {{"tabId", "t1"}})["error"], "webview snapshot failed headless backend draws nothing");
  EXPECT_EQ(call("cmd_browser_screenshot", {{"tabId", "x"}})["error"], "No browser for tab x");
  // The window capture meets the same backend error and puts its own Chinese prefix in front of
  // it.
  EXPECT_EQ(call("cmd_quillop_capture_window_png")["error"], "截图失败：webview snapshot failed headless backend draws nothing");
}

// Form-encoding as the grab script's encodeURIComponent does it: everything but the unreserved
// characters as percent escapes.
std::string uri_component(std::string const& text) {
  static char const* const hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because a negative char is undefined for isalnum and would give an index
  // outside the digits. A multi-byte UTF-8 character is escaped byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      // The high four bits give the first digit and the low four the second: "{" is 0x7B and
      // becomes "%7B".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(BrowserApp, grab_messages_become_cancel_and_clamped_result_events) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(create("t1", "https://example.test/")["ok"], true);
  ASSERT_TRUE(eventually([&] { return tap->payloads("browser:loading:t1").size() == 2; }));
  std::string const base = "quillop-internal://";
  // Each cancellation below is a mark: the guard handles the messages in order, so once a
  // mark's event is seen, every event of an earlier message has been seen too.
  auto cancels = [&](std::size_t wanted) {
    return eventually([&] { return tap->payloads("browser:grab-cancel:t1").size() >= wanted; });
  };
  // Without a reason the cancellation counts as the user's own; a reason in the query replaces
  // that.
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-cancel/op1"), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-cancel/op1?reason=x"), "block");
  ASSERT_TRUE(cancels(2));
  EXPECT_EQ(tap->payloads("browser:grab-cancel:t1"), (std::vector<std::string>{"\"user\"", "\"x\""}));

  // No data at all and data that is not JSON both count as parse failures. They are logged and
  // send no event, so the next cancellation is the third and not the fifth.
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-result/op2"), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-result/op2?d=%7Bnot%20json"), "block");
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-cancel/op2?reason=mark"), "block");
  ASSERT_TRUE(cancels(3));
  EXPECT_EQ(tap->payloads("browser:grab-cancel:t1").back(), "\"mark\"");
  EXPECT_TRUE(tap->payloads("browser:grab-result:t1").empty());
  EXPECT_TRUE(eventually([&] { return log_count("[browser] grab-result parse failed for tab t1: ") == 2; })) << day_logs(home);

  // An empty object is valid JSON but has neither page nor target. Unlike a parse failure, this
  // ends the grab with a cancellation of its own.
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-result/op3?d=%7B%7D"), "block");
  ASSERT_TRUE(cancels(4));
  EXPECT_EQ(tap->payloads("browser:grab-cancel:t1").back(), "\"injection-failed\"");
  EXPECT_TRUE(logged("[browser] grab-result rejected (invalid shape) for tab t1"));
  EXPECT_TRUE(tap->payloads("browser:grab-result:t1").empty());

  // A hostile page's megabyte: huge texts, ten thousand attributes, handlers and script links.
  json::object attributes;
  for (int i = 0; i < 10000; ++i) attributes["data-k" + std::to_string(i)] = "v";
  // Handler names in both cases check that attribute names are compared without regard to case;
  // "Action" below likewise comes out as "action".
  attributes["onclick"] = "steal()";
  attributes["ONMOUSEOVER"] = "steal()";
  attributes["href"] = "javascript:steal()";
  // A query that holds an access token gets the entire value redacted, while the harmless query
  // and fragment of the next address are merely cut off.
  attributes["src"] = "https://cdn.example.test/a.js?access_token=abc";
  attributes["Action"] = "https://example.test/post?x=1#y";
  attributes["aria-label"] = std::string(3000, 'l');
  // Used for eight fields, which alone makes 2.4 million characters.
  std::string const huge(300000, 'h');
  json::array many;
  for (int i = 0; i < 1000; ++i) many.push_back(json::value(std::string(100, 'n')));
  json::object hostile{
      {"page", {{"sanitizedUrl", "javascript:steal()"}, {"title", huge}, {"devicePixelRatio", 0}, {"capturedAt", huge}}},
      {"target",
       {{"tagName", huge}, {"selector", huge}, {"htmlSnippet", huge}, {"nearbyElements", many}, {"attributes", attributes},
        {"computedStyles", {{"background-color", huge}}}, {"evil", huge}}},
      {"nearbyText", many},
      {"ancestorPath", many},
      {"screenshot", huge}};
  auto const text = json::serialize(hostile);
  // Guards the test itself: if the message shrank below 1 MiB, the limits checked below would no
  // longer be tried at this size.
  ASSERT_GT(text.size(), 1024U * 1024U);
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-result/op-4_x?d=" + uri_component(text)), "block");
  ASSERT_TRUE(eventually([&] { return !tap->payloads("browser:grab-result:t1").empty(); }));
  auto const event = json::parse(tap->payloads("browser:grab-result:t1").front()).as_object();
  EXPECT_EQ(event.at("opId"), "op-4_x");
  auto const& payload = event.at("payload").as_object();
  auto const& page = payload.at("page").as_object();
  auto const& target = payload.at("target").as_object();
  std::string const marker = " (truncated)";
  EXPECT_EQ(page.at("sanitizedUrl"), "");
  // The limit counts the kept text and the marker comes on top: 500 characters plus the 12 of "
  // (truncated)" make 512.
  EXPECT_EQ(page.at("title"), json::value(std::string(500, 'h') + marker));
  EXPECT_EQ(page.at("capturedAt"), json::value(std::string(100, 'h') + marker));
  // Zero is no usable ratio and becomes 1. The literal must be 1.0, because JSON values of integer
  // and floating-point kinds never compare equal.
  EXPECT_EQ(page.at("devicePixelRatio"), json::value(1.0));
  EXPECT_EQ(target.at("tagName"), json::value(std::string(50, 'h') + marker));
  EXPECT_EQ(target.at("selector"), json::value(std::string(700, 'h') + marker));
  EXPECT_EQ(target.at("htmlSnippet"), json::value(std::string(4096, 'h') + marker));
  EXPECT_EQ(target.at("nearbyElements").as_array().size(), 6U);
  // Style names arrive hyphenated and leave in camel case.
  EXPECT_EQ(target.at("computedStyles").at("backgroundColor"), json::value(std::string(500, 'h') + marker));
  EXPECT_EQ(target.if_contains("evil"), nullptr);
  // Four of the 10,006 attributes remain: the handlers and all data-k names are gone, and the
  // script link stays as a key with an empty value.
  EXPECT_EQ(target.at("attributes"), (json::object{{"action", "https://example.test/post"},
                                                   {"aria-label", std::string(2000, 'l') + marker},
                                                   {"href", ""},
                                                   {"src", "[redacted]"}}));
  EXPECT_EQ(payload.at("nearbyText").as_array().size(), 10U);
  EXPECT_EQ(payload.at("ancestorPath").as_array().size(), 10U);
  // The key is still there with null as its value; at() would throw if it had been dropped.
  EXPECT_EQ(payload.at("screenshot"), nullptr);
  EXPECT_LT(tap->payloads("browser:grab-result:t1").front().size(), 20000U);

  // Not grab messages: they reach the guard's later steps.
  EXPECT_EQ(navigate_hook("browser-t1", base + "grab-other/op"), "allow");
  EXPECT_TRUE(logged("[browser] on_navigation ALLOW (internal): quillop-internal://grab-other/op (scheme: quillop-internal)"));
  EXPECT_EQ(navigate_hook("browser-t1", "https://example.test/next"), "allow");
  // The fifth cancellation, after "user", "x", "mark" and "injection-failed". Once it is seen, the
  // count of one result below is final.
  ASSERT_TRUE(cancels(5));
  EXPECT_EQ(tap->payloads("browser:grab-cancel:t1").back(), "\"navigation\"");
  EXPECT_EQ(tap->payloads("browser:grab-result:t1").size(), 1U);
}

TEST_F(BrowserApp, grab_commands_hand_the_picker_and_its_teardown_to_the_pane_found_by_its_label) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(create("t1", "https://example.test/")["ok"], true);
  // Copies the scripts out of a fresh snapshot, so a list taken earlier does not change with later
  // commands. A missing pane gives an empty list.
  auto evaluations = [&] {
    std::vector<std::string> out;
    if (auto pane = webview("browser-t1"))
      for (auto const& script : pane->at("evaluations").as_array()) out.emplace_back(script.as_string());
    return out;
  };
  // Later counts are relative to this one, so they hold whatever the pane had evaluated before.
  auto const before = evaluations().size();

  // The op id goes in filtered; the log line keeps it as it was sent.
  auto started = call("cmd_browser_grab_start", {{"tabId", "t1"}, {"opId", "a/b c"}});
  ASSERT_EQ(started["ok"], true) << json::serialize(started);
  EXPECT_EQ(started["result"], nullptr);
  auto scripts = evaluations();
  ASSERT_EQ(scripts.size(), before + 1);
  EXPECT_NE(scripts.back().find("var OP_ID = \"abc\";"), std::string::npos);
  EXPECT_EQ(scripts.back().find("__QUILLOP_GRAB_OP_ID__"), std::string::npos);
  // This marker appears in the picker but not in the teardown script, so it tells the two apart
  // here and in the loop below.
  EXPECT_NE(scripts.back().find("__quillop-grab-host"), std::string::npos);
  EXPECT_TRUE(logged("[browser] grab armed for tab t1 op=a/b c"));
  // The picker would post under the filtered id; the result event carries it.
  EXPECT_EQ(navigate_hook("browser-t1", "quillop-internal://grab-result/abc?d=%7B%22page%22%3A%7B%7D%2C%22target%22%3A%7B%7D%7D"),
            "block");
  ASSERT_TRUE(eventually([&] { return !tap->payloads("browser:grab-result:t1").empty(); }));
  EXPECT_EQ(json::parse(tap->payloads("browser:grab-result:t1").front()).at("opId"), "abc");

  // Filtering leaves nothing of this id, yet the picker is still armed, with an empty id.
  ASSERT_EQ(call("cmd_browser_grab_start", {{"tabId", "t1"}, {"opId", "///"}})["ok"], true);
  scripts = evaluations();
  ASSERT_EQ(scripts.size(), before + 2);
  EXPECT_NE(scripts.back().find("var OP_ID = \"\";"), std::string::npos);
  EXPECT_TRUE(logged("[browser] grab armed for tab t1 op=///"));

  // Stop hands over the teardown whether or not a picker is armed.
  for (int round = 0; round < 2; ++round) {
    auto stopped = call("cmd_browser_grab_stop", {{"tabId", "t1"}});
    ASSERT_EQ(stopped["ok"], true) << json::serialize(stopped);
    EXPECT_EQ(stopped["result"], nullptr);
    scripts = evaluations();
    // Two starts came before, so the first round expects before + 3 and the second before + 4.
    ASSERT_EQ(scripts.size(), before + 3 + static_cast<std::size_t>(round));
    EXPECT_NE(scripts.back().find("window.__quillopGrabTeardown()"), std::string::npos);
    EXPECT_EQ(scripts.back().find("__quillop-grab-host"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return log_count("[browser] grab torn down for tab t1") == 2; }));

  // No pane of that label: nothing is handed anywhere.
  EXPECT_EQ(call("cmd_browser_grab_start", {{"tabId", "x"}, {"opId", "op"}})["error"], "No browser for tab x");
  EXPECT_EQ(call("cmd_browser_grab_stop", {{"tabId", "x"}})["error"], "No browser for tab x");
  EXPECT_EQ(call("cmd_browser_grab_start", {{"tabId", "t1"}})["ok"], false);
  // Still the count from the last round: the unknown tab and the start without an operation id
  // evaluated nothing in the existing pane.
  EXPECT_EQ(evaluations().size(), before + 4);
  ASSERT_EQ(call("cmd_browser_close", {{"tabId", "t1"}})["ok"], true);
  // Stopping needs an existing pane: after the close it answers with an error, whereas closing
  // twice succeeds.
  EXPECT_EQ(call("cmd_browser_grab_stop", {{"tabId", "t1"}})["error"], "No browser for tab t1");
}

}  // namespace
}  // namespace quillop::integration
