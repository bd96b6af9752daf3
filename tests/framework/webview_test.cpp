// Child webviews on the headless backend: the records the bridge shows, the calls that change
// them, what the framework refuses, and what closing a webview or its window leaves.

#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "runtime/runtime.hpp"

#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

namespace json = boost::json;

// One call of the page load hook, kept in the order the calls came.
struct PageLoad {
  std::string label;
  PageLoadStage stage;
  std::string url;
};

// The app's main loop runs on its own thread while the test body acts from the test thread. Tests
// change webviews directly through the AppHandle and read the resulting records as JSON lines over
// the bridge socket, so both views of the same state are compared.
class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillop-webview-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    Builder builder;
    builder.setup([](App& app) -> std::expected<void, std::string> {
      auto handle = app.handle();
      // Two windows are made before any test body runs, so tests can place webviews in either one
      // and check that a window's label is already taken. A failed creation is passed on as the
      // error of the setup step.
      for (auto const* label : {"main", "side"}) {
        WindowAttributes attributes;
        attributes.label = label;
        if (auto made = handle.create_window(attributes); !made) return std::unexpected(made.error());
      }
      return {};
    });
    auto built = builder.build({.package = {"Quillop", "1.0", "test"},
                                .bridge_folder = folder_,
                                .log_folder = {},
                                .runtime = &runtime_,
                                .web = {.cache_folder = folder_ / "cache"}});
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    runner_ = std::thread([this] { app_->run([](AppHandle const&, RunEvent&) {}); });
    // The bridge opens at some point after the loop starts on the other thread, so connecting is
    // retried every 10 ms. The first success ends SetUp; the failure below is reached only when
    // the 60 seconds have run out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto fd = unix_socket::connect_to(folder_ / "ipc.sock")) {
        fd_ = *fd;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the bridge did not open";
  }

  // The order matters: the loop is asked to exit and its thread joined before the app is
  // destroyed, since that thread is still inside `run`. The folder goes last because the bridge
  // socket and the cache lie in it. If SetUp stopped before starting the thread, it is not
  // joinable and the app, which may be null, is not called.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (runner_.joinable()) {
      app_->handle().request_exit(0);
      runner_.join();
    }
    app_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Sends one request as a line and reads lines until one carries an id. Frames without an id are
  // skipped. The id is not compared with the one sent, which relies on each call waiting for its
  // answer before the next is written. A refused or unanswered call records a failure and returns
  // null, so the test goes on.
  json::value call(std::string const& command, json::value args = json::object()) {
    auto line = json::serialize(json::object{{"id", ++id_}, {"cmd", command}, {"args", std::move(args)}});
    EXPECT_TRUE(unix_socket::write_all(fd_, line + "\n"));
    std::string answer;
    while (unix_socket::read_line(fd_, answer, std::chrono::seconds(60))) {
      auto frame = json::parse(answer).as_object();
      if (!frame.contains("id")) continue;
      if (frame["ok"] == true) return frame["result"];
      ADD_FAILURE() << command << ": " << answer;
      return nullptr;
    }
    ADD_FAILURE() << "no answer to " << command;
    return nullptr;
  }

  json::array records() { return call("__shell.webviews").as_array(); }

  AppHandle handle() const { return app_->handle(); }

  // A pane's attributes with hooks that record what they see.
  WebviewAttributes pane(std::string label) {
    WebviewAttributes attributes;
    attributes.label = std::move(label);
    attributes.url = "https://example.test/start";
    attributes.user_agent = "Pane/1.0";
    attributes.page_start_scripts = {"window.first = 1;", "window.second = 2;"};
    attributes.on_page_load = [this](std::string const& label, PageLoadStage stage, std::string const& url) {
      // The hook may run on another thread than the test, so the list is guarded on both sides; a
      // test that reads it takes the same mutex.
      std::lock_guard lock(mutex_);
      loads_.push_back({label, stage, url});
    };
    return attributes;
  }

  // Runs on the main loop and waits for it: what was posted before has run by then.
  void settle() {
    // The posted call refers to this local promise, which stays in scope because the function
    // waits for it before returning. Call it from the test thread: waiting on the main loop's own
    // thread would stop the loop that has to run the call.
    std::promise<void> done;
    handle().run_on_main_thread([&] { done.set_value(); });
    done.get_future().wait();
  }

  std::filesystem::path folder_;
  // Declared ahead of the app, which holds a pointer to it, and so destroyed later.
  runtime::Runtime runtime_;
  std::unique_ptr<App> app_;
  std::thread runner_;
  // Stays -1 until the bridge is connected, which is how TearDown knows whether there is a
  // descriptor to close.
  int fd_ = -1;
  // Raised before each use, so the first request has id 1.
  int id_ = 0;
  std::mutex mutex_;
  std::vector<PageLoad> loads_;
};

TEST_F(WebviewTest, a_child_webview_is_recorded_with_what_it_was_given_and_what_it_was_asked) {
  auto made = handle().add_child_webview("main", pane("browser-t1"), {10, 20, 300.5, 200});
  ASSERT_TRUE(made.has_value()) << made.error();
  // The page load count and the hook's calls are checked only after the main loop has caught up
  // with what the creation posted to it.
  settle();
  auto listed = records();
  ASSERT_EQ(listed.size(), 1u);
  // The record is compared as text, so the order of members and the kind of each number count.
  // Whole bounds print as integers, 300.5 prints as the double 3.005E2, and an untouched zoom is
  // the double 1E0.
  EXPECT_EQ(json::serialize(listed[0]),
            R"({"label":"browser-t1","parent":"main","url":"https://example.test/start",)"
            R"("bounds":{"x":10,"y":20,"width":3.005E2,"height":200},"visible":true,"userAgent":"Pane/1.0",)"
            R"("pageStartScripts":["window.first = 1;","window.second = 2;"],"evaluations":[],"zoom":1E0,)"
            R"("pageLoads":1,"reloads":0,"cacheBypassingReloads":0,"stops":0,"inspectorOpens":0})");
  {
    // The braces release the mutex before the calls further down. A navigation or reload may run
    // the hook, which needs this mutex.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(loads_.size(), 2u);
    EXPECT_EQ(loads_[0].stage, PageLoadStage::started);
    EXPECT_EQ(loads_[1].stage, PageLoadStage::finished);
    EXPECT_EQ(loads_[1].label, "browser-t1");
    EXPECT_EQ(loads_[1].url, "https://example.test/start");
  }

  auto& webview = **made;
  // Position and size are set separately and each keeps the other: (-5, 7) followed by 640x480
  // gives the combined bounds checked below. A negative position is accepted, unlike a negative
  // size.
  EXPECT_TRUE(webview.set_position(-5, 7).has_value());
  EXPECT_TRUE(webview.set_size(640, 480).has_value());
  EXPECT_TRUE(webview.hide().has_value());
  EXPECT_TRUE(webview.set_zoom(2.5).has_value());
  EXPECT_TRUE(webview.evaluate_script("window.a = 1").has_value());
  EXPECT_TRUE(webview.evaluate_script("window.b = 2").has_value());
  EXPECT_TRUE(webview.navigate("https://example.test/next").has_value());
  EXPECT_TRUE(webview.reload().has_value());
  auto after = records().at(0).as_object();
  EXPECT_EQ(json::serialize(after["bounds"]), R"({"x":-5,"y":7,"width":640,"height":480})");
  EXPECT_EQ(after["visible"], false);
  EXPECT_EQ(after["zoom"], 2.5);
  // Scripts are listed in call order, and the navigation and reload that followed them did not
  // clear the list.
  EXPECT_EQ(json::serialize(after["evaluations"]), R"(["window.a = 1","window.b = 2"])");
  EXPECT_EQ(after["url"], "https://example.test/next");
  // The navigation is not counted as a reload, so the single reload call gives 1.
  EXPECT_EQ(after["reloads"], 1);
  EXPECT_TRUE(webview.show().has_value());
  EXPECT_EQ(records().at(0).as_object()["visible"], true);
  // Looking the label up gives the same object that the creation returned, not a second one for
  // the same webview.
  EXPECT_EQ(handle().webview("browser-t1").get(), &webview);
}

TEST_F(WebviewTest, refused_calls_name_what_is_wrong_and_change_nothing) {
  // This webview must come through every refusal below unchanged; its record is checked at the
  // end.
  ASSERT_TRUE(handle().add_child_webview("main", pane("browser-t1"), {0, 0, 100, 100}).has_value());
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string window;
    std::string label;
    std::string url;
    LogicalRect bounds;
    std::string error;
  };
  // Each case is wrong in one respect only, so the expected message shows which check refused it.
  // Messages about bounds print them as `x,y widthxheight`: {0, 0, 0, 10} becomes `0,0 0x10`.
  Case const cases[] = {
      {"main", "", "about:blank", {0, 0, 1, 1}, "a webview needs a label"},
      {"main", "browser-a b", "about:blank", {0, 0, 1, 1},
       "the webview label `browser-a b` has characters outside [A-Za-z0-9-/:_]"},
      {"main", "browser-t1", "about:blank", {0, 0, 1, 1}, "a webview labelled `browser-t1` already exists"},
      // A window's own webview carries the window's label.
      {"main", "side", "about:blank", {0, 0, 1, 1}, "a webview labelled `side` already exists"},
      {"popup", "browser-t2", "about:blank", {0, 0, 1, 1}, "no window labelled `popup`"},
      {"main", "browser-t2", "", {0, 0, 1, 1}, "the webview `browser-t2` needs a first page"},
      {"main", "browser-t2", "about:blank", {0, 0, 0, 10},
       "the bounds of webview `browser-t2` (0,0 0x10) need finite numbers and a size above zero"},
      {"main", "browser-t2", "about:blank", {nan, 0, 5, 10},
       "the bounds of webview `browser-t2` (nan,0 5x10) need finite numbers and a size above zero"},
  };
  for (auto const& c : cases) {
    auto attributes = pane(c.label);
    // Replaces the url that `pane` filled in, so that the empty url of one case really reaches the
    // framework.
    attributes.url = c.url;
    auto made = handle().add_child_webview(c.window, attributes, c.bounds);
    ASSERT_FALSE(made.has_value()) << c.label;
    EXPECT_EQ(made.error(), c.error);
  }
  // Nor may a window take a webview's label.
  WindowAttributes window;
  window.label = "browser-t1";
  EXPECT_EQ(handle().create_window(window).error(), "a webview labelled `browser-t1` already exists");
  auto webview = handle().webview("browser-t1");
  ASSERT_NE(webview, nullptr);
  // The message shows the bounds that would have resulted: the current position 0,0 joined with
  // the refused size -1x10.
  EXPECT_EQ(webview->set_size(-1, 10).error(),
            "the bounds of webview `browser-t1` (0,0 -1x10) need finite numbers and a size above zero");
  EXPECT_EQ(webview->set_zoom(0).error(), "the zoom factor 0 of webview `browser-t1` is not a positive number");
  // One record, with the size and zoom it was created with, shows that no refused call added a
  // webview or was partly applied.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(json::serialize(records().at(0).as_object()["bounds"]), R"({"x":0,"y":0,"width":100,"height":100})");
  EXPECT_EQ(records().at(0).as_object()["zoom"], 1.0);
}

TEST_F(WebviewTest, the_headless_snapshot_fails_and_draws_nothing) {
  auto made = handle().add_child_webview("main", pane("browser-t1"), {0, 0, 100, 100});
  ASSERT_TRUE(made.has_value());
  // The snapshot answers through a callback, so a promise carries the result back; get() blocks
  // until the callback has run.
  std::promise<std::expected<std::vector<unsigned char>, std::string>> shot;
  (*made)->snapshot_png([&](auto result) { shot.set_value(std::move(result)); });
  auto result = shot.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "webview snapshot failed headless backend draws nothing");
}

TEST_F(WebviewTest, a_closed_webview_is_forgotten_and_refuses_every_call) {
  auto made = handle().add_child_webview("main", pane("browser-t1"), {0, 0, 100, 100});
  ASSERT_TRUE(made.has_value());
  // The test's own pointer keeps the object alive after the framework has dropped the webview, so
  // the later calls reach a closed webview and get an error.
  auto webview = *made;
  EXPECT_TRUE(handle().close_webview("browser-t1"));
  // The second close finds nothing under the label and says so with false.
  EXPECT_FALSE(handle().close_webview("browser-t1"));
  EXPECT_EQ(handle().webview("browser-t1"), nullptr);
  EXPECT_TRUE(records().empty());
  std::string const closed = "the webview `browser-t1` is closed";
  EXPECT_EQ(webview->show().error(), closed);
  EXPECT_EQ(webview->hide().error(), closed);
  EXPECT_EQ(webview->set_position(1, 1).error(), closed);
  EXPECT_EQ(webview->navigate("about:blank").error(), closed);
  EXPECT_EQ(webview->reload().error(), closed);
  EXPECT_EQ(webview->set_zoom(1).error(), closed);
  EXPECT_EQ(webview->evaluate_script("1").error(), closed);
  std::promise<std::string> shot;
  // A snapshot has no return value to carry the refusal, so the closed error comes through the
  // callback like any other result.
  webview->snapshot_png([&](auto result) { shot.set_value(result ? std::string("a picture") : result.error()); });
  EXPECT_EQ(shot.get_future().get(), closed);
  // The label is free again.
  EXPECT_TRUE(handle().add_child_webview("main", pane("browser-t1"), {0, 0, 100, 100}).has_value());
}

TEST_F(WebviewTest, closing_a_window_closes_its_child_webviews_and_no_other) {
  auto on_main = handle().add_child_webview("main", pane("browser-t1"), {0, 0, 100, 100});
  auto on_side = handle().add_child_webview("side", pane("browser-t2"), {0, 0, 100, 100});
  ASSERT_TRUE(on_main.has_value());
  ASSERT_TRUE(on_side.has_value());
  call("__shell.window_close", json::object{{"label", "side"}});
  // The close is asked for over the bridge, so the main loop is given time to finish it before the
  // records are read.
  settle();
  auto listed = records();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].as_object()["label"], "browser-t1");
  // The state can still be read after closing, while calls that would change the webview are
  // refused.
  EXPECT_TRUE((*on_side)->state().closed);
  EXPECT_EQ((*on_side)->show().error(), "the webview `browser-t2` is closed");
  EXPECT_FALSE((*on_main)->state().closed);
}

}  // namespace
}  // namespace quillop::framework
