// Child webviews on the gtk backend, in this process: an application on a virtual display lays
// a webview over its main window, with an outside page served from 127.0.0.1, and the test
// looks at where it drew, what its page-start script saw, which navigations its hooks were
// asked about, its snapshot, and that its page has no way to the native side.

#include "framework/app.hpp"
#include "framework/gtk_module.hpp"
#include "gtk/display_session.hpp"
#include "gtk/gtk_wait.hpp"
#include "integration/app_process.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_origin.hpp"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::gtk_test {
namespace {

namespace json = boost::json;
using framework::AppHandle;
using framework::LogicalRect;
using framework::PageLoadStage;
using test_support::FakeOrigin;

constexpr char const* kPage = R"(<!doctype html><html><head><script>
window.__seenByPage = window.__paneStart === true;
</script></head><body style="margin:0;background:#ff0000"><iframe src="/frame" style="width:10px;height:10px;border:0"></iframe></body></html>)";

// What the hooks of the pane were asked, in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  int finished_loads = 0;
  bool navigated(std::string const& url) {
    std::lock_guard lock(mutex);
    return std::find(navigations.begin(), navigations.end(), url) != navigations.end();
  }
};

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

constexpr std::string_view kReport = "quillop-internal://report/";

// Runs `expression` in the pane's page, which reports its JSON value the way a pane's page
// talks to the host: a hidden frame navigates to an address the navigation hook takes and
// blocks. Nothing of the page's value crosses any other way.
json::value report(framework::Webview& pane, Seen& seen, std::string const& expression) {
  static int sequence = 0;
  auto const prefix = std::string(kReport) + std::to_string(++sequence) + "?v=";
  auto handed = pane.evaluate_script(
      "(() => { let value; try { value = (" + expression + "); } catch (e) { value = 'threw: ' + e; }"
      " const f = document.createElement('iframe'); f.style.display = 'none';"
      " f.src = '" + prefix + "' + encodeURIComponent(JSON.stringify(value === undefined ? null : value));"
      " document.documentElement.appendChild(f); })()");
  if (!handed) {
    ADD_FAILURE() << handed.error();
    return nullptr;
  }
  std::string found;
  bool reported = eventually([&] {
    std::lock_guard lock(seen.mutex);
    for (auto const& url : seen.navigations)
      if (url.starts_with(prefix)) found = url.substr(prefix.size());
    return !found.empty();
  });
  if (!reported) {
    ADD_FAILURE() << "no report of " << expression;
    return nullptr;
  }
  return json::parse(percent_decoded(found));
}

// The colour of the screen's pixel at x, y as "#RRGGBB".
std::string pixel(DisplaySession const& display, int x, int y) {
  auto text = display.run_tool({"import", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                "-depth", "8", "txt:-"});
  // After the enumeration's comment line: "0,0: (255,0,0)  #FF0000  red".
  auto hash = text.find('#', text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
  return hash == std::string::npos ? text : text.substr(hash, 7);
}

std::uint32_t big_endian(std::vector<unsigned char> const& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// The window's content starts at this screen point: no window manager runs on the display,
// and the window has no decorations.
constexpr int kWindowX = 100, kWindowY = 100;

void check_pane(DisplaySession const& display, AppHandle const& app, FakeOrigin const& origin, Seen& seen) {
  std::string const page = origin.url("/page");
  std::string const red = "#FF0000";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mutex);
    return seen.finished_loads >= 1;
  }));
  auto pane = app.webview("browser-t1");
  ASSERT_NE(pane, nullptr);

  // The page-start script ran first, at document start, in the top document only; the
  // hook was asked about the page and about its frame.
  auto started = report(*pane, seen, R"({start: window.__paneStart === true, before: window.__startScripts,
      page: window.__seenByPage, inFrame: document.querySelector('iframe').contentWindow.__paneStart === undefined,
      size: [window.innerWidth, window.innerHeight]})");
  EXPECT_EQ(json::serialize(started), R"({"start":true,"before":0,"page":true,"inFrame":true,"size":[320,240]})");
  EXPECT_TRUE(eventually([&] { return seen.navigated(page) && seen.navigated(origin.url("/frame")); }));

  // It lies at its rectangle over the window's own page, and moves with it.
  EXPECT_TRUE(eventually([&] {
    return pixel(display, kWindowX + 40 + 2, kWindowY + 60 + 2) == red &&
           pixel(display, kWindowX + 40 + 317, kWindowY + 60 + 237) == red;
  }));
  EXPECT_NE(pixel(display, kWindowX + 40 - 3, kWindowY + 60 + 100), red);
  EXPECT_NE(pixel(display, kWindowX + 40 + 323, kWindowY + 60 + 100), red);
  EXPECT_NE(pixel(display, kWindowX + 100, kWindowY + 60 + 243), red);
  ASSERT_TRUE(pane->set_bounds({400, 300, 100, 50}).has_value());
  EXPECT_TRUE(eventually([&] {
    return pixel(display, kWindowX + 402, kWindowY + 302) == red && pixel(display, kWindowX + 497, kWindowY + 347) == red &&
           pixel(display, kWindowX + 40 + 2, kWindowY + 60 + 2) != red;
  }));
  EXPECT_EQ(json::serialize(report(*pane, seen, "[window.innerWidth, window.innerHeight]")), "[100,50]");
  ASSERT_TRUE(pane->hide().has_value());
  EXPECT_TRUE(eventually([&] { return pixel(display, kWindowX + 402, kWindowY + 302) != red; }));
  ASSERT_TRUE(pane->show().has_value());
  EXPECT_TRUE(eventually([&] { return pixel(display, kWindowX + 402, kWindowY + 302) == red; }));

  // A snapshot is a PNG of what the pane shows, at its size.
  auto shot = std::make_shared<std::promise<std::expected<std::vector<unsigned char>, std::string>>>();
  auto shot_future = shot->get_future();
  pane->snapshot_png([shot](auto result) { shot->set_value(std::move(result)); });
  ASSERT_EQ(shot_future.wait_for(kPatience), std::future_status::ready);
  auto png = shot_future.get();
  ASSERT_TRUE(png.has_value()) << png.error();
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(big_endian(*png, 16), 100u);
  EXPECT_EQ(big_endian(*png, 20), 50u);

  // The user agent, the zoom and a script handed to the page.
  EXPECT_EQ(report(*pane, seen, "navigator.userAgent"), "Pane/1.0 (test)");
  ASSERT_TRUE(pane->set_zoom(2).has_value());
  EXPECT_TRUE(eventually([&] { return report(*pane, seen, "window.innerWidth") == 50; }));

  // No way to the native side: no bridge object, no message handler.
  EXPECT_EQ(json::serialize(report(*pane, seen, R"([typeof window.__QUILLOP_IPC__,
      typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillop)])")),
            R"(["undefined","undefined"])");

  // A navigation the hook refuses does not happen; the page stays.
  std::string const blocked = origin.url("/blocked");
  ASSERT_TRUE(pane->evaluate_script("location.href = '" + blocked + "';").has_value());
  EXPECT_TRUE(eventually([&] { return seen.navigated(blocked); }));
  EXPECT_EQ(report(*pane, seen, "location.pathname"), "/page");

  // A request for a new window reaches its hook and opens nothing.
  std::string const popup = origin.url("/popup");
  ASSERT_TRUE(pane->evaluate_script("window.open('" + popup + "');").has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mutex);
    return std::find(seen.new_windows.begin(), seen.new_windows.end(), popup) != seen.new_windows.end();
  }));
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(report(*pane, seen, "location.pathname"), "/page");
  for (auto const& request : origin.requests()) {
    EXPECT_NE(request.target, "/blocked");
    EXPECT_NE(request.target, "/popup");
  }

  // The application's own scheme answers the pane 403.
  ASSERT_TRUE(pane->navigate("quillop-app://localhost/index.html").has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mutex);
    return seen.finished_loads >= 2;
  }));
  EXPECT_EQ(json::serialize(report(*pane, seen, "[location.href, document.body.textContent, typeof window.__QUILLOP_IPC__]")),
            R"(["quillop-app://localhost/index.html","forbidden","undefined"])");

  // Closed, it is gone from the screen and refuses further calls.
  EXPECT_TRUE(app.close_webview("browser-t1"));
  EXPECT_TRUE(eventually([&] { return pixel(display, kWindowX + 402, kWindowY + 302) != red; }));
  EXPECT_EQ(pane->show().error(), "the webview `browser-t1` is closed");
}

TEST(GtkChildWebview, a_pane_lies_at_its_bounds_runs_its_start_script_and_has_no_ipc) {
  integration::TemporaryHome home;
  auto display = DisplaySession::start(home.path / "display");
  ASSERT_NE(display, nullptr);
  ::setenv("DISPLAY", display->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", display->bus_address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto opened = framework::open_gtk_display();
  ASSERT_TRUE(opened.has_value()) << opened.error();

  FakeOrigin origin([](FakeOrigin::Seen const& seen) -> FakeOrigin::Reply {
    std::vector<std::pair<std::string, std::string>> html{{"Content-Type", "text/html"}};
    if (seen.target == "/page") return {.status = 200, .headers = html, .body = kPage};
    return {.status = 200, .headers = html, .body = "<!doctype html><p>frame</p>"};
  });
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "pane-test"});
  Seen seen;
  std::jthread driver;

  framework::Builder builder;
  builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
    auto handle = app.handle();
    framework::WindowAttributes window;
    window.label = "main";
    window.inner_size = {800, 600};
    window.position = framework::LogicalPosition{kWindowX, kWindowY};
    window.decorations = false;
    // A page of no script: the window's own page is not under test.
    window.url = "blank.html";
    if (auto made = handle.create_window(window); !made) return std::unexpected(made.error());
    framework::WebviewAttributes pane;
    pane.label = "browser-t1";
    pane.url = origin.url("/page");
    pane.user_agent = "Pane/1.0 (test)";
    pane.page_start_scripts = {"window.__paneStart = true; window.__startScripts = document.scripts.length;"};
    std::string const blocked = origin.url("/blocked");
    pane.on_navigation = [&seen, blocked](std::string const& url) {
      std::lock_guard lock(seen.mutex);
      seen.navigations.push_back(url);
      return url != blocked && !url.starts_with(kReport);
    };
    pane.on_new_window = [&seen](std::string const& url) {
      std::lock_guard lock(seen.mutex);
      seen.new_windows.push_back(url);
    };
    pane.on_page_load = [&seen](std::string const&, PageLoadStage stage, std::string const&) {
      std::lock_guard lock(seen.mutex);
      if (stage == PageLoadStage::finished) ++seen.finished_loads;
    };
    auto added = handle.add_child_webview("main", pane, LogicalRect{40, 60, 320, 240});
    if (!added) return std::unexpected(added.error());
    driver = std::jthread([&, handle] {
      check_pane(*display, handle, origin, seen);
      handle.request_exit(0);
    });
    return {};
  });
  auto built = builder.build(framework::Context{.package = {"Quillop", "1", "test"},
                                                .bridge_folder = home.path,
                                                .log_folder = home.path / "logs",
                                                .runtime = &runtime,
                                                .backend = framework::BackendKind::gtk,
                                                .web = {.data_folder = home.path / "web" / "data",
                                                        .cache_folder = home.path / "web" / "cache"}});
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = (*built)->run([](AppHandle const&, framework::RunEvent&) {});
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  built->reset();
  runtime.stop();
}

}  // namespace
}  // namespace quillop::gtk_test
